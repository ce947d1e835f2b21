#include "logging/LogSetup.h"

const wchar_t kUnknownUserName[] = L"unknown";

namespace {

std::wstring AfterLast(const std::wstring& text, wchar_t separator) {
    const std::wstring::size_type position = text.rfind(separator);
    return position == std::wstring::npos ? text : text.substr(position + 1);
}

}  // namespace

std::wstring ResolveProductName(const std::wstring& productName,
                                const std::optional<std::wstring>& fromEnvironment) {
    std::wstring name = productName;
    if (name.empty()) {
        // An empty variable is a choice of its own and stays empty.
        name = fromEnvironment.value_or(L"UnknownProduct");
    }
    return AfterLast(AfterLast(name, L'\\'), L'/');
}

namespace {

// "<LOCALAPPDATA>\Zorvik\Logs\<product>\", with the platform's separator.
std::wstring LogDirectoryUnder(const std::wstring& localAppData, const std::wstring& product) {
    const wchar_t separator = platform::PathSeparator();
    std::wstring logDirectory = localAppData;
    for (const wchar_t* piece : {L"Zorvik", L"Logs"}) {
        logDirectory += separator;
        logDirectory += piece;
    }
    return logDirectory + separator + product + separator;
}

// The user part of the log files' names: USERNAME, else the account's name, else "unknown". It
// is one part of a file name: a separator in it would put the files of this run elsewhere,
// "..\\" or "../" even outside the log directory, so either one becomes "_".
std::wstring LogUserName(const LogSetupSystem& system) {
    std::optional<std::wstring> user = system.getEnvironment(L"USERNAME");
    if (!user) {
        user = system.accountName();
        if (user->empty()) {
            user = kUnknownUserName;
        }
    }
    for (wchar_t& c : *user) {
        if (c == L'\\' || c == L'/') {
            c = L'_';
        }
    }
    return *user;
}

}  // namespace

std::optional<LoggingPlan> PrepareLogging(const std::wstring& productName,
                                          std::int32_t minFileSeverity, std::uint64_t retentionDays,
                                          const std::array<std::string, 4>& severityNames,
                                          const LogSetupSystem& system) {
    const std::wstring product =
        ResolveProductName(productName, system.getEnvironment(L"GLOG_PRODUCT_NAME"));
    const std::optional<std::wstring> localAppData = system.getEnvironment(L"LOCALAPPDATA");
    if (!localAppData) {
        return std::nullopt;
    }
    const std::wstring logDirectory = LogDirectoryUnder(*localAppData, product);
    // Something other than a directory at the path counts as there: glog then fails to open its
    // files and the run goes on without them.
    if (!system.isDirectory(logDirectory) &&
        system.makeDirectoryTree(logDirectory) == platform::MakeDirectoryResult::Failed) {
        return std::nullopt;
    }
    const std::wstring moduleBaseName = platform::ModuleBaseNameOf(system.executablePath());
    // glog has no destination yet, so the files of this run do not exist and cannot be swept.
    system.purgeOldLogs(logDirectory, moduleBaseName, retentionDays);
    system.putEnvironment(L"ZorvikLogPath=" + logDirectory);

    const std::string logBaseName =
        platform::Utf8FromWide(logDirectory + moduleBaseName + L'.' + LogUserName(system));
    LoggingPlan plan;
    plan.logDirectory = logDirectory;
    plan.productName = platform::Utf8FromWide(product);
    for (std::int32_t severity = 0; severity < 4; ++severity) {
        if (severity >= minFileSeverity) {
            plan.destinations[severity] = logBaseName + '.' + severityNames[severity] + '.';
        }
    }
    return plan;
}
