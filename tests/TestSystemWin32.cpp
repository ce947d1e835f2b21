#include "TestSystem.h"

#include <windows.h>

#include <atomic>
#include <string>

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

bool EndProgram(int pid, bool forcibly) {
    if (!forcibly) {
        return false;  // a GUI program without a window has nothing that asks it to end
    }
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    const bool ended = ::TerminateProcess(process, 137) != 0;
    ::CloseHandle(process);
    return ended;
}

int InjectableError() { return ERROR_IO_DEVICE; }

std::string DeviceName() { return "NUL"; }

NamedPipe::NamedPipe(const std::filesystem::path&) {
    static std::atomic<int> counter{0};
    path_ = L"\\\\.\\pipe\\quaverlintock-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    const HANDLE pipe = ::CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    valid_ = pipe != INVALID_HANDLE_VALUE;
    handle_ = valid_ ? pipe : nullptr;
}

NamedPipe::~NamedPipe() {
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
    }
}

HeldFile::HeldFile(const std::filesystem::path& file) {
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    valid_ = handle != INVALID_HANDLE_VALUE;
    handle_ = valid_ ? reinterpret_cast<long long>(handle) : -1;
}

HeldFile::~HeldFile() {
    if (valid_) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}
