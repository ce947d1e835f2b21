// Holds a file the way another Windows program would, until told to let go or for a given time:
//   FileHolder <how> <file> <held event> <release event> [milliseconds]
// <how> is "read" (shares reading only), "read-write" (shares reading and writing, not deletion),
// "exclusive" (shares nothing), "everything" (shares reading, writing and deletion), "range"
// (shares everything, and locks the whole file against others' reading, as a program that updates
// it in place does) or "load" (LoadLibrary, as the application does with opengl32.dll). It sets the
// held event once it holds the file, then waits for the release event, or the milliseconds if
// given, and lets go.
//
// <how> "streams" holds no file but its own standard output and error: it starts a copy of itself
// ("keep-streams") that inherits them, as Wine's services do, and ends at once. The copy sets the
// held event, waits as above, then sets the event named in place of <file>, and ends.
#include <windows.h>

#include <string>

namespace {

// Starts this program again as "keep-streams" with the same events, handing it this process's
// standard handles.
int PassStreamsOn(int argc, wchar_t** argv) {
    std::wstring commandLine = L"FileHolder keep-streams";
    for (int i = 2; i < argc; ++i) {
        commandLine += L' ';
        commandLine += argv[i];  // event names and a number: no blanks to quote
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (const HANDLE handle : {startup.hStdOutput, startup.hStdError}) {
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return 5;
        }
    }
    wchar_t self[MAX_PATH];
    PROCESS_INFORMATION process{};
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0 ||
        !::CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return 6;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        return 2;
    }
    const std::wstring how = argv[1];
    if (how == L"streams") {
        return PassStreamsOn(argc, argv);
    }
    const wchar_t* const file = argv[2];
    const DWORD milliseconds = argc > 5 ? static_cast<DWORD>(_wtoi(argv[5])) : INFINITE;
    const HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    const HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
    if (held == nullptr || release == nullptr) {
        return 3;
    }
    HMODULE module = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (how == L"keep-streams") {
        const HANDLE ended = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, file);
        ::SetEvent(held);
        ::WaitForSingleObject(release, milliseconds);
        return ended != nullptr && ::SetEvent(ended) ? 0 : 3;
    }
    if (how == L"load") {
        module = ::LoadLibraryW(file);
        if (module == nullptr) {
            return 4;
        }
    } else {
        const DWORD share = how == L"read"         ? FILE_SHARE_READ
                            : how == L"read-write" ? FILE_SHARE_READ | FILE_SHARE_WRITE
                            : how == L"everything" || how == L"range"
                                ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                : 0;
        handle = ::CreateFileW(file, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return 4;
        }
        OVERLAPPED whole{};
        if (how == L"range" &&
            !::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                          MAXDWORD, &whole)) {
            return 5;
        }
    }
    ::SetEvent(held);
    ::WaitForSingleObject(release, milliseconds);
    if (module != nullptr) {
        ::FreeLibrary(module);
    }
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    return 0;
}
