// Carries out the bad-module removal, the placement of a download and the switch.
#include "switcher/ModuleSwitch.h"

#include <QCoreApplication>
#include <QDir>

#include <glog/logging.h>

#include "switcher/DurableStep.h"
#include "switcher/MoveFileByCopy.h"

namespace {

using platform::IsTaken;
using platform::LockedDirectory;
using platform::Presence;
using platform::SourceFile;
using platform::StepResult;

const QString kParked = QString::fromUtf8(kParkedModuleName);
const QString kActive = QString::fromUtf8(kActiveModuleName);

QString ModulePath(const QString& directory, const QString& fileName) {
    return directory + QDir::separator() + fileName;
}

// Moves a downloaded module into place under the parked name, never replacing what stands there.
// Only a regular file is a module: a directory, a named pipe, a device or a socket is refused
// without being opened for reading. The download is opened once, and every step acts on that very
// file: it gets the new name itself where the file system allows it, and is copied durably across
// file systems; a symbolic link to a regular file counts as that file, whose bytes are copied, and
// the link goes. A file that takes the download's name after it was opened never arrives.
Outcome PlaceDownload(const LockedDirectory& directory, const QString& download) {
    SourceFile source = SourceFile::Open(Wide(download));
    platform::ReachedStopPoint(kStopSourceExamined);
    switch (source.kind()) {
        case SourceFile::Kind::LinkToRegular:
            return CopyIntoPlace(directory, source, download, kParked);
        case SourceFile::Kind::Regular:
            break;
        default:
            return Outcome::NotDone;
    }
    StepResult why = StepResult::Failed;
    const auto name = [&] {
        why = source.NameAs(directory, Wide(kParked));
        return why;
    };
    // Both directories are flushed on every system: where the file is renamed out of the
    // download's directory (Windows), the name changes both, and lasts, or its undo does, only once
    // both are flushed.
    const Flush ofTheDownload = FlushOfDirectoryOf(download);
    const Flush both = [&] { return directory.Flush() && ofTheDownload(); };
    const Outcome placed = NameThenReleaseSource(
        name, [&] { return source.TakeBackName(); }, both, source, download);
    // Across file systems no name can be given: the bytes are copied instead.
    return placed == Outcome::NotDone && why == StepResult::CrossDevice
               ? CopyIntoPlace(directory, source, download, kParked)
               : placed;
}

// Gives the active module its parked name back, durably, or leaves it as it was.
Outcome Uninstall(const LockedDirectory& directory) {
    const auto rename = [&] {
        const StepResult renamed = directory.RenameNoReplace(Wide(kActive), Wide(kParked));
        if (renamed == StepResult::Done) {
            platform::ReachedStopPoint(kStopFinalName);
        }
        return renamed;
    };
    // The toggle has no direction: a caller told of a failure retries, and must find the directory
    // as it was.
    return TakeStep(rename, FlushOf(directory),
                    [&] { return directory.RenameNoReplace(Wide(kParked), Wide(kActive)); });
}

// Removes the temporary files that runs which ended before they could (killed, or the machine
// stopped) left beside the two module names.
void RemoveAbandonedTemporaries(const LockedDirectory& directory) {
    directory.RemoveAbandonedTemporaries([](const std::wstring& name) {
        const QString fileName = QString::fromStdWString(name);
        return IsTemporaryNameFor(fileName, kParked) || IsTemporaryNameFor(fileName, kActive);
    });
}

// Removes the file the caller names as bad, durably where it can. Whether anything was removed
// does not matter to the run, which goes on either way: the caller wants that file gone, and a
// removal that failed or did not last shows as the file still there.
void RemoveBadModule(const LockedDirectory& directory, const QString& path) {
    [[maybe_unused]] const Outcome removed =
        TakeStep([&] { return directory.RemoveFile(Wide(path)); }, FlushOfDirectoryOf(path));
}

ExitCode Refused(ExitCode code) {
    if (code == ExitBothModulesPresent) {
        LOG(ERROR) << "Something strange happened here. Two copies of the same module in the "
                      "application directory?";
    } else {
        LOG(ERROR) << "Software OpenGL module was not found in the installation directory. "
                      "Nothing to do.";
    }
    return code;
}

ExitCode Failed(ExitCode code) {
    if (code == ExitInstallFailed) {
        LOG(ERROR) << "Failed to rename opengl module (install software OpenGL)";
    } else {
        LOG(ERROR) << "Failed to rename opengl module (uninstall software OpenGL)";
    }
    return code;
}

ExitCode NotPlaced() {
    LOG(ERROR) << "Couldn't move downloaded module to the application directory";
    return ExitModuleNotMoved;
}

// The status of the state a move left the directory in, and its record. A move that stands but
// may not last is still a move: the directory holds the module under its new name, and a caller
// told otherwise would switch it back.
ExitCode Moved(Outcome outcome, ExitCode failed) {
    switch (outcome) {
        case Outcome::Done:
        case Outcome::DoneNotDurable:
            LOG(INFO) << "Successfully changed OpenGL implementation";
            return ExitOk;
        case Outcome::BothNames:
            return Refused(ExitBothModulesPresent);
        case Outcome::NotDone:
            break;
    }
    return Failed(failed);
}

// Toggles the module between its two names. Both are looked at before anything changes; a look
// that cannot tell is no absence: it never leads the caller to download the module again or to
// delete a copy. Where the directory may not change any more, the move is not made.
ExitCode Switch(const LockedDirectory& directory, bool mayChange) {
    switch (DecideSwitch(directory.Probe(Wide(kParked)), directory.Probe(Wide(kActive)))) {
        case SwitchAction::RefuseBoth:
            return Refused(ExitBothModulesPresent);
        case SwitchAction::RefuseNeither:
            return Refused(ExitSoftwareModuleMissing);
        case SwitchAction::Install:
            // A copy, so that the active name only ever appears on a complete module.
            return Moved(mayChange ? MoveFileByCopy(directory, kParked, kActive) : Outcome::NotDone,
                         ExitInstallFailed);
        case SwitchAction::Uninstall:
            return Moved(mayChange ? Uninstall(directory) : Outcome::NotDone, ExitUninstallFailed);
        case SwitchAction::FailAsInstall:
            return Failed(ExitInstallFailed);
        case SwitchAction::FailAsUninstall:
            return Failed(ExitUninstallFailed);
    }
    return Failed(ExitInstallFailed);
}

// What a run that could not lock the directory reports, having changed nothing: the failure of
// what it was asked to do, which the caller's usual next step retries. A switch fails as the move
// the names point to, looked at without the lock: where neither tells, as an install.
ExitCode NotLocked(const SwitchOptions& options, const QString& directory) {
    if (options.downloadedModuleSet) {
        return NotPlaced();
    }
    if (!options.switchSet) {
        return ExitOk;  // the bad module stays: its removal never fails a run
    }
    const Presence parked = platform::Probe(Wide(ModulePath(directory, kParked)));
    const Presence active = platform::Probe(Wide(ModulePath(directory, kActive)));
    return Failed(IsTaken(active) && !IsTaken(parked) ? ExitUninstallFailed : ExitInstallFailed);
}

// The bad-module removal, the clean-up, the placement and the switch, under the lock.
ExitCode ChangeDirectory(const SwitchOptions& options, const LockedDirectory& directory) {
    if (options.badDllSet) {
        RemoveBadModule(directory, options.badDllPath);
    }
    // Only a run that goes on to change the module's names clears up first.
    if (options.downloadedModuleSet || options.switchSet) {
        RemoveAbandonedTemporaries(directory);
    }
    Outcome placed = Outcome::Done;
    if (options.downloadedModuleSet) {
        placed = options.downloadedModulePath.isEmpty()
                     ? Outcome::NotDone
                     : PlaceDownload(directory, options.downloadedModulePath);
        if (placed == Outcome::NotDone) {
            return NotPlaced();
        }
    }
    if (!options.switchSet) {
        return ExitOk;
    }
    // A placement that stands but may not last, or that left the download beside the module, leaves
    // a directory that is not to change further.
    return Switch(directory, placed == Outcome::Done);
}

}  // namespace

