// The test seam's hooks that are the same on every OS: the named points of a move and the report
// of each operation that changed a name or a file's data.
#include "platform/Platform.h"

#include "platform/Backend.h"

namespace platform {
namespace {

StopPointHook stopPointHook = nullptr;
OperationHook operationHook = nullptr;

}  // namespace

void SetStopPointHook(StopPointHook hook) { stopPointHook = hook; }

void ReachedStopPoint(const char* point) {
    if (stopPointHook != nullptr) {
        stopPointHook(point);
    }
}

void SetOperationHook(OperationHook hook) { operationHook = hook; }

void ReportOperation(const char* kind, const std::wstring& path, const std::wstring& other) {
    if (operationHook != nullptr) {
        operationHook(kind, path, other);
    }
}

}  // namespace platform
