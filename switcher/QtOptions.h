// Qt's own command-line options: the application object reads them from the argument vector it is
// made from, before the program's parser sees what is left.
#pragma once

// Takes off the argument vector (entry 0 is the program) the Qt options that can end, abort or
// hang the making of the application object whatever the program asked of it, together with the
// values Qt would take with them, and closes up the rest in order, as Qt does. What the
// application object then leaves for the parser is what it would have left from the whole vector,
// except that a -platform option never chooses the platform.
void TakeOffHarmfulQtOptions(int& argc, char** argv);
