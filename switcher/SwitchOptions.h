// The command line that drives a run: its three options and how they are read.
#pragma once

#include <QString>

struct SwitchOptions {
    bool downloadedModuleSet = false;
    QString downloadedModulePath;  // empty unless given with a value
    bool switchSet = false;
    bool badDllSet = false;
    QString badDllPath;  // empty unless given with a value
};

// Parses the UTF-8 argument vector (entry 0 is the program). Never prints, never ends the run:
// whatever the parser could not make sense of is ignored.
SwitchOptions ParseSwitchOptions(int argc, char** argv);
