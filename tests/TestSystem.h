// The little the tests themselves need of the operating system, one source file per backend.
#pragma once

#include <string>
#include <vector>

// Starts `executable` with `arguments` (after the program path, each as UTF-8 text), waits for it
// and returns its exit code, or -1 when it could not be started or did not exit by itself.
int LaunchAndWait(const std::string& executable, const std::vector<std::string>& arguments);

// True when the Windows calls are answered by Wine rather than by Windows.
bool RunningUnderWine();
