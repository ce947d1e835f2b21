// The frame of every run: the main routine and what the process entry hands it to.
#pragma once

// The main routine: takes the UTF-8 arguments as the entry delivers them and returns an ExitCode
// value, the process exit code.
int QuaverlintockMain(int argc, char** argv);

// What the process entry of every OS calls: hands the main routine to the entry wrapper and
// returns its result unchanged.
int QuaverlintockEntry();
