#include "TestSystem.h"

#include <windows.h>

#include "platform/Platform.h"

bool RunningUnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<std::filesystem::path> DirectoryOnAnotherFileSystem(
    const std::filesystem::path& beside) {
    // Wine's drive Z: is the Linux root, and /dev/shm there a tmpfs of its own: a rename from it
    // into the prefix's drive C: fails as one between two Windows volumes does.
    if (!RunningUnderWine() || beside.root_name() == L"Z:") {
        return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::path shm(L"Z:\\dev\\shm");
    if (!std::filesystem::is_directory(shm, error)) {
        return std::nullopt;
    }
    return shm;
}

bool AgeFilesForRun(const std::vector<std::filesystem::path>& files, int days, RunOptions&) {
    const std::uint64_t then = platform::CurrentFileTime() - days * platform::kFileTimeTicksPerDay;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(then & 0xffffffffULL);
    time.dwHighDateTime = static_cast<DWORD>(then >> 32);
    for (const std::filesystem::path& file : files) {
        HANDLE handle = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        // Both times: Windows reports the creation time, Wine the last-write time as that.
        const bool set = ::SetFileTime(handle, &time, nullptr, &time) != 0;
        ::CloseHandle(handle);
        if (!set) {
            return false;
        }
    }
    return true;
}
