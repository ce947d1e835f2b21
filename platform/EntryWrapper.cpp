// The hand-over from the process entry to the main routine, the same on every OS.
#include "platform/Platform.h"

#include <string>
#include <utility>
#include <vector>

namespace Zorvik::Core {

int EntryWrapper(std::function<int(int, char**)> mainRoutine) {
    // The texts and the vector of pointers into them live on this frame, so they stay valid
    // until the main routine has returned.
    std::vector<std::string> arguments = platform::ProcessArguments();
    std::vector<char*> vector;
    vector.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        vector.push_back(argument.data());
    }
    vector.push_back(nullptr);
    return mainRoutine(static_cast<int>(arguments.size()), vector.data());
}

}  // namespace Zorvik::Core
