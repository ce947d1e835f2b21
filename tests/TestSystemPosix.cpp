#include "TestSystem.h"

#include "ProgramRun.h"

int LaunchAndWait(const std::string& executable, const std::vector<std::string>& arguments) {
    RunOptions options;
    options.arguments = arguments;
    return RunProgram(executable, options).exitCode;
}

bool RunningUnderWine() { return false; }
