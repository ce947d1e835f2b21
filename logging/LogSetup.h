// The logging set-up without glog: the product name, the log directory and its export, the
// retention sweep, and the file stem of each severity. glog itself is touched only by InitLogging.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "logging/LogRetention.h"
#include "platform/Platform.h"

// What the set-up asks of the system; tests pass their own environment, directories and sweep.
struct LogSetupSystem {
    std::function<std::optional<std::wstring>(const std::wstring&)> getEnvironment =
        &platform::GetEnvironment;
    std::function<bool(const std::wstring&)> putEnvironment = &platform::PutEnvironment;
    std::function<bool(const std::wstring&)> isDirectory = &platform::IsDirectory;
    std::function<platform::MakeDirectoryResult(const std::wstring&)> makeDirectoryTree =
        &platform::MakeDirectoryTree;
    std::function<std::wstring()> executablePath = &platform::ExecutablePath;
    std::function<std::wstring()> accountName = &platform::AccountName;
    std::function<void(const std::wstring&, const std::wstring&, std::uint64_t)> purgeOldLogs =
        [](const std::wstring& directory, const std::wstring& baseName, std::uint64_t days) {
            PurgeOldLogs(directory, baseName, days);
        };
};

// The user name in log file names when neither USERNAME nor the system knows one.
extern const wchar_t kUnknownUserName[];

// What glog is to be given once the log directory exists.
struct LoggingPlan {
    std::wstring logDirectory;                // ends with the platform's separator
    std::string productName;                  // UTF-8, for glog's initialisation
    std::array<std::string, 4> destinations;  // UTF-8 file stems by severity; "" writes no file
};

// The product name: `productName`, or GLOG_PRODUCT_NAME when that is empty ("UnknownProduct"
// when the variable is absent), then cut after its last backslash and then after its last slash.
std::wstring ResolveProductName(const std::wstring& productName,
                                const std::optional<std::wstring>& fromEnvironment);

// Works out the log directory, makes it exist, sweeps it, exports it as ZorvikLogPath and forms
// the four destinations (severity names in glog's order). Nothing when LOCALAPPDATA is absent or
// the directory cannot be made; then nothing was swept, exported or named.
std::optional<LoggingPlan> PrepareLogging(const std::wstring& productName,
                                          std::int32_t minFileSeverity, std::uint64_t retentionDays,
                                          const std::array<std::string, 4>& severityNames,
                                          const LogSetupSystem& system = {});
