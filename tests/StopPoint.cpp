// What a stop point tells the program, the same on every system; how the program stops and is let
// go is each system's own (TestSystem<backend>.cpp).
#include <string>
#include <vector>

#include "TestSystem.h"

StopPoint::StopPoint(const char* point, RunOptions& options) : StopPoint({point}, 0, options) {}

StopPoint::StopPoint(long call, RunOptions& options) : StopPoint({}, call, options) {}

StopPoint::StopPoint(const std::vector<std::string>& points, long call, RunOptions& options) {
    Prepare(options);
    std::string list;
    for (const std::string& point : points) {
        list += (list.empty() ? "" : ",") + point;
    }
    if (!list.empty()) {
        options.environment["QUAVERLINTOCK_STOP_AT"] = list;
    }
    if (call != 0) {
        options.environment["QUAVERLINTOCK_STOP_BEFORE_CALL"] = std::to_string(call);
    }
}
