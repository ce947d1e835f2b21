// Started by EntryWrapperTest through the program's real process entry: writes down what the
// entry wrapper handed to the main routine in place of the program's own.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/Quaverlintock.h"
#include "platform/Platform.h"

namespace {

int Record(int argc, char** argv) {
    const auto output = platform::GetEnvironment(L"QUAVERLINTOCK_PROBE_OUTPUT");
    if (!output || argv[argc] != nullptr) {
        return 3;
    }
    std::ofstream file(platform::Utf8FromWide(*output), std::ios::binary);
    for (int i = 1; i < argc; ++i) {
        file << std::string(argv[i]) << '\0';
    }
    return 40 + argc;
}

}  // namespace

int QuaverlintockEntry() { return Zorvik::Core::EntryWrapper(&Record); }
