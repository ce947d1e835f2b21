// Carries out the bad-module removal, the placement of a download and the switch.
#include "switcher/ModuleSwitch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <glog/logging.h>

#include "platform/Platform.h"
#include "switcher/MoveFileByCopy.h"

namespace {

QString ModulePath(const QString& directory, const char* fileName) {
    return directory + QDir::separator() + QString::fromUtf8(fileName);
}

// Moves a downloaded module into place under `target`, never replacing what stands there. Only a
// regular file is a module: a directory, a named pipe, a device or a socket is refused without
// being opened for reading. A regular file is renamed in one atomic step where the file system
// allows it, and copied durably across file systems; a symbolic link to a regular file counts as
// that file, whose bytes are copied, and the link goes.
bool PlaceDownload(const QString& download, const QString& target) {
    const std::wstring from = download.toStdWString();
    const std::wstring to = target.toStdWString();
    platform::FileIdentity checked;
    switch (platform::ExamineFile(from, &checked)) {
        case platform::FileKind::SymbolicLink:
            return MoveFileByCopy(download, target);  // opens the file itself, as a regular one
        case platform::FileKind::Regular:
            break;
        case platform::FileKind::Other:
        case platform::FileKind::Missing:
            return false;
    }
    switch (platform::MoveFileNoReplace(from, to)) {
        case platform::MoveResult::Moved:
            break;
        case platform::MoveResult::CrossDevice:
            return MoveFileByCopy(download, target);
        case platform::MoveResult::TargetExists:
        case platform::MoveResult::Failed:
            return false;
    }
    // The name may have been given to something else between the look and the rename: what
    // arrived must be the very file that was looked at, or it goes back where it came from.
    platform::FileIdentity placed;
    if (platform::ExamineFile(to, &placed) == platform::FileKind::Regular && placed == checked) {
        return true;
    }
    platform::MoveFileNoReplace(to, from);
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

SwitchAction DecideSwitch(bool parkedExists, bool activeExists) {
    if (parkedExists) {
        return activeExists ? SwitchAction::RefuseBoth : SwitchAction::Install;
    }
    return activeExists ? SwitchAction::Uninstall : SwitchAction::RefuseNeither;
}

ExitCode RunModuleSwitch(const SwitchOptions& options) {
    const QString directory = QCoreApplication::applicationDirPath();
    const QString parkedPath = ModulePath(directory, kParkedModuleName);

    if (options.badDllSet) {
        // Whether anything was removed does not matter: the caller wants that file gone.
        QFile(options.badDllPath).remove();
    }

    // Only a run that goes on to change the application directory clears it up first.
    if (options.downloadedModuleSet || options.switchSet) {
        RemoveAbandonedTemporaries(directory);
    }

    if (options.downloadedModuleSet) {
        if (options.downloadedModulePath.isEmpty() ||
            !PlaceDownload(options.downloadedModulePath, parkedPath)) {
            LOG(ERROR) << "Couldn't move downloaded module to the application directory";
            return ExitModuleNotMoved;
        }
    }

    if (!options.switchSet) {
        return ExitOk;
    }

    const QString activePath = ModulePath(directory, kActiveModuleName);
    // Both names are looked at before anything changes.
    const bool parkedExists = QFile::exists(parkedPath);
    const bool activeExists = QFile::exists(activePath);

    switch (DecideSwitch(parkedExists, activeExists)) {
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
            if (!MoveFileByCopy(parkedPath, activePath)) {
                LOG(ERROR) << "Failed to rename opengl module (install software OpenGL)";
                return ExitInstallFailed;
            }
            break;
        case SwitchAction::Uninstall:
            if (platform::MoveFileNoReplace(activePath.toStdWString(), parkedPath.toStdWString()) !=
                platform::MoveResult::Moved) {
                LOG(ERROR) << "Failed to rename opengl module (uninstall software OpenGL)";
                return ExitUninstallFailed;
            }
            break;
    }
    LOG(INFO) << "Successfully changed OpenGL implementation";
    return ExitOk;
}
