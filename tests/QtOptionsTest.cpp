// Tests of taking harmful Qt options off the argument vector before the application object sees it.
#include "switcher/QtOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> left;  // what the application object is given
};

const Case kCases[] = {
    {{}, {}},
    {{"prog"}, {"prog"}},
    {{"prog", "-platform", "xcb", "--switch"}, {"prog", "--switch"}},
    {{"prog", "--switch", "--platform"}, {"prog", "--switch"}},
    {{"prog", "-platform", "--switch"}, {"prog"}},
    // Not Qt's: three dashes, an '=' Qt does not read, a word.
    {{"prog", "---platform", "xcb", "--platform=xcb", "platform"},
     {"prog", "---platform", "xcb", "--platform=xcb", "platform"}},
    {{"prog", "-style=gtk2", "-testability", "-reverse", "-platformtheme", "gtk3"},
     {"prog", "-reverse"}},
    // -style takes a value only when one follows; standing last it is no option.
    {{"prog", "--switch", "-style"}, {"prog", "--switch", "-style"}},
    {{"prog", "-plugin"}, {"prog"}},
    // Values of options Qt keeps for itself: they are Qt's, not options of their own.
    {{"prog", "-qwindowtitle", "-platform", "xcb"}, {"prog", "-qwindowtitle", "-platform", "xcb"}},
    {{"prog", "-qmljsdebugger", "-plugin", "x"}, {"prog", "-qmljsdebugger", "-plugin", "x"}},
    {{"prog", "-session", "-style", "gtk2", "--switch"},
     {"prog", "-session", "-style", "gtk2", "--switch"}},
    // The platform's scan comes first, so its options and values are gone before -plugin is read.
    {{"prog", "-plugin", "-platform", "xcb", "--switch"}, {"prog"}},
    {{"prog", "-plugin", "-qwindowtitle", "t", "evdevtouch", "--switch"},
     {"prog", "-qwindowtitle", "t", "--switch"}},
};

TEST(QtOptions, HarmfulOptionsAndTheirValuesAreTakenOffAsQtWouldTakeThem) {
    for (const Case& c : kCases) {
        std::vector<std::string> arguments = c.arguments;
        std::vector<char*> vector;
        for (std::string& argument : arguments) {
            vector.push_back(argument.data());
        }
        vector.push_back(nullptr);
        int argc = static_cast<int>(arguments.size());
        TakeOffHarmfulQtOptions(argc, vector.data());
        const std::vector<std::string> left(vector.begin(), vector.begin() + argc);
        EXPECT_EQ(left, c.left) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(vector[argc], nullptr);
    }
}

}  // namespace
