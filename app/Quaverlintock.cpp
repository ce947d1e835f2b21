// The main routine of Quaverlintock, and the hand-over to it from the process entry.
#include "app/Quaverlintock.h"

#include <QApplication>
#include <QString>

#include <functional>

#include <glog/logging.h>

#include "logging/LoggingGuard.h"
#include "platform/Platform.h"
#include "switcher/ExitCode.h"
#include "switcher/ModuleSwitch.h"
#include "switcher/QtOptions.h"
#include "switcher/SwitchOptions.h"

int QuaverlintockMain(int argc, char** argv) {
    // The environment keeps its own copy; the text still lives to the end of the routine.
    const QString productAssignment = QString::fromLatin1("GLOG_PRODUCT_NAME=Quaverlintock");
    platform::PutEnvironment(productAssignment.toStdWString());

    // Logging comes up once per process, before the arguments are looked at, so that a refused
    // call is logged too; whether it came up changes nothing that follows.
    static LoggingGuard loggingGuard;

    if (argc == 1) {
        LOG(ERROR) << "No arguments - do nothing";
        return ExitNoArguments;
    }

    // The application object only tells the application directory; it never opens a window and
    // never runs an event loop. It takes away the arguments Qt itself knows, once those that could
    // end the run while it is made (another platform, say) are gone.
    platform::PrepareWindowlessApplication();
    TakeOffHarmfulQtOptions(argc, argv);
    QApplication application(argc, argv);
    const SwitchOptions options = ParseSwitchOptions(argc, argv);
    return RunModuleSwitch(options);
}

int QuaverlintockEntry() {
    return Zorvik::Core::EntryWrapper(std::function<int(int, char**)>(&QuaverlintockMain));
}
