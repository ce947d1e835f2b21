// Started by EntryWrapperTest: writes down what the entry wrapper handed to the main routine.
#include <cstdio>
#include <fstream>
#include <string>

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

int main() { return Zorvik::Core::EntryWrapper(&Record); }
