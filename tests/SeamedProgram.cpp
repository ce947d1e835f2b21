// Quaverlintock with its system calls and stop points under a test's control: the program itself,
// linked with this hook, which is in place before the process entry runs. The environment tells it
// what to do:
//   QUAVERLINTOCK_FAULT=N:E   the Nth system call fails with the Eth failure that call can report
//   QUAVERLINTOCK_END_AT=N    the process ends forcibly right before its Nth system call
//   QUAVERLINTOCK_STOP_AT=P   the process stops at the named point P of its move until let go on
//   QUAVERLINTOCK_SWAP_AT=N   right before the Nth call, the file QUAVERLINTOCK_SWAP_FROM takes the
//                             name QUAVERLINTOCK_SWAP_TO in place of what stands there, as another
//                             program might do to a download
// It reports on standard error what it did ("seam: fault 12 fsync 1/3", "seam: end 7 renameat2",
// "seam: no fault 12 fsync", "seam: swap 9 open done"), each point of the move it passes with the
// calls made so far ("seam: point source-examined 8"), and, when the program returns, how many
// calls it made ("seam: calls 31").
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSystem.h"
#include "platform/Platform.h"

namespace {

long faultAt = 0;
std::size_t faultIndex = 0;
long endAt = 0;
std::string stopAt;
long swapAt = 0;
std::filesystem::path swapFrom;
std::filesystem::path swapTo;
long calls = 0;

platform::SystemCallVerdict OnSystemCall(const char* call) {
    ++calls;
    const std::string where = std::to_string(calls) + " " + call;
    if (calls == swapAt) {
        // Not through the seam: another program's doing.
        std::error_code error;
        std::filesystem::rename(swapFrom, swapTo, error);
        WriteDiagnostic("seam: swap " + where + (error ? " refused" : " done"));
    }
    if (calls == endAt) {
        WriteDiagnostic("seam: end " + where);
        EndThisProcessForcibly();
    }
    if (calls == faultAt) {
        const std::vector<platform::SystemCallVerdict> faults = FaultsOf(call);
        if (faultIndex < faults.size()) {
            WriteDiagnostic("seam: fault " + where + " " + std::to_string(faultIndex + 1) + "/" +
                            std::to_string(faults.size()));
            return faults[faultIndex];
        }
        WriteDiagnostic("seam: no fault " + where);
    }
    return {};
}

void OnStopPoint(const char* point) {
    WriteDiagnostic("seam: point " + std::string(point) + " " + std::to_string(calls));
    if (stopAt == point) {
        PauseAtStopPoint();
    }
}

void ReportCalls() { WriteDiagnostic("seam: calls " + std::to_string(calls)); }

long Number(const char* text) { return text != nullptr ? std::strtol(text, nullptr, 10) : 0; }

// In place before the process entry: the program's own code runs only from there on.
const bool installed = [] {
    if (const char* fault = std::getenv("QUAVERLINTOCK_FAULT")) {
        char* rest = nullptr;
        faultAt = std::strtol(fault, &rest, 10);
        faultIndex = *rest == ':' ? std::strtoul(rest + 1, nullptr, 10) : 0;
    }
    endAt = Number(std::getenv("QUAVERLINTOCK_END_AT"));
    if (const char* point = std::getenv("QUAVERLINTOCK_STOP_AT")) {
        stopAt = point;
    }
    swapAt = Number(std::getenv("QUAVERLINTOCK_SWAP_AT"));
    if (swapAt > 0) {
        swapFrom = std::filesystem::u8path(std::getenv("QUAVERLINTOCK_SWAP_FROM"));
        swapTo = std::filesystem::u8path(std::getenv("QUAVERLINTOCK_SWAP_TO"));
    }
    platform::SetSystemCallHook(&OnSystemCall);
    platform::SetStopPointHook(&OnStopPoint);
    std::atexit(&ReportCalls);
    return true;
}();

}  // namespace
