// Carries out the bad-module removal, the placement of a download and the switch.
#include "switcher/ModuleSwitch.h"

#include <QCoreApplication>
#include <QDir>

#include <glog/logging.h>

#include "switcher/DurableStep.h"
#include "switcher/MoveFileByCopy.h"

namespace {

using platform::Presence;
using platform::SourceFile;
using platform::StepResult;

QString ModulePath(const QString& directory, const char* fileName) {
    return directory + QDir::separator() + QString::fromUtf8(fileName);
}

// Moves a downloaded module into place under `target`, never replacing what stands there. Only a
// regular file is a module: a directory, a named pipe, a device or a socket is refused without
// being opened for reading. The download is opened once, and every step acts on that very file:
// it gets the new name itself where the file system allows it, and is copied durably across file
// systems; a symbolic link to a regular file counts as that file, whose bytes are copied, and the
// link goes. A file that takes the download's name after it was opened never arrives.
Outcome PlaceDownload(const QString& download, const QString& target) {
    SourceFile source = SourceFile::Open(Wide(download));
    platform::ReachedStopPoint(kStopSourceExamined);
    switch (source.kind()) {
        case SourceFile::Kind::LinkToRegular:
            return CopyIntoPlace(source, download, target);
        case SourceFile::Kind::Regular:
            break;
        default:
            return Outcome::NotDone;
    }
    StepResult why = StepResult::Failed;
    const auto name = [&] {
        why = source.NameAs(Wide(target));
        return why;
    };
    const Outcome placed = NameThenReleaseSource(
        name, [&] { return source.TakeBackName(); }, source, download, target);
    // Across file systems no name can be given: the bytes are copied instead.
    return placed == Outcome::NotDone && why == StepResult::CrossDevice
               ? CopyIntoPlace(source, download, target)
               : placed;
}

// Gives the active module its parked name back, durably, or leaves it as it was.
Outcome Uninstall(const QString& active, const QString& parked) {
    const auto rename = [&] {
        const StepResult renamed = platform::RenameNoReplace(Wide(active), Wide(parked));
        if (renamed == StepResult::Done) {
            platform::ReachedStopPoint(kStopFinalName);
        }
        return renamed;
    };
    // The toggle has no direction: a caller told of a failure retries, and must find the directory
    // as it was.
    return TakeStep(rename, DirectoryOf(parked),
                    [&] { return platform::RenameNoReplace(Wide(parked), Wide(active)); });
}

// Removes the temporary files that runs which ended before they could (killed, or the machine
// stopped) left beside the two module names. Files another run is still writing are held by it
// and stay.
void RemoveAbandonedTemporaries(const QString& directory) {
    const QString parked = QString::fromUtf8(kParkedModuleName);
    const QString active = QString::fromUtf8(kActiveModuleName);
    platform::RemoveAbandonedTemporaries(
        Wide(directory + QDir::separator()), [&](const std::wstring& name) {
            const QString fileName = QString::fromStdWString(name);
            return IsTemporaryNameFor(fileName, parked) || IsTemporaryNameFor(fileName, active);
        });
}

// Removes the file the caller names as bad, durably where it can. Whether anything was removed
// does not matter to the run, which goes on either way: the caller wants that file gone, and a
// removal that failed or did not last shows as the file still there.
void RemoveBadModule(const QString& path) {
    [[maybe_unused]] const Outcome removed =
        TakeStep([&] { return platform::RemoveFile(Wide(path)); }, DirectoryOf(path));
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
ExitCode Switch(const QString& directory, const QString& parkedPath, bool mayChange) {
    const QString activePath = ModulePath(directory, kActiveModuleName);
    const Presence parked = platform::Probe(Wide(parkedPath));
    const Presence active = platform::Probe(Wide(activePath));
    switch (DecideSwitch(parked, active)) {
        case SwitchAction::RefuseBoth:
            return Refused(ExitBothModulesPresent);
        case SwitchAction::RefuseNeither:
            return Refused(ExitSoftwareModuleMissing);
        case SwitchAction::Install:
            // A copy, so that the active name only ever appears on a complete module.
            return Moved(mayChange ? MoveFileByCopy(parkedPath, activePath) : Outcome::NotDone,
                         ExitInstallFailed);
        case SwitchAction::Uninstall:
            return Moved(mayChange ? Uninstall(activePath, parkedPath) : Outcome::NotDone,
                         ExitUninstallFailed);
        case SwitchAction::FailAsInstall:
            return Failed(ExitInstallFailed);
        case SwitchAction::FailAsUninstall:
            return Failed(ExitUninstallFailed);
    }
    return Failed(ExitInstallFailed);
}

}  // namespace

SwitchAction DecideSwitch(Presence parked, Presence active) {
    const auto taken = [](Presence presence) {
        return presence == Presence::Present || presence == Presence::LinkToNothing;
    };
    if (parked == Presence::Unknown) {
        return taken(active) ? SwitchAction::FailAsUninstall : SwitchAction::FailAsInstall;
    }
    if (active == Presence::Unknown) {
        return taken(parked) ? SwitchAction::FailAsInstall : SwitchAction::FailAsUninstall;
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
    const QString directory = QCoreApplication::applicationDirPath();
    const QString parkedPath = ModulePath(directory, kParkedModuleName);

    if (options.badDllSet) {
        RemoveBadModule(options.badDllPath);
    }
    // Only a run that goes on to change the application directory clears it up first.
    if (options.downloadedModuleSet || options.switchSet) {
        RemoveAbandonedTemporaries(directory);
    }
    Outcome placed = Outcome::Done;
    if (options.downloadedModuleSet) {
        placed = options.downloadedModulePath.isEmpty()
                     ? Outcome::NotDone
                     : PlaceDownload(options.downloadedModulePath, parkedPath);
        if (placed == Outcome::NotDone) {
            LOG(ERROR) << "Couldn't move downloaded module to the application directory";
            return ExitModuleNotMoved;
        }
    }
    if (!options.switchSet) {
        return ExitOk;
    }
    // A placement that stands but may not last, or that left the download beside the module, leaves
    // a directory that is not to change further.
    return Switch(directory, parkedPath, placed == Outcome::Done);
}
