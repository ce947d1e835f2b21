// The entry wrapper's hand-over of the process arguments, seen from a started program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TempDirectory.h"
#include "platform/Platform.h"

namespace {

// What the probe's main routine received after the program path, one NUL-ended text each.
std::vector<std::string> Received(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(input)),
                          std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    // An empty file yields no texts, as the run without arguments needs. An empty argument is a
    // lone NUL, so end equals start and an empty string is kept in its place.
    while (start < all.size()) {
        const std::string::size_type end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

TEST(EntryWrapper, HandsOverEveryArgumentAsUtf8AndReturnsTheResult) {
    TempDirectory dir;
    const std::filesystem::path output = dir.path() / "received";
    // The probe finds its output file through this variable and returns 3 without it, so it must
    // be set before the first run.
    ASSERT_TRUE(
        platform::PutEnvironment(L"QUAVERLINTOCK_PROBE_OUTPUT=" + TempDirectory::WideOf(output)));
    // Spaces, quotes, and backslashes before a quote or at the end are where Windows command-line
    // splitting can alter a text.
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"--switch"},
        {"--bad_dll", "C:\\Program Files\\App\\opengl32.dll"},
        {"with space", "\"quoted\"", "say \"hi\" there", "back\\slash\\", "trail\\\\\"x"},
        {"J\xc3\xb6rg",
         "\xc5\x81\xc3\xb3"
         "d\xc5\xba",
         "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"},
        {"--downloaded_module=" + std::string(2000, 'p'), "", "tail"},
    };
    for (const std::vector<std::string>& arguments : commandLines) {
        SCOPED_TRACE(arguments.size());
        // Otherwise a file from the round before could pass for this round's output.
        std::filesystem::remove(output);
        RunOptions options;
        options.arguments = arguments;
        // The probe returns 40 plus argc, which counts the program path too: two arguments give
        // 43.
        EXPECT_EQ(RunProgram(PROBE_EXECUTABLE, options).exitCode,
                  40 + 1 + static_cast<int>(arguments.size()));
        EXPECT_EQ(Received(output), arguments);
    }
}

// POSIX hands a program bytes, which need not be UTF-8: the main routine still gets UTF-8, what
// is no character replaced, the rest as it was.
TEST(EntryWrapper, BytesThatAreNoUtf8ArriveAsUtf8) {
    if (platform::PathSeparator() == L'\\') {
        GTEST_SKIP() << "Windows hands a program UTF-16 text, always whole characters";
    }
    TempDirectory dir;
    const std::filesystem::path output = dir.path() / "received";
    ASSERT_TRUE(
        platform::PutEnvironment(L"QUAVERLINTOCK_PROBE_OUTPUT=" + TempDirectory::WideOf(output)));
    RunOptions options;
    options.arguments = {
        "a\xff\xfe"
        "b",
        "J\xc3\xb6rg\xc3"};
    ASSERT_EQ(RunProgram(PROBE_EXECUTABLE, options).exitCode, 43);
    const std::vector<std::string> received = Received(output);
    ASSERT_EQ(received.size(), 2u);
    // Each byte that starts no character, and a character cut off at the end, becomes one U+FFFD,
    // as Unicode's practice for the replacement of ill-formed sequences has it.
    EXPECT_EQ(received[0],
              "a\xef\xbf\xbd\xef\xbf\xbd"
              "b");
    EXPECT_EQ(received[1], "J\xc3\xb6rg\xef\xbf\xbd");
}

}  // namespace
