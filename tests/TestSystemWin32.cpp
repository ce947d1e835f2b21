/*
 * Answers the tests' questions to the system with Win32 calls, on Windows proper and under Wine,
 * where drives in particular have to be treated differently. Helpers that may be impossible on a
 * machine say so by an empty result, a false or a reason, and leave it to the test what to make of
 * that. The classes keep the handle or drive letter they obtained until their destructor gives it
 * back. Stop points span two processes: the test creates a pair of named events and hands their
 * base name to the run through its environment, and the run signals one event and waits on the
 * other.
 */
#include "TestSystem.h"

#include <windows.h>

#include <lmcons.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <string>

#include "platform/Platform.h"

// ntdll.dll is loaded in every process, so its handle can be looked up without loading or
// releasing anything. Only Wine's own ntdll exports wine_get_version.
bool RunningUnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

bool Within(const std::filesystem::path& path, const std::filesystem::path& directory) {
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(directory);
    return !relative.empty() && *relative.begin() != L"..";
}

}  // namespace

std::optional<std::filesystem::path> DirectoryOnAnotherFileSystem(
    const std::filesystem::path& beside, std::string* why) {
    // The tests' own tmpfs, on drive Z:, which is the Linux root: a file system of its own, that
    // nothing but the tests' files lies on.
    std::string reason;
    const auto own = MountedForTheTests(QUAVERLINTOCK_OTHER_FILE_SYSTEM, "tmpfs", &reason);
    // The mounted tmpfs is no other file system for a test that itself lies on it.
    if (own && !Within(beside, *own)) {
        return own;
    }
    // Saved now because `reason` is overwritten below, while the message for drive Z: still has to
    // tell why the first choice fell away.
    const std::string ownUnusable = own ? "it holds " + beside.u8string() + " itself" : reason;
    // Otherwise /dev/shm, a tmpfs of its own: a rename from it into the prefix's drive C: fails as
    // one between two Windows volumes does. Beside another path of drive Z:, whether /dev/shm is
    // another file system cannot be told from here.
    std::error_code error;
    const std::filesystem::path shm(L"Z:\\dev\\shm");
    if (!RunningUnderWine()) {
        reason = "no second drive is known on Windows";
    } else if (beside.root_name() == L"Z:") {
        reason = beside.u8string() +
                 " is on drive Z:, where only the tests' own tmpfs is surely on another file "
                 "system, and it cannot be used: " +
                 ownUnusable;
    } else if (!std::filesystem::is_directory(shm, error)) {
        reason = "Z:\\dev\\shm is no directory";
    } else {
        return shm;
    }
    // `why` may be null, as it is by default; it is written only when no directory was found.
    if (why != nullptr) {
        *why = reason;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> FromLinuxPath(const std::string& path) {
    // Only an absolute Linux path can follow the drive name: "/dev/shm" becomes "Z:\dev\shm",
    // while "dev/shm" or an empty path gives nothing.
    if (!RunningUnderWine() || path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::wstring wide = L"Z:" + platform::WideFromUtf8(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return std::filesystem::path(wide);
}

// The options go unused: the files themselves are made older, and the run keeps the real clock.
// When one file fails, those before it in the list stay aged.
bool AgeFilesForRun(const std::vector<std::filesystem::path>& files, std::chrono::seconds age,
                    RunOptions&, std::string* why) {
    // A FILETIME counts steps of 100 nanoseconds, 10,000,000 to the second, so an age of 60
    // seconds takes off 600,000,000.
    const std::uint64_t then =
        platform::CurrentFileTime() - static_cast<std::uint64_t>(age.count()) * 10000000ULL;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(then & 0xffffffffULL);
    time.dwHighDateTime = static_cast<DWORD>(then >> 32);
    for (const std::filesystem::path& file : files) {
        // The right to write attributes is all that SetFileTime needs, and
        // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened as well as a file.
        HANDLE handle = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            *why = "the file's times cannot be set: error " + std::to_string(::GetLastError());
            return false;
        }
        // Both times: Windows reports the creation time, Wine the last-write time as that.
        const bool set = ::SetFileTime(handle, &time, nullptr, &time) != 0;
        ::CloseHandle(handle);
        if (!set) {
            *why = "the file's times cannot be set";
            return false;
        }
    }
    return true;
}

bool KeepsCreationTimes(const std::filesystem::path&) { return true; }

bool EndProgram(int pid, bool forcibly) {
    if (!forcibly) {
        return false;  // a GUI program without a window has nothing that asks it to end
    }
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    // TerminateProcess only starts the end, so true does not yet mean that the process has gone; a
    // caller that needs that must wait for it. The exit code is the one EndThisProcessForcibly
    // uses too.
    const bool ended = ::TerminateProcess(process, 137) != 0;
    ::CloseHandle(process);
    return ended;
}

std::string ThisAccountName() {
    // UNLEN does not count the terminating null, hence one more character.
    wchar_t name[UNLEN + 1];
    DWORD size = UNLEN + 1;
    return ::GetUserNameW(name, &size) ? platform::Utf8FromWide(name) : std::string();
}

int InjectableError() { return ERROR_IO_DEVICE; }

// After the "\\?\" mark the system no longer resolves relative paths or turns slashes round, so
// both are done first: with C:\t as the current directory, "a/b" becomes "\\?\C:\t\a\b". Meant for
// paths on a drive that do not carry the mark yet.
std::filesystem::path PathPastTheOldLimit(const std::filesystem::path& path) {
    return L"\\\\?\\" + std::filesystem::absolute(path).make_preferred().wstring();
}

std::string DeviceName() { return "NUL"; }

NamedPipe::NamedPipe(const std::filesystem::path&) {
    static std::atomic<int> counter{0};
    // The process id keeps test programs running side by side apart, the counter the pipes within
    // one of them.
    path_ = L"\\\\.\\pipe\\quaverlintock-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    // This end is never written to, so a program that opens the pipe and reads from it blocks. The
    // pipe vanishes with its last handle, so the destructor has no name to remove.
    const HANDLE pipe = ::CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    valid_ = pipe != INVALID_HANDLE_VALUE;
    // Stored as null on failure, since INVALID_HANDLE_VALUE is not null and the destructor would
    // try to close it.
    handle_ = valid_ ? pipe : nullptr;
}

NamedPipe::~NamedPipe() {
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
    }
}

HeldFile::HeldFile(const std::filesystem::path& file) {
    // A share mode of 0 makes other opens for reading, writing or deleting fail with a sharing
    // violation while this handle lives. For the same reason this open fails, and valid() is
    // false, when another program already has the file open in such a way.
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

// The same error can mean different things by call: ERROR_FILE_EXISTS has CREATE_NEW try another
// name, but is a plain failure of a rename. So each call, and each way of using it that matters,
// has its own key, which must match the platform layer's spelling exactly. The table is built
// once, at the first call.
std::vector<Fault> FaultsOf(const std::string& call) {
    const Fault shortCount{{0, true}};
    // These helpers set the flags of Fault by position: `cannot`, then `retried`, then `waited`.
    // The casts are needed because braces refuse an implicit narrowing from DWORD to int.
    const auto fault = [](DWORD error) { return Fault{{static_cast<int>(error)}}; };
    const auto cannot = [](DWORD error) { return Fault{{static_cast<int>(error)}, true}; };
    const auto taken = [](DWORD error) { return Fault{{static_cast<int>(error)}, false, true}; };
    const auto waited = [](DWORD error) {
        return Fault{{static_cast<int>(error)}, false, false, true};
    };
    // What each call reports on a failing device, a full disk, a refused right, a file another
    // program holds or a name that is taken (a sharing violation or a denied access is waited out
    // by the backend); and, for the flush of a directory, what a file system that cannot flush one
    // says.
    static const std::map<std::string, std::vector<Fault>> faults = {
        {"CreateFileW",
         {fault(ERROR_ACCESS_DENIED), fault(ERROR_SHARING_VIOLATION), fault(ERROR_DISK_FULL),
          fault(ERROR_IO_DEVICE), fault(ERROR_NOT_ENOUGH_MEMORY)}},
        {"CreateFileW(while held)",
         {waited(ERROR_ACCESS_DENIED), waited(ERROR_SHARING_VIOLATION), fault(ERROR_DISK_FULL),
          fault(ERROR_IO_DEVICE), fault(ERROR_NOT_ENOUGH_MEMORY)}},
        {"CreateFileW(CREATE_NEW)",
         {fault(ERROR_ACCESS_DENIED), fault(ERROR_DISK_FULL), fault(ERROR_IO_DEVICE),
          taken(ERROR_FILE_EXISTS), taken(ERROR_ALREADY_EXISTS)}},
        // The lock file: another run holding it shares nothing, and the run waits for it.
        // A denied access to it may be a lock file on its way out: looked into, and tried again.
        {"CreateFileW(FILE_FLAG_DELETE_ON_CLOSE)",
         {waited(ERROR_ACCESS_DENIED), waited(ERROR_SHARING_VIOLATION), fault(ERROR_DISK_FULL),
          fault(ERROR_IO_DEVICE), cannot(ERROR_INVALID_PARAMETER), cannot(ERROR_NOT_SUPPORTED)}},
        {"CreateFileW(OPEN_ALWAYS)",
         {waited(ERROR_ACCESS_DENIED), waited(ERROR_SHARING_VIOLATION), fault(ERROR_DISK_FULL),
          fault(ERROR_IO_DEVICE)}},
        {"CloseHandle", {fault(ERROR_IO_DEVICE)}},
        {"ReadFile", {fault(ERROR_IO_DEVICE), waited(ERROR_LOCK_VIOLATION), shortCount}},
        {"WriteFile",
         {fault(ERROR_DISK_FULL), fault(ERROR_IO_DEVICE), fault(ERROR_HANDLE_DISK_FULL),
          shortCount}},
        {"FlushFileBuffers", {fault(ERROR_IO_DEVICE), fault(ERROR_DISK_FULL)}},
        {"FlushFileBuffers(directory)",
         {fault(ERROR_IO_DEVICE), fault(ERROR_DISK_FULL), cannot(ERROR_INVALID_FUNCTION),
          cannot(ERROR_NOT_SUPPORTED), cannot(ERROR_INVALID_PARAMETER)}},
        {"GetFileInformationByHandle", {fault(ERROR_IO_DEVICE)}},
        {"GetFileInformationByHandleEx(FileAttributeTagInfo)", {fault(ERROR_IO_DEVICE)}},
        {"GetFileType", {fault(ERROR_IO_DEVICE)}},
        {"GetFileAttributesW",
         {fault(ERROR_ACCESS_DENIED), fault(ERROR_DISK_FULL), fault(ERROR_IO_DEVICE)}},
        {"SetFileInformationByHandle(FileRenameInfo)",
         {waited(ERROR_ACCESS_DENIED), waited(ERROR_SHARING_VIOLATION), fault(ERROR_DISK_FULL),
          fault(ERROR_IO_DEVICE), fault(ERROR_NOT_SAME_DEVICE), fault(ERROR_FILE_EXISTS),
          fault(ERROR_ALREADY_EXISTS)}},
        {"SetFileInformationByHandle(FileDispositionInfo)",
         {waited(ERROR_ACCESS_DENIED), waited(ERROR_SHARING_VIOLATION), fault(ERROR_IO_DEVICE)}},
        {"SetFileInformationByHandle(FileBasicInfo)",
         {fault(ERROR_ACCESS_DENIED), fault(ERROR_IO_DEVICE)}},
        {"FindFirstFileW", {fault(ERROR_ACCESS_DENIED), fault(ERROR_IO_DEVICE)}},
        {"FindNextFileW", {fault(ERROR_IO_DEVICE)}},
    };
    const auto found = faults.find(call);
    // A call without an entry still gets one failure to try, that of a failing device.
    return found != faults.end() ? found->second : std::vector<Fault>{fault(ERROR_IO_DEVICE)};
}

// The names returned here and below are also keys of the table in FaultsOf; change them together.
const char* NewFileCall() { return "CreateFileW(CREATE_NEW)"; }

const char* ReadCall() { return "ReadFile"; }

const char* LockFileCall() { return "CreateFileW(OPEN_ALWAYS)"; }

// A caller must test for null before handing this to FaultsOf, whose std::string parameter cannot
// be made from a null pointer.
const char* SystemCopyCall() { return nullptr; }

const char* DirectoryLockCall() { return "CreateFileW(FILE_FLAG_DELETE_ON_CLOSE)"; }

// Here path() is set in either case: when no drive can be used, it holds the other spelling and
// why() tells of it. A filled why() therefore does not mean that there is no path.
SecondPath::SecondPath(const std::filesystem::path& directory) {
    // The last letter no drive has, as the subst command would define it.
    const DWORD drives = ::GetLogicalDrives();
    // Bit 0 of the mask stands for A, so Y is bit 24. The search runs from Y down to E and stops
    // at the first free letter; Z is left out, being the Linux root under Wine.
    for (wchar_t letter = L'Y'; letter > L'D' && drive_.empty(); --letter) {
        if (!(drives & (1u << (letter - L'A')))) {
            drive_ = std::wstring(1, letter) + L":";
        }
    }
    if (!drive_.empty() &&
        ::DefineDosDeviceW(0, drive_.c_str(), directory.parent_path().wstring().c_str())) {
        // The drive stands for the parent, so the directory keeps its name below it: C:\t\src is
        // reached as Y:\src.
        const std::filesystem::path there =
            std::filesystem::path(drive_ + L"\\") / directory.filename();
        // A definition can succeed without files being reachable through it, so the new path is
        // tried before it is relied on, and the definition is withdrawn if it fails.
        if (::GetFileAttributesW(there.wstring().c_str()) != INVALID_FILE_ATTRIBUTES) {
            path_ = there;
            return;
        }
        ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive_.c_str(), nullptr);
    }
    // An empty name tells the destructor that there is no definition to remove.
    drive_.clear();
    // Wine defines no drive that a program can open files through: the same directory by another
    // spelling of its path instead, which Windows and Wine both read without regard to case.
    std::wstring upper = directory.wstring();
    // For example, C:\t\src becomes C:\T\SRC.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
    path_ = upper;
    why_ = "no drive letter could be defined for it: another spelling of its path instead";
}

SecondPath::~SecondPath() {
    if (!drive_.empty()) {
        ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive_.c_str(), nullptr);
    }
}

NoReplaceRename WayOfNoReplaceRename(const std::filesystem::path&) {
    return NoReplaceRename::OneStep;
}

void MakeReadOnly(const std::filesystem::path& file) {
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    // The flag is added to the attributes the file already has, so hidden or archive marks
    // survive. A file whose attributes cannot be read is left alone.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        ::SetFileAttributesW(file.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
    }
}

