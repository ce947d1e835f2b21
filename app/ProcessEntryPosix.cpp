// The process entry on POSIX systems. The arguments reach the main routine through the entry
// wrapper alone, as on Windows.
#include "app/Quaverlintock.h"

int main() { return QuaverlintockEntry(); }
