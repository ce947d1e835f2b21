// Tests of reading the command line into SwitchOptions.
#include "switcher/SwitchOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the strings by value because the parser is handed writable char pointers, as main is;
// these point into this copy, which lives until the parser has returned.
SwitchOptions Parse(std::vector<std::string> arguments) {
    std::vector<char*> vector;
    for (std::string& argument : arguments) {
        vector.push_back(argument.data());
    }
    // Ends the vector with a null pointer as argv does, but leaves it out of the count: no
    // arguments gives a count of 0 and a first entry that is null.
    vector.push_back(nullptr);
    return ParseSwitchOptions(static_cast<int>(arguments.size()), vector.data());
}

// One row of the table: a command line, program path first, and the whole result expected of it.
// Rows are filled by position, so a new or moved field shifts the values in each of them.
struct Case {
    const char* what;
    std::vector<std::string> arguments;
    // Kept apart from the path because an empty path is ambiguous: "--downloaded_module=" expects
    // true and "", while a line without the option expects false and "".
    bool downloadedSet;
    const char* downloadedPath;
    bool switchSet;
    bool badSet;
    const char* badPath;
};

// Each row lists every expectation, so it also checks what must stay unset: in {"--bad_dll",
// "--switch"} the second word is used up as the value, hence switchSet is false and badPath is
// "--switch".
const Case kCases[] = {
    {"nothing", {"prog"}, false, "", false, false, ""},
    {"empty vector", {}, false, "", false, false, ""},
    {"program path that looks like an option", {"--switch"}, false, "", false, false, ""},
    {"switch alone", {"prog", "--switch"}, false, "", true, false, ""},
    {"all three, values as next words",
     {"prog", "--bad_dll", "b.dll", "--downloaded_module", "d.dll", "--switch"},
     true,
     "d.dll",
     true,
     true,
     "b.dll"},
    {"values joined by =",
     {"prog", "--downloaded_module=/x/y z.dll", "--bad_dll=q"},
     true,
     "/x/y z.dll",
     false,
     true,
     "q"},
    {"empty value after =", {"prog", "--downloaded_module="}, true, "", false, false, ""},
    {"value option last without value",
     {"prog", "--switch", "--downloaded_module"},
     true,
     "",
     true,
     false,
     ""},
    {"bad_dll last without value", {"prog", "--bad_dll"}, false, "", false, true, ""},
    {"value given twice: the later wins",
     {"prog", "--bad_dll", "first", "--bad_dll", "second"},
     false,
     "",
     false,
     true,
     "second"},
    {"value joined to the flag still sets it",
     {"prog", "--switch=yes"},
     false,
     "",
     true,
     false,
     ""},
    {"single dash is a cluster of letters", {"prog", "-switch"}, false, "", false, false, ""},
    {"undeclared options, help and version are ignored",
     {"prog", "--help", "-h", "--version", "--frobnicate", "--switch", "-v"},
     false,
     "",
     true,
     false,
     ""},
    {"positional words are ignored",
     {"prog", "switch", "opengl32.dll", "--switch", "tail"},
     false,
     "",
     true,
     false,
     ""},
    {"a value that looks like an option is still the value",
     {"prog", "--bad_dll", "--switch"},
     false,
     "",
     false,
     true,
     "--switch"},
    {"non-ASCII path arrives unchanged",
     {"prog", "--downloaded_module", "/tmp/Ångström/módulo ß.dll"},
     true,
     "/tmp/Ångström/módulo ß.dll",
     false,
     false,
     ""},
    {"double dash ends the options", {"prog", "--", "--switch"}, false, "", false, false, ""},
};

TEST(SwitchOptionsTest, CommandLineTable) {
    for (const Case& c : kCases) {
        // Puts the row's label into any failure message, as all rows share the same expectations;
        // these are EXPECTs, so one bad row doesn't hide the later ones.
        SCOPED_TRACE(c.what);
        const SwitchOptions options = Parse(c.arguments);
        EXPECT_EQ(options.downloadedModuleSet, c.downloadedSet);
        EXPECT_EQ(options.downloadedModulePath, QString::fromUtf8(c.downloadedPath));
        EXPECT_EQ(options.switchSet, c.switchSet);
        EXPECT_EQ(options.badDllSet, c.badSet);
        EXPECT_EQ(options.badDllPath, QString::fromUtf8(c.badPath));
    }
}

TEST(SwitchOptionsTest, MalformedUtf8IsReplacedNotRefused) {
    // The literal is split before "b" because a hex escape takes all the hex digits that follow,
    // and b is one.
    const SwitchOptions options = Parse({"prog", "--bad_dll",
                                         "a\xff\xfe"
                                         "b",
                                         "--switch"});
    EXPECT_TRUE(options.switchSet);
    EXPECT_TRUE(options.badDllSet);
    // Each of the two invalid bytes becomes its own U+FFFD, EF BF BD in UTF-8, and the letters
    // around them survive.
    EXPECT_EQ(options.badDllPath, QString::fromUtf8("a\xef\xbf\xbd\xef\xbf\xbd"
                                                    "b"));
}

}  // namespace
