#include "logging/InitLogging.h"

#include <glog/logging.h>

#include <array>
#include <optional>

#include "logging/LogSetup.h"
#include "platform/Platform.h"

bool InitLogging(const char* productName, std::int32_t minFileSeverity,
                 std::uint64_t retentionDays) {
    return InitLogging(platform::WideFromUtf8(productName != nullptr ? productName : ""),
                       minFileSeverity, retentionDays);
}

bool InitLogging(const std::wstring& productName, std::int32_t minFileSeverity,
                 std::uint64_t retentionDays) {
    std::array<std::string, 4> severityNames;
    for (int severity = 0; severity < 4; ++severity) {
        severityNames[severity] = google::LogSeverityNames[severity];
    }
    const std::optional<LoggingPlan> plan =
        PrepareLogging(productName, minFileSeverity, retentionDays, severityNames);
    if (!plan) {
        return false;
    }
    for (int severity = 0; severity < 4; ++severity) {
        google::SetLogDestination(severity, plan->destinations[severity].c_str());
        // glog would put a symbolic link to each file beside it; the directory holds log files
        // only.
        google::SetLogSymlink(severity, "");
    }
    // glog keeps the pointer, not the text: the name must outlive glog's shutdown.
    static std::string glogProductName;
    if (!google::IsGoogleLoggingInitialized()) {
        glogProductName = plan->productName;
        google::InitGoogleLogging(glogProductName.c_str());
    }
    return true;
}
