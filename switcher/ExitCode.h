// The statuses of a run; each value is the process exit code the caller sees.
#pragma once

enum ExitCode : int {
    ExitOk = 0,                     // switched, or nothing was asked of the switch
    ExitNoArguments = 1,            // started with the program name alone
    ExitModuleNotMoved = 4,         // the downloaded module did not reach the application directory
    ExitBothModulesPresent = 5,     // both module names exist; nothing was switched
    ExitSoftwareModuleMissing = 6,  // neither module name exists
    ExitInstallFailed = 7,          // the parked module could not take the active name
    ExitUninstallFailed = 8,        // the active module could not go back to the parked name
};
