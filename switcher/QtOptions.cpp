// Qt 5.15's reading of its own options, as far as the program needs to follow it.
#include "switcher/QtOptions.h"

#include <cstring>
#include <vector>

namespace {

// How an option of Qt's takes its value.
enum class Value {
    None,       // a flag
    Next,       // the next argument, when there is one; taken off alone when it stands last
    NextIfAny,  // the next argument; left in place, as no option, when it stands last
    Joined,     // "name=value" in one argument; `name` ends with the '='
};

struct QtOption {
    const char* name;  // with one dash: Qt reads "--name" as "-name"
    Value value;
    bool harmful;  // taken off before Qt sees it
};

// The application object reads the vector in several scans, each over what the scans before it
// left. These are the scans up to the last one that reads a harmful option, in the order Qt makes
// them, each with every option it takes, harmful or not, since what one scan takes off decides
// what the next one sees. QApplication's own scan (-stylesheet, -widgetcount) comes last and reads
// nothing harmful: what it sees is the same whatever is taken off here.
//
// Harmful, as tried on both backends: -platform ends the process when the platform cannot start;
// -platformpluginpath makes Qt (on Linux) load and run a platform plugin from that directory;
// -platformtheme and -style load a plugin that may end the process (GTK's theme and style exit
// without a display); -plugin starts input plugins on devices of the caller's choice (evdevtouch
// on a file that is no touch device frees memory twice and aborts); -qwindowicon opens and reads
// the icon (a pipe makes that wait for good); -testability loads and runs a library named
// qttestability (on Windows from the working directory too).
//
// Qt also takes -geometry, -title and -icon, and the platform plugin its own options, but only on
// the xcb platform, which no -platform chooses any more: those stay for the parser, as they would
// without the -platform option.
const std::vector<std::vector<QtOption>>& Scans() {
    static const std::vector<std::vector<QtOption>> scans = {
        // QGuiApplicationPrivate::createPlatformIntegration, when the event dispatcher is made.
        {{"-platformpluginpath", Value::Next, true},
         {"-platform", Value::Next, true},
         {"-platformtheme", Value::Next, true},
         {"-qwindowgeometry", Value::Next, false},
         {"-qwindowtitle", Value::Next, false},
         {"-qwindowicon", Value::Next, true}},
        // QCoreApplicationPrivate::processCommandLineArguments.
        {{"-qmljsdebugger=", Value::Joined, false}, {"-qmljsdebugger", Value::NextIfAny, false}},
        // QGuiApplicationPrivate::init.
        {{"-plugin", Value::Next, true},
         {"-reverse", Value::None, false},
         {"-session", Value::NextIfAny, false},
         {"-testability", Value::None, true},
         {"-style=", Value::Joined, true},
         {"-style", Value::NextIfAny, true}},
    };
    return scans;
}

// The option of `scan` that `argument` names, if any.
const QtOption* Find(const std::vector<QtOption>& scan, const char* argument) {
    if (argument == nullptr || argument[0] != '-') {
        return nullptr;
    }
    const char* name = argument[1] == '-' ? argument + 1 : argument;
    for (const QtOption& option : scan) {
        const bool joined = option.value == Value::Joined;
        if (joined ? std::strncmp(name, option.name, std::strlen(option.name)) == 0
                   : std::strcmp(name, option.name) == 0) {
            return &option;
        }
    }
    return nullptr;
}

// Runs one scan over the entries of argv in `seen`, marks the harmful options it takes and their
// values in `takeOff`, and returns the entries it leaves for the next scan.
std::vector<int> RunScan(const std::vector<QtOption>& scan, char** argv,
                         const std::vector<int>& seen, std::vector<bool>& takeOff) {
    std::vector<int> left;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const QtOption* option = Find(scan, argv[seen[i]]);
        const bool last = i + 1 == seen.size();
        if (option == nullptr || (option->value == Value::NextIfAny && last)) {
            left.push_back(seen[i]);
            continue;
        }
        const bool withValue =
            !last && (option->value == Value::Next || option->value == Value::NextIfAny);
        if (option->harmful) {
            takeOff[seen[i]] = true;
            if (withValue) {
                takeOff[seen[i + 1]] = true;
            }
        }
        if (withValue) {
            ++i;
        }
    }
    return left;
}

}  // namespace

void TakeOffHarmfulQtOptions(int& argc, char** argv) {
    std::vector<int> seen;
    for (int i = 1; i < argc; ++i) {
        seen.push_back(i);
    }
    std::vector<bool> takeOff(argc > 0 ? argc : 0, false);
    for (const std::vector<QtOption>& scan : Scans()) {
        seen = RunScan(scan, argv, seen, takeOff);
    }
    int kept = argc > 0 ? 1 : 0;
    for (int i = 1; i < argc; ++i) {
        if (!takeOff[i]) {
            argv[kept++] = argv[i];
        }
    }
    if (kept < argc) {
        argv[kept] = nullptr;
        argc = kept;
    }
}
