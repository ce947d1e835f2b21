// How Windows does what the program asks of it besides file steps: text conversions, the
// environment, the process and its arguments, the log directory and the clock.
#include <windows.h>

// After windows.h, which they build on.
#include <shellapi.h>
#include <shlwapi.h>

#include <stdlib.h>

#include <vector>

#include "platform/Platform.h"

namespace platform {
namespace {

// SHCreateDirectory is exported by ordinal 165 only on older systems, and import libraries do
// not always carry its name: look it up by the ordinal, which every shell32 has.
using ShCreateDirectoryFunction = int(WINAPI*)(HWND, LPCWSTR);

ShCreateDirectoryFunction ShCreateDirectory() {
    HMODULE shell = ::GetModuleHandleW(L"shell32.dll");
    if (shell == nullptr) {
        shell = ::LoadLibraryW(L"shell32.dll");
    }
    if (shell == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ShCreateDirectoryFunction>(
        reinterpret_cast<void*>(::GetProcAddress(shell, MAKEINTRESOURCEA(165))));
}

}  // namespace

std::wstring WideFromUtf8(const std::string& utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    // No flags: malformed sequences become U+FFFD instead of failing the conversion.
    const int size = static_cast<int>(utf8.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string Utf8FromWide(const std::wstring& wide) {
    if (wide.empty()) {
        return std::string();
    }
    // No flags and no default character: unpaired surrogates become U+FFFD.
    const int size = static_cast<int>(wide.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::optional<std::wstring> GetEnvironment(const std::wstring& name) {
    const wchar_t* value = ::_wgetenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::wstring(value);
}

bool PutEnvironment(const std::wstring& assignment) {
    // The runtime copies the text into its own environment block.
    return ::_wputenv(assignment.c_str()) == 0;
}

std::wstring AccountName() {
    DWORD size = 0;
    ::GetUserNameW(nullptr, &size);
    if (size == 0) {
        return std::wstring();
    }
    std::wstring name(size, L'\0');
    if (!::GetUserNameW(name.data(), &size)) {
        return std::wstring();
    }
    name.resize(size > 0 ? size - 1 : 0);  // the count includes the terminator
    return name;
}

std::vector<std::string> ProcessArguments() {
    // Split as Windows itself splits a command line: quotes, backslashes and all.
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> result;
    if (arguments == nullptr) {
        return result;
    }
    for (int i = 0; i < count; ++i) {
        result.push_back(Utf8FromWide(arguments[i]));
    }
    ::LocalFree(arguments);
    return result;
}

std::wstring ExecutablePath() {
    // Grows the buffer until the whole path fits: long paths have no 260-character limit.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) {
            return std::wstring();
        }
        path.resize(path.size() * 2);
    }
}

std::wstring ModuleBaseNameOf(const std::wstring& path) {
    std::vector<wchar_t> buffer(path.begin(), path.end());
    buffer.push_back(L'\0');
    ::PathStripPathW(buffer.data());
    *::PathFindExtensionW(buffer.data()) = L'\0';
    return std::wstring(buffer.data());
}

void PrepareWindowlessApplication() {
    // The native plugin never needs anything but the session the process runs in; a caller's
    // QT_QPA_PLATFORM naming another one would make Qt abort.
    ::_wputenv(L"QT_QPA_PLATFORM=windows");
}

wchar_t PathSeparator() { return L'\\'; }

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

MakeDirectoryResult MakeDirectoryTree(const std::wstring& path) {
    const ShCreateDirectoryFunction create = ShCreateDirectory();
    if (create == nullptr) {
        return MakeDirectoryResult::Failed;
    }
    switch (create(nullptr, path.c_str())) {
        case ERROR_SUCCESS:
            return MakeDirectoryResult::Created;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return MakeDirectoryResult::AlreadyExists;
        default:
            return MakeDirectoryResult::Failed;
    }
}

std::uint64_t CurrentFileTime() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace platform
