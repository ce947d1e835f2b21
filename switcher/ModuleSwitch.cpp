// Carries out the bad-module removal, the placement of a download and the switch.
#include "switcher/ModuleSwitch.h"

#include <QCoreApplication>
#include <QDir>

#include <glog/logging.h>

#include "switcher/MoveFileByCopy.h"

namespace {

using platform::Presence;
using platform::StepResult;

QString ModulePath(const QString& directory, const char* fileName) {
    return directory + QDir::separator() + QString::fromUtf8(fileName);
}

// Moves a downloaded module into place under `target`, never replacing what stands there. Only a
// regular file is a module: a directory, a named pipe, a device or a socket is refused without
// being opened for reading. The download is opened once, and every step acts on that very file: it
// is renamed in one atomic step where the file system allows it, and copied durably across file
// systems; a symbolic link to a regular file counts as that file, whose bytes are copied, and the
// link goes.
Placement PlaceDownload(const QString& download, const QString& target, const QString& directory) {
    platform::SourceFile source = platform::SourceFile::Open(download.toStdWString());
    platform::ReachedStopPoint(kStopSourceExamined);
    switch (source.kind()) {
        case platform::SourceFile::Kind::LinkToRegular:
            return CopyIntoPlace(source, download, target);
        case platform::SourceFile::Kind::Regular:
            break;
        case platform::SourceFile::Kind::NotRegular:
        case platform::SourceFile::Kind::Missing:
        case platform::SourceFile::Kind::Failed:
            return Placement::NotPlaced;
    }
    switch (source.RenameTo(target.toStdWString())) {
        case StepResult::Done:
            break;
        case StepResult::CrossDevice:
            return CopyIntoPlace(source, download, target);
        default:
            return Placement::NotPlaced;
    }
    platform::ReachedStopPoint(kStopFinalName);
    if (platform::FlushDirectory(directory.toStdWString())) {
        return Placement::Placed;
    }
    // A name that might not last is undone, so that a caller told of the failure finds the download
    // where it was; where even that fails, the module is in place, and the result says so.
    if (source.RenameTo(download.toStdWString()) != StepResult::Done) {
        return Placement::PlacedNotFlushed;
    }
    platform::FlushDirectory(directory.toStdWString());
    return Placement::NotPlaced;
}

// Gives the active module its parked name back, durably, or leaves it as it was.
bool Uninstall(const QString& active, const QString& parked, const QString& directory) {
    if (platform::RenameNoReplace(active.toStdWString(), parked.toStdWString()) !=
        StepResult::Done) {
        return false;
    }
    platform::ReachedStopPoint(kStopFinalName);
    if (platform::FlushDirectory(directory.toStdWString())) {
        return true;
    }
    // The toggle has no direction: a caller told of a failure retries, and must find the directory
    // as it was. Where the rename cannot be undone, the module is parked, and the result says so.
    if (platform::RenameNoReplace(parked.toStdWString(), active.toStdWString()) !=
        StepResult::Done) {
        return true;
    }
    platform::FlushDirectory(directory.toStdWString());
    return false;
}

// Removes the temporary files that runs which ended before they could (killed, or the machine
// stopped) left beside the two module names. Files another run is still writing are held by it
// and stay.
void RemoveAbandonedTemporaries(const QString& directory) {
    const QString parked = QString::fromUtf8(kParkedModuleName);
    const QString active = QString::fromUtf8(kActiveModuleName);
    // Both module names begin with the active one's stem.
    platform::RemoveAbandonedTemporaries(
        (directory + QDir::separator()).toStdWString(), L"opengl32", [&](const std::wstring& name) {
            const QString fileName = QString::fromStdWString(name);
            return IsTemporaryNameFor(fileName, parked) || IsTemporaryNameFor(fileName, active);
        });
}

}  // namespace

SwitchAction DecideSwitch(Presence parked, Presence active) {
    if (parked == Presence::Unknown) {
        return active == Presence::Present ? SwitchAction::FailAsUninstall
                                           : SwitchAction::FailAsInstall;
    }
    if (active == Presence::Unknown) {
        return parked == Presence::Present ? SwitchAction::FailAsInstall
                                           : SwitchAction::FailAsUninstall;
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
        // Whether anything was removed does not matter: the caller wants that file gone.
        platform::RemoveFile(options.badDllPath.toStdWString());
    }

    // Only a run that goes on to change the application directory clears it up first.
    if (options.downloadedModuleSet || options.switchSet) {
        RemoveAbandonedTemporaries(directory);
    }

    // Whether the switch may change the directory: not once a step of the placement that cannot
    // be undone might not last.
    bool mayChange = true;
    if (options.downloadedModuleSet) {
        const Placement placed =
            options.downloadedModulePath.isEmpty()
                ? Placement::NotPlaced
                : PlaceDownload(options.downloadedModulePath, parkedPath, directory);
        if (placed == Placement::NotPlaced) {
            LOG(ERROR) << "Couldn't move downloaded module to the application directory";
            return ExitModuleNotMoved;
        }
        mayChange = placed == Placement::Placed;
    }

    if (!options.switchSet) {
        return ExitOk;
    }

    const QString activePath = ModulePath(directory, kActiveModuleName);
    // Both names are looked at before anything changes. A look that cannot tell is no absence:
    // it never leads the caller to download the module again or to delete a copy.
    const Presence parked = platform::Probe(parkedPath.toStdWString());
    const Presence active = platform::Probe(activePath.toStdWString());

    switch (DecideSwitch(parked, active)) {
        case SwitchAction::RefuseBoth:
            LOG(ERROR) << "Something strange happened here. Two copies of the same module in the "
                          "application directory?";
            return ExitBothModulesPresent;
        case SwitchAction::RefuseNeither:
            LOG(ERROR) << "Software OpenGL module was not found in the installation directory. "
                          "Nothing to do.";
            return ExitSoftwareModuleMissing;
        case SwitchAction::Install:
            // A copy, so that the active name only ever appears on a complete module.
            if (mayChange && MoveFileByCopy(parkedPath, activePath)) {
                break;
            }
            [[fallthrough]];
        case SwitchAction::FailAsInstall:
            LOG(ERROR) << "Failed to rename opengl module (install software OpenGL)";
            return ExitInstallFailed;
        case SwitchAction::Uninstall:
            if (mayChange && Uninstall(activePath, parkedPath, directory)) {
                break;
            }
            [[fallthrough]];
        case SwitchAction::FailAsUninstall:
            LOG(ERROR) << "Failed to rename opengl module (uninstall software OpenGL)";
            return ExitUninstallFailed;
    }
    LOG(INFO) << "Successfully changed OpenGL implementation";
    return ExitOk;
}
