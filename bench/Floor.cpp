// The benchmarks' floor: what the program's dependencies cost a run without any of its own work.
// A windowless application object is made from the arguments and destroyed, nothing else.
#include <QApplication>

#include "platform/Platform.h"

int main(int argc, char** argv) {
    platform::PrepareWindowlessApplication();
    QApplication application(argc, argv);
    return 0;
}
