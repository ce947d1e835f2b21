// Holds a file the way another Windows program would, until told to let go or for a given time:
//   FileHolder <how> <file> <held event> <release event> [milliseconds]
// <how> is "read" (shares reading only), "read-write" (shares reading and writing, not deletion),
// "exclusive" (shares nothing), "everything" (shares reading, writing and deletion) or "load"
// (LoadLibrary, as the application does with opengl32.dll). It sets the held event once it holds
// the file, then waits for the release event, or the milliseconds if given, and lets go.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        return 2;
    }
    const std::wstring how = argv[1];
    const wchar_t* const file = argv[2];
    const DWORD milliseconds = argc > 5 ? static_cast<DWORD>(_wtoi(argv[5])) : INFINITE;
    const HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    const HANDLE release = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
    if (held == nullptr || release == nullptr) {
        return 3;
    }
    HMODULE module = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (how == L"load") {
        module = ::LoadLibraryW(file);
        if (module == nullptr) {
            return 4;
        }
    } else {
        const DWORD share = how == L"read"         ? FILE_SHARE_READ
                            : how == L"read-write" ? FILE_SHARE_READ | FILE_SHARE_WRITE
                            : how == L"everything"
                                ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                : 0;
        handle = ::CreateFileW(file, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return 4;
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