SwitchAction DecideSwitch(Presence parked, Presence active) {
    if (parked == Presence::Unknown) {
        return IsTaken(active) ? SwitchAction::FailAsUninstall : SwitchAction::FailAsInstall;
    }
    if (active == Presence::Unknown) {
        return IsTaken(parked) ? SwitchAction::FailAsInstall : SwitchAction::FailAsUninstall;
    }
    if (parked == Presence::LinkToNothing || active == Presence::LinkToNothing) {
        return SwitchAction::RefuseBoth;
    }
    if (parked == Presence::Present) {
        return active == Presence::Present ? SwitchAction::RefuseBoth : SwitchAction::Install;
    }
    return active == Presence::Present ? SwitchAction::Uninstall : SwitchAction::RefuseNeither;
}

ExitCode RunModuleSwitch(const SwitchOptions& options) {
    if (!options.badDllSet && !options.downloadedModuleSet && !options.switchSet) {
        return ExitOk;
    }
    // One run at a time changes the directory: from its first look to its last flush.
    const QString directory = QCoreApplication::applicationDirPath();
    const auto lock = LockedDirectory::Lock(Wide(directory));
    const LockedDirectory* const locked = std::get_if<LockedDirectory>(&lock);
    if (locked == nullptr) {
        return NotLocked(options, directory);
    }
    platform::ReachedStopPoint(platform::kStopDirectoryLocked);
    return ChangeDirectory(options, *locked);
}
