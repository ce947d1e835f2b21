// How Linux does what the program asks of it besides file steps: text conversions, the
// environment, the process and its arguments, and the log directory.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <QString>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <vector>

#include "platform/Platform.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::wstring WideFromUtf8(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toStdWString();
}

std::string Utf8FromWide(const std::wstring& wide) {
    // ASCII, the text of almost every name, is UTF-8 as it stands.
    if (std::all_of(wide.begin(), wide.end(), [](wchar_t c) { return c >= 0 && c < 0x80; })) {
        return std::string(wide.begin(), wide.end());
    }
    // wchar_t holds UTF-32 here. Surrogates and values beyond U+10FFFF are no characters; they
    // become U+FFFD, as on Windows. What is left the standard UTF-32 facet encodes without fail.
    std::u32string valid(wide.begin(), wide.end());
    for (char32_t& c : valid) {
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
    }
    using Facet = std::codecvt<char32_t, char, std::mbstate_t>;
    const Facet& facet = std::use_facet<Facet>(std::locale::classic());
    std::string utf8(valid.size() * static_cast<std::size_t>(facet.max_length()), '\0');
    std::mbstate_t state{};
    const char32_t* nextIn = nullptr;
    char* nextOut = nullptr;
    facet.out(state, valid.data(), valid.data() + valid.size(), nextIn, utf8.data(),
              utf8.data() + utf8.size(), nextOut);
    utf8.resize(static_cast<std::size_t>(nextOut - utf8.data()));
    return utf8;
}

std::optional<std::wstring> GetEnvironment(const std::wstring& name) {
    const char* value = ::getenv(Utf8FromWide(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return WideFromUtf8(value);
}

bool PutEnvironment(const std::wstring& assignment) {
    // setenv copies both texts, unlike putenv, which would keep the caller's storage.
    const std::string text = Utf8FromWide(assignment);
    const std::string::size_type equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    return ::setenv(text.substr(0, equals).c_str(), text.c_str() + equals + 1, 1) == 0;
}

std::wstring AccountName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr) {
        return std::wstring();
    }
    return WideFromUtf8(found->pw_name);
}

std::vector<std::string> ProcessArguments() {
    // The kernel keeps the arguments as NUL-terminated byte strings, one after the other.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < all.size()) {
        std::string::size_type end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        // Linux arguments are bytes; the main routine is promised UTF-8, so bad sequences are
        // replaced here rather than passed on.
        arguments.push_back(Utf8FromWide(WideFromUtf8(all.substr(start, end - start))));
        start = end + 1;
    }
    return arguments;
}

std::wstring ExecutablePath() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::wstring() : WideFromUtf8(path.string());
}

std::wstring ModuleBaseNameOf(const std::wstring& path) {
    return WideFromUtf8(fs::path(Utf8FromWide(path)).stem().string());
}

void PrepareWindowlessApplication() {
    // Without this, Qt picks the X11 or Wayland plugin and aborts where there is no display.
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
}

wchar_t PathSeparator() { return L'/'; }

bool IsDirectory(const std::wstring& path) {
    std::error_code error;
    return fs::is_directory(Utf8FromWide(path), error);
}

MakeDirectoryResult MakeDirectoryTree(const std::wstring& path) {
    fs::path target(Utf8FromWide(path));
    if (target.has_relative_path() && !target.has_filename()) {
        target = target.parent_path();  // drop the trailing separator
    }
    std::error_code error;
    if (fs::create_directories(target, error)) {
        return MakeDirectoryResult::Created;
    }
    if (!error) {
        return MakeDirectoryResult::AlreadyExists;
    }
    // Windows reports "already exists" for a file standing at the path as well; so do we.
    return fs::exists(fs::symlink_status(target, error)) ? MakeDirectoryResult::AlreadyExists
                                                         : MakeDirectoryResult::Failed;
}

}  // namespace platform