int AccessOf(const std::filesystem::path& file) {
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without this test first a missing file would
    // pass for a read-only one.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return -1;
    }
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 1 : 0;
}

void WriteDiagnostic(const std::string& line) {
    const std::string text = line + "\n";
    // WriteFile demands this pointer when no OVERLAPPED is given; the count itself is not looked
    // at.
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

// TerminateProcess runs no atexit handlers, static destructors or DLL detach routines. ExitProcess
// is declared not to return, which lets the function keep its own [[noreturn]] promise.
void EndThisProcessForcibly() {
    ::TerminateProcess(::GetCurrentProcess(), 137);
    ::ExitProcess(137);  // never reached
}

namespace {

// Both processes form the names here, so the event the test creates is the one the run opens.
std::wstring StopEventName(const std::wstring& base, const wchar_t* which) {
    return base + L"-" + which;
}

}  // namespace

void PauseAtStopPoint() {
    const std::wstring base = platform::GetEnvironment(L"QUAVERLINTOCK_STOP_EVENTS").value_or(L"");
    // Each event is opened with just the right its use needs: setting the one, waiting on the
    // other.
    const HANDLE reached =
        ::OpenEventW(EVENT_MODIFY_STATE, FALSE, StopEventName(base, L"reached").c_str());
    const HANDLE resume = ::OpenEventW(SYNCHRONIZE, FALSE, StopEventName(base, L"resume").c_str());
    // Without both events no test could let the run go on, so it continues without a stop instead
    // of waiting forever.
    if (reached == nullptr || resume == nullptr) {
        return;
    }
    ::SetEvent(reached);
    ::WaitForSingleObject(resume, INFINITE);
    ::CloseHandle(reached);
    ::CloseHandle(resume);
}

// Has to happen before the run starts, because the run finds the events through the environment it
// is started with. Process id and counter give each StopPoint a pair of its own.
void StopPoint::Prepare(RunOptions& options) {
    static std::atomic<int> counter{0};
    const std::wstring base = L"Local\\quaverlintock-stop-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter);
    // Both events reset themselves and start unset: a signal releases one wait and is used up, so
    // the same pair serves one stop after another. A signal that comes before its wait is kept, so
    // a quick Resume is not lost.
    reached_ = ::CreateEventW(nullptr, FALSE, FALSE, StopEventName(base, L"reached").c_str());
    resume_ = ::CreateEventW(nullptr, FALSE, FALSE, StopEventName(base, L"resume").c_str());
    options.environment["QUAVERLINTOCK_STOP_EVENTS"] = platform::Utf8FromWide(base);
}

// Closing does not signal: a run still paused holds its own handles and stays paused, so it must
// be resumed or ended first.
StopPoint::~StopPoint() {
    for (void* event : {reached_, resume_}) {
        if (event != nullptr) {
            ::CloseHandle(static_cast<HANDLE>(event));
        }
    }
}

bool StopPoint::AwaitReached(int pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // A run that has already gone may no longer be openable, which counts as having ended before
    // the stop.
    if (process == nullptr || reached_ == nullptr) {
        return false;
    }
    // The event comes first because the wait reports the lowest index when both are signalled: a
    // run that stopped and was then ended still counts as having reached its stop.
    const HANDLE waited[] = {static_cast<HANDLE>(reached_), process};
    const DWORD which = ::WaitForMultipleObjects(2, waited, FALSE, INFINITE);
    ::CloseHandle(process);
    return which == WAIT_OBJECT_0;
}

// The event belongs to this object's run alone, so the process id is not needed.
void StopPoint::Resume(int) {
    if (resume_ != nullptr) {
        ::SetEvent(static_cast<HANDLE>(resume_));
    }
}
