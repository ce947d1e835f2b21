// Reads the three options of the command line with Qt's parser.
#include "switcher/SwitchOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <glog/logging.h>

SwitchOptions ParseSwitchOptions(int argc, char** argv) {
    const QCommandLineOption downloadedModule(
        QStringLiteral("downloaded_module"), QStringLiteral(""), QStringLiteral("path"), QString());
    const QCommandLineOption switchModule(QStringLiteral("switch"), QStringLiteral("flag"),
                                          QString(), QString());
    const QCommandLineOption badDll(QStringLiteral("bad_dll"), QStringLiteral(""),
                                    QStringLiteral("path"), QString());

    // No help or version option and default settings: nothing on the command line can make the
    // parser print usage text or stop the run.
    QCommandLineParser parser;
    parser.addOption(downloadedModule);
    parser.addOption(switchModule);
    parser.addOption(badDll);

    LOG(INFO) << "Arguments parsing started";

    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromUtf8(argv[i]));
    }
    // A failed parse still records every declared option it met; its error text is never shown.
    parser.parse(arguments);

    LOG(INFO) << "Arguments parsed successfully";

    SwitchOptions options;
    options.downloadedModuleSet = parser.isSet(downloadedModule);
    options.downloadedModulePath = parser.value(downloadedModule);
    options.switchSet = parser.isSet(switchModule);
    options.badDllSet = parser.isSet(badDll);
    options.badDllPath = parser.value(badDll);
    return options;
}
