// The named points of a move at which a test can stop the program; the same on every OS.
#include "platform/Platform.h"

namespace platform {
namespace {

StopPointHook stopPointHook = nullptr;

}  // namespace

void SetStopPointHook(StopPointHook hook) { stopPointHook = hook; }

void ReachedStopPoint(const char* point) {
    if (stopPointHook != nullptr) {
        stopPointHook(point);
    }
}

}  // namespace platform
