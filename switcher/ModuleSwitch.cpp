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

// Renames in one atomic step where the file system allows it; across file systems, copies
// durably instead. Never replaces an existing target, whoever else works in the directory.
bool MoveWithoutReplacing(const QString& source, const QString& target) {
    switch (platform::MoveFileNoReplace(source.toStdWString(), target.toStdWString())) {
        case platform::MoveResult::Moved:
            return true;
        case platform::MoveResult::CrossDevice:
            return MoveFileByCopy(source, target);
        case platform::MoveResult::TargetExists:
        case platform::MoveResult::Failed:
            break;
    }
    return false;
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

    if (options.downloadedModuleSet) {
        if (options.downloadedModulePath.isEmpty() ||
            !MoveWithoutReplacing(options.downloadedModulePath, parkedPath)) {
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
