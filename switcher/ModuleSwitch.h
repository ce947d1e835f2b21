// The actions a run carries out on the application directory, and their outcome.
#pragma once

#include "platform/Platform.h"
#include "switcher/ExitCode.h"
#include "switcher/SwitchOptions.h"

// File names of the software OpenGL module: parked (inactive) and active.
inline constexpr char kParkedModuleName[] = "opengl32software.dll";
inline constexpr char kActiveModuleName[] = "opengl32.dll";

enum class SwitchAction {
    Install,
    Uninstall,
    RefuseBoth,
    RefuseNeither,
    // Whether a name exists could not be told: nothing is moved, and the run fails with the
    // status of the move the known name points to, which the caller retries.
    FailAsInstall,
    FailAsUninstall,
};

// Which way `switch` moves the module, from what stands under the two names. A name taken by a
// symbolic link that names nothing holds no module, yet nothing may be put there: the run refuses
// as for two names, so that the caller's --bad_dll frees it.
SwitchAction DecideSwitch(platform::Presence parked, platform::Presence active);

// Removes the named bad module, places a downloaded module under the parked name, then toggles
// the module between its two names, in that order, stopping at the first failure. Writes the
// record of the outcome. Needs the application object, which knows the application directory.
ExitCode RunModuleSwitch(const SwitchOptions& options);
