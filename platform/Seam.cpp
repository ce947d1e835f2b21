// The test seam, the same on every OS: the hook every system call of the file operations asks
// first, the report of each operation that changed a name or a file's data, and the named points
// of a run. Nothing is set in the shipped program.
#include "platform/Backend.h"
#include "platform/Platform.h"

namespace platform {
namespace {

SystemCallHook systemCallHook = nullptr;
OperationHook operationHook = nullptr;
StopPointHook stopPointHook = nullptr;

}  // namespace

void SetSystemCallHook(SystemCallHook hook) { systemCallHook = hook; }

SystemCallVerdict AskSeam(const char* name) {
    return systemCallHook != nullptr ? systemCallHook(name) : SystemCallVerdict{};
}

Error MeaningOf(const SystemCall& call, long code, Meanings usual) {
    for (const Meanings& meanings : {call.meanings, usual}) {
        for (const auto& [value, meaning] : meanings) {
            if (value == code) {
                return meaning;
            }
        }
    }
    return Error::Failed;
}

void SetOperationHook(OperationHook hook) { operationHook = hook; }

bool OperationsReported() { return operationHook != nullptr; }

void ReportOperation(const char* kind, const std::wstring& path, const std::wstring& other) {
    if (operationHook != nullptr) {
        operationHook(kind, path, other);
    }
}

void SetStopPointHook(StopPointHook hook) { stopPointHook = hook; }

void ReachedStopPoint(const char* point) {
    if (stopPointHook != nullptr) {
        stopPointHook(point);
    }
}

}  // namespace platform
