// The actions a run carries out on the application directory, and their outcome.
#pragma once

#include "switcher/ExitCode.h"
#include "switcher/SwitchOptions.h"

// File names of the software OpenGL module: parked (inactive) and active.
inline constexpr char kParkedModuleName[] = "opengl32software.dll";
inline constexpr char kActiveModuleName[] = "opengl32.dll";

enum class SwitchAction { Install, Uninstall, RefuseBoth, RefuseNeither };

// Which way `switch` moves the module, from which of the two names exist.
SwitchAction DecideSwitch(bool parkedExists, bool activeExists);

// Removes the named bad module, places a downloaded module under the parked name, then toggles
// the module between its two names, in that order, stopping at the first failure. Writes the
// record of the outcome. Needs the application object, which knows the application directory.
ExitCode RunModuleSwitch(const SwitchOptions& options);
