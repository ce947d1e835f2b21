// The Win32 backend of the platform layer.
#include "platform/Platform.h"

#include <windows.h>

// After windows.h, which they build on.
#include <shellapi.h>
#include <shlwapi.h>

#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace platform {
namespace {

std::uint64_t FromFileTime(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME ToFileTime(std::uint64_t ticks) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffULL);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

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

// Calls `visit` for each entry of `directory` whose name really begins with `namePrefix`: the
// wildcard also takes in short 8.3 aliases and names that differ in letter case.
void ForEachFound(const std::wstring& directory, const std::wstring& namePrefix,
                  const std::function<void(const WIN32_FIND_DATAW&)>& visit) {
    WIN32_FIND_DATAW data;
    const std::wstring pattern = directory + namePrefix + L"*";
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L".." && name.compare(0, namePrefix.size(), namePrefix) == 0) {
            visit(data);
        }
    } while (::FindNextFileW(search, &data));
    ::FindClose(search);
}

// Deletes the file that `handle` holds, through that handle, and closes it.
void DiscardHeld(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    ::CloseHandle(handle);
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

void ForEachEntryWithPrefix(const std::wstring& directory, const std::wstring& namePrefix,
                            const std::function<EntryAction(const DirectoryEntry&)>& visit) {
    ForEachFound(directory, namePrefix, [&](const WIN32_FIND_DATAW& data) {
        DirectoryEntry entry;
        entry.name = data.cFileName;
        entry.creationTime = FromFileTime(data.ftCreationTime);
        if (visit(entry) == EntryAction::Delete) {
            // DeleteFileW itself refuses directories and read-only files.
            ::DeleteFileW((directory + entry.name).c_str());
        }
    });
}

FileKind ExamineFile(const std::wstring& path, FileIdentity* identity) {
    // No data access, the reparse point itself rather than what it points at, and directories
    // too (backup semantics). A named pipe or a device opens without waiting and is no disk file.
    HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return FileKind::Missing;
    }
    FileKind kind = FileKind::Other;
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) == FILE_TYPE_DISK &&
        ::GetFileInformationByHandle(handle, &information)) {
        if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            kind = FileKind::SymbolicLink;
        } else if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            kind = FileKind::Regular;
            if (identity != nullptr) {
                identity->volume = information.dwVolumeSerialNumber;
                identity->file = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                                 information.nFileIndexLow;
            }
        }
    }
    ::CloseHandle(handle);
    return kind;
}

CopyResult MoveByCopy(const std::wstring& from, const std::wstring& temporary,
                      const std::wstring& to) {
    // Only a disk file is read: a pipe or a device is refused once opened, without a read that
    // could wait on it; a directory does not open without backup semantics.
    HANDLE input = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        return CopyResult::Failed;
    }
    LARGE_INTEGER size{};
    if (::GetFileType(input) != FILE_TYPE_DISK || !::GetFileSizeEx(input, &size) ||
        size.QuadPart <= 0) {
        ::CloseHandle(input);
        return CopyResult::Failed;  // no disk file, or an empty one, which is no module
    }
    // CREATE_NEW never opens what someone else made. Shared with nobody while it exists: no one
    // reads a half module, and no other run's clean-up can delete it, since a delete needs a
    // handle of its own. DELETE access lets this handle give it its final name.
    HANDLE output = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(input);
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                   ? CopyResult::TemporaryTaken
                   : CopyResult::Failed;
    }
    const auto discard = [&] {
        // Removed through the handle that holds it, which no one else can open meanwhile.
        DiscardHeld(output);
        ::CloseHandle(input);
        return CopyResult::Failed;
    };

    const auto total = static_cast<std::uint64_t>(size.QuadPart);
    std::uint64_t copied = 0;
    std::vector<char> buffer(1 << 20);
    while (copied < total) {
        DWORD got = 0;
        if (!::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
            got == 0) {
            return discard();  // an error, or the file ended early
        }
        // A short count (disk full, quota) ends the copy as a failure.
        DWORD written = 0;
        if (!::WriteFile(output, buffer.data(), got, &written, nullptr) || written != got) {
            return discard();
        }
        copied += got;
    }
    if (copied != total || !::FlushFileBuffers(output)) {
        return discard();
    }
    ::CloseHandle(input);

    // The final name, given through the handle that still holds the file; without
    // ReplaceIfExists an existing `to` is refused.
    std::vector<unsigned char> rename(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* information = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
    information->ReplaceIfExists = FALSE;
    information->RootDirectory = nullptr;
    information->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), information->FileName);
    if (!::SetFileInformationByHandle(output, FileRenameInfo, information,
                                      static_cast<DWORD>(rename.size()))) {
        DiscardHeld(output);
        return CopyResult::Failed;
    }
    // Makes the new name as durable as the bytes before the handle goes.
    ::FlushFileBuffers(output);
    ::CloseHandle(output);

    if (::DeleteFileW(from.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        return CopyResult::Moved;
    }
    // The source stays, so taking the copy back loses nothing.
    ::DeleteFileW(to.c_str());
    return CopyResult::Failed;
}

void RemoveAbandonedTemporaries(const std::wstring& directory, const std::wstring& namePrefix,
                                const std::function<bool(const std::wstring&)>& isTemporary) {
    ForEachFound(directory, namePrefix, [&](const WIN32_FIND_DATAW& data) {
        const std::wstring name = data.cFileName;
        if (!isTemporary(name) ||
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            return;
        }
        // A run still at work holds its temporary without delete sharing, so the delete is
        // refused there (a sharing violation) and the file stays.
        ::DeleteFileW((directory + name).c_str());
    });
}

MoveResult MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target, and without
    // MOVEFILE_COPY_ALLOWED it refuses another volume; write-through returns only once the new
    // name is on disk.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return MoveResult::Moved;
    }
    switch (::GetLastError()) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return MoveResult::TargetExists;
        case ERROR_NOT_SAME_DEVICE:
            return MoveResult::CrossDevice;
        default:
            return MoveResult::Failed;
    }
}

std::uint64_t CurrentFileTime() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return FromFileTime(now);
}

int CompareFileTimes(std::uint64_t first, std::uint64_t second) {
    const FILETIME a = ToFileTime(first);
    const FILETIME b = ToFileTime(second);
    return static_cast<int>(::CompareFileTime(&a, &b));
}

}  // namespace platform
