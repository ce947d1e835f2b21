// The process entry on Windows: a GUI-subsystem program with no console and no window.
#include <windows.h>

#include "app/Quaverlintock.h"

// The arguments reach the main routine through the entry wrapper, which reads the process's own
// command line; none of the four parameters is used.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return QuaverlintockEntry(); }
