// The Win32 backend of the platform layer.
#include "platform/Platform.h"

#include <windows.h>

// After windows.h, which they build on.
#include <shellapi.h>
#include <shlwapi.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Backend.h"

namespace platform {
namespace {

// The shared reading of a Windows name (WindowsNames.cpp) uses Windows' own values.
static_assert(FILE_ATTRIBUTE_DIRECTORY == 0x10 && FILE_ATTRIBUTE_REPARSE_POINT == 0x400);
static_assert(IsReparseTagNameSurrogate(IO_REPARSE_TAG_SYMLINK) &&
              IsReparseTagNameSurrogate(IO_REPARSE_TAG_MOUNT_POINT) &&
              !IsReparseTagNameSurrogate(IO_REPARSE_TAG_DEDUP));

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

// ---- Long paths -------------------------------------------------------------------------------

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A path as the file calls take it past the 260-character limit, whatever the system's settings:
// made full (GetFullPathNameW also turns '/' into '\' and resolves a relative path against the
// working directory, as the calls themselves would) and marked as one not to be parsed again
// ("\\?\C:\...", "\\?\UNC\server\share\..."). A path marked so already, in either spelling, an
// object-manager path ("\??\...") and a device ("NUL", "\\.\pipe\...") stay as they are, and so
// does a path the system cannot make full.
std::wstring LongPath(const std::wstring& path) {
    if (path.empty() || StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\??\\") ||
        StartsWith(path, L"\\\\.\\")) {
        return path;
    }
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return path;
    }
    full.resize(length);
    // "//?/C:/..." comes back marked; "//./NUL" as a device.
    if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) {
        return full;
    }
    return StartsWith(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

// ---- The system calls of the file operations, each through the test seam ----------------------

SystemCallHook systemCallHook = nullptr;

// Asks the seam whether the call `name` may be made: false when it is to fail, with the last
// error set as the call itself would have set it.
bool SeamAllows(const char* name, SystemCallVerdict* verdict = nullptr) {
    if (systemCallHook == nullptr) {
        return true;
    }
    const SystemCallVerdict answer = systemCallHook(name);
    if (answer.error != 0) {
        ::SetLastError(static_cast<DWORD>(answer.error));
        return false;
    }
    if (verdict != nullptr) {
        *verdict = answer;
    }
    return true;
}

// `seamName` names the call for the test seam where an open is of a kind of its own: one whose
// holds are waited out, one that makes a new file or finds its name taken, one that asks for what a
// file system may refuse.
HANDLE OpenHandle(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags, const char* seamName = "CreateFileW") {
    if (!SeamAllows(seamName)) {
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(LongPath(path).c_str(), access, share, nullptr, disposition, flags,
                         nullptr);
}

BOOL CloseOwned(HANDLE handle) {
    // The handle is released whatever the seam says, as the system releases it.
    const bool allowed = SeamAllows("CloseHandle");
    const DWORD error = ::GetLastError();
    const BOOL closed = ::CloseHandle(handle);
    if (!allowed) {
        ::SetLastError(error);
        return FALSE;
    }
    return closed;
}

BOOL ReadFrom(HANDLE handle, void* buffer, DWORD count, DWORD* got) {
    SystemCallVerdict verdict;
    if (!SeamAllows("ReadFile", &verdict)) {
        return FALSE;
    }
    if (verdict.shortCount) {
        *got = 0;  // what ReadFile reports at the end of a file
        return TRUE;
    }
    return ::ReadFile(handle, buffer, count, got, nullptr);
}

BOOL WriteTo(HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
    SystemCallVerdict verdict;
    if (!SeamAllows("WriteFile", &verdict)) {
        return FALSE;
    }
    return ::WriteFile(handle, buffer, verdict.shortCount ? count / 2 : count, written, nullptr);
}

BOOL FlushHandle(HANDLE handle, const char* name = "FlushFileBuffers") {
    return SeamAllows(name) && ::FlushFileBuffers(handle);
}

BOOL InformationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    return SeamAllows("GetFileInformationByHandle") &&
           ::GetFileInformationByHandle(handle, information);
}

// The attributes and, for a reparse point, its tag, of the file or link a handle holds.
BOOL AttributesAndTagOf(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* information) {
    return SeamAllows("GetFileInformationByHandleEx(FileAttributeTagInfo)") &&
           ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, information,
                                          sizeof *information);
}

BOOL SizeOf(HANDLE handle, LARGE_INTEGER* size) {
    return SeamAllows("GetFileSizeEx") && ::GetFileSizeEx(handle, size);
}

DWORD TypeOf(HANDLE handle) {
    return SeamAllows("GetFileType") ? ::GetFileType(handle) : FILE_TYPE_UNKNOWN;
}

DWORD AttributesOf(const std::wstring& path) {
    return SeamAllows("GetFileAttributesW") ? ::GetFileAttributesW(LongPath(path).c_str())
                                            : INVALID_FILE_ATTRIBUTES;
}

BOOL DeleteByName(const std::wstring& path) {
    return SeamAllows("DeleteFileW") && ::DeleteFileW(LongPath(path).c_str());
}

// Names the call by what it sets, so that a test can tell a rename from a removal.
BOOL SetInformation(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, void* information, DWORD size) {
    const char* name = kind == FileRenameInfo ? "SetFileInformationByHandle(FileRenameInfo)"
                       : kind == FileDispositionInfo
                           ? "SetFileInformationByHandle(FileDispositionInfo)"
                           : "SetFileInformationByHandle(FileBasicInfo)";
    return SeamAllows(name) && ::SetFileInformationByHandle(handle, kind, information, size);
}

struct HandleTraits {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle; }
    // What closing reports changes nothing: every write was flushed and checked before.
    static void Free(HANDLE handle) { CloseOwned(handle); }
};
using ScopedHandle = ScopedGeneric<HANDLE, HandleTraits>;

// ---- Answers that say the file system cannot do a thing, rather than that it failed -----------

// FlushFileBuffers is documented for files and volumes; on a directory a file system that cannot
// flush one answers that the function, the request or its parameter is not supported. The names
// in it are then as durable as the file system makes them (NTFS journals them); SQLite flushes no
// directory on Windows at all. Any other failure is a failure.
bool DirectoryFlushUnsupported(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER;
}

// A file system or network redirector that cannot delete a file when its handle is closed refuses
// FILE_FLAG_DELETE_ON_CLOSE as a parameter or a request it does not support. The lock file is then
// removed through its handle before it is let go.
bool DeleteOnCloseUnsupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
}

// ---- Files that other programs hold -----------------------------------------------------------

// A virus scanner, a backup agent, the program that downloaded the file or the application itself
// may have a file open for a moment. Windows then refuses to open it in a way the holder does not
// share (a sharing violation), to write a locked range (a lock violation), or to delete, rename or
// replace it while it is open or pending deletion (access denied).
bool IsHeld(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// How long this run has waited out holds so far: one budget of kHeldStepPatienceMilliseconds for
// the whole run, so that several held steps in a row wait no longer than one.
DWORD heldWaited = 0;

// Waits out such a hold: after each refusal a pause that doubles, while the run's budget lasts; a
// hold that outlasts it makes the step fail.
class Patience {
  public:
    // True when the step is to be tried again, having waited.
    bool WaitAfter(DWORD error) {
        constexpr DWORD kBudget = kHeldStepPatienceMilliseconds;
        if (!IsHeld(error) || heldWaited >= kBudget) {
            return false;
        }
        const DWORD pause = std::min(next_, kBudget - heldWaited);
        ::Sleep(pause);
        heldWaited += pause;
        next_ *= 2;
        return true;
    }

  private:
    DWORD next_ = 10;
};

// Tries `step` until it succeeds or fails for another reason than a hold, or the hold lasts too
// long; the last error is the step's own.
template <typename Step>
bool WhileHeld(Step step) {
    Patience patience;
    for (;;) {
        if (step()) {
            return true;
        }
        const DWORD error = ::GetLastError();
        if (!patience.WaitAfter(error)) {
            ::SetLastError(error);
            return false;
        }
    }
}

HANDLE CreateFileWhileHeld(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    WhileHeld([&] {
        handle = OpenHandle(path, access, share, OPEN_EXISTING, flags, "CreateFileW(while held)");
        return handle != INVALID_HANDLE_VALUE;
    });
    return handle;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The name itself (a link, or any reparse point) rather than what it stands for, and directories
// too.
constexpr DWORD kTheNameItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

bool IsNotFound(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

StepResult ResultFor(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return StepResult::Done;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return StepResult::NotFound;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return StepResult::TargetExists;
        case ERROR_NOT_SAME_DEVICE:
            return StepResult::CrossDevice;
        default:
            return StepResult::Failed;
    }
}

// A step that found nothing to act on, or failed otherwise.
StepResult NotFoundOrFailed(DWORD error) {
    return IsNotFound(error) ? StepResult::NotFound : StepResult::Failed;
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
    return {
        information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

// What the name a handle holds (opened as itself) stands for.
std::optional<WindowsName> KindOfHandle(HANDLE handle, DWORD* attributes = nullptr) {
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (!AttributesAndTagOf(handle, &information)) {
        return std::nullopt;
    }
    if (attributes != nullptr) {
        *attributes = information.FileAttributes;
    }
    return KindOfWindowsName(information.FileAttributes, information.ReparseTag);
}

// Gives the file of `handle` the name `to`; with `replace`, in place of a file standing there.
bool RenameThrough(HANDLE handle, const std::wstring& to, bool replace) {
    const std::wstring target = LongPath(to);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    information->ReplaceIfExists = replace ? TRUE : FALSE;
    information->RootDirectory = nullptr;
    information->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), information->FileName);
    return SetInformation(handle, FileRenameInfo, information, static_cast<DWORD>(buffer.size())) !=
           FALSE;
}

// Renames the file of `handle`, known as `from`, to `to`, never replacing a file there.
StepResult RenameThroughWhileHeld(HANDLE handle, const std::wstring& from, const std::wstring& to) {
    if (!WhileHeld([&] { return RenameThrough(handle, to, false); })) {
        return ResultFor(::GetLastError());
    }
    ReportOperation("rename", from, to);
    return StepResult::Done;
}

// Sets the attributes of the file of `handle`, leaving its times as they are (zero means
// unchanged).
bool SetAttributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetInformation(handle, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// Marks the file of `handle` for deletion once its last handle is closed, waiting out holds where
// `patient`. Windows refuses that for a read-only file, so that attribute goes first, and comes
// back if the deletion is refused.
bool DeleteThrough(HANDLE handle, DWORD attributes, bool patient) {
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly && !SetAttributes(handle, attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const auto mark = [&] {
        return SetInformation(handle, FileDispositionInfo, &disposition, sizeof disposition) !=
               FALSE;
    };
    if (patient ? WhileHeld(mark) : mark()) {
        return true;
    }
    const DWORD error = ::GetLastError();
    if (readOnly) {
        SetAttributes(handle, attributes);  // best effort: the file stays, writable or not
    }
    ::SetLastError(error);
    return false;
}

// Calls `visit` for each entry of `directory` whose name really begins with `namePrefix`: the
// wildcard also takes in short 8.3 aliases and names that differ in letter case.
void ForEachFound(const std::wstring& directory, const std::wstring& namePrefix,
                  const std::function<void(const WIN32_FIND_DATAW&)>& visit) {
    WIN32_FIND_DATAW data;
    const std::wstring pattern = LongPath(directory + namePrefix + L"*");
    HANDLE search = SeamAllows("FindFirstFileW") ? ::FindFirstFileW(pattern.c_str(), &data)
                                                 : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L".." && name.compare(0, namePrefix.size(), namePrefix) == 0) {
            visit(data);
        }
    } while (SeamAllows("FindNextFileW") && ::FindNextFileW(search, &data));
    ::FindClose(search);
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
            DeleteByName(directory + entry.name);
        }
    });
}

Presence Probe(const std::wstring& path) {
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Only these say that nothing is there; a device error or a full disk tells nothing either
        // way.
        const DWORD error = ::GetLastError();
        return IsNotFound(error) || error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY
                   ? Presence::Absent
                   : Presence::Unknown;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return Presence::Present;
    }
    // A reparse point: whether it stands for another name, and whether that names anything.
    const ScopedHandle look(
        OpenHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kTheNameItself));
    const std::optional<WindowsName> kind = look.valid() ? KindOfHandle(look.get()) : std::nullopt;
    if (!kind) {
        return Presence::Unknown;
    }
    if (*kind != WindowsName::Link) {
        return Presence::Present;
    }
    const ScopedHandle named(OpenHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS));
    if (named.valid()) {
        return Presence::Present;
    }
    const DWORD error = ::GetLastError();
    return IsNotFound(error) || error == ERROR_CANT_RESOLVE_FILENAME ? Presence::LinkToNothing
                                                                     : Presence::Unknown;
}

// ---- LockedDirectory --------------------------------------------------------------------------

// The lock is a file in the directory, opened without sharing and deleted when its handle is
// closed: only one run at a time can hold it open, whatever path, drive letter or network share
// led there (a network server enforces the sharing for every machine), the system closes it when
// the process ends in any way, and it goes with its handle. Only a user who may create files in
// the directory can make it; outside a run it exists only when a power cut left it, and then the
// next run opens it and clears it. A named mutex would leave nothing at all, but any user of the
// machine could create it first, and it keeps apart only the runs of one machine.
struct LockedDirectory::Impl {
    ~Impl();
    std::wstring In(const std::wstring& name) const { return path + L'\\' + name; }
    LockTry TakeLockFile();

    std::wstring path;
    // The directory itself, open without delete sharing, so that it cannot be renamed or removed
    // while the run changes it by its path.
    ScopedHandle pin;
    ScopedHandle lockFile;
    bool removeAtRelease = false;  // the lock file could not be opened to go when it is closed
};

void LockedDirectory::ImplDeleter::operator()(Impl* impl) const { delete impl; }

LockedDirectory::Impl::~Impl() {
    if (lockFile.valid() && removeAtRelease) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        // Should this fail, the file stays, and the next run clears it.
        SetInformation(lockFile.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
}

LockTry LockedDirectory::Impl::TakeLockFile() {
    const std::wstring name = In(kLockFileName);
    const DWORD flags = removeAtRelease ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_DELETE_ON_CLOSE;
    lockFile.reset(OpenHandle(
        name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_ALWAYS, flags,
        removeAtRelease ? "CreateFileW(OPEN_ALWAYS)" : "CreateFileW(FILE_FLAG_DELETE_ON_CLOSE)"));
    if (lockFile.valid()) {
        return LockTry::Taken;
    }
    const DWORD error = ::GetLastError();
    if (!removeAtRelease && DeleteOnCloseUnsupported(error)) {
        removeAtRelease = true;
        return TakeLockFile();
    }
    if (error == ERROR_SHARING_VIOLATION) {
        return LockTry::Held;
    }
    // A lock file that its holder let go of while another program still has it open is on its
    // way out, and access to it is denied until it is gone; where nothing stands at its name, the
    // denial is of the right to make files here.
    if (error == ERROR_ACCESS_DENIED && AttributesOf(name) == INVALID_FILE_ATTRIBUTES &&
        IsNotFound(::GetLastError())) {
        return LockTry::Failed;
    }
    return error == ERROR_ACCESS_DENIED ? LockTry::Held : LockTry::Failed;
}

LockedDirectory LockedDirectory::Lock(const std::wstring& path, Result* result) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->pin.reset(CreateFileWhileHeld(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        FILE_FLAG_BACKUP_SEMANTICS));
    if (!impl->pin.valid()) {
        *result = Result::Failed;
        return LockedDirectory(nullptr);
    }
    *result = WaitForLock([&] { return impl->TakeLockFile(); });
    return LockedDirectory(*result == Result::Locked ? impl.release() : nullptr);
}

const std::wstring& LockedDirectory::path() const { return impl_->path; }

Presence LockedDirectory::Probe(const std::wstring& name) const {
    return platform::Probe(impl_->In(name));
}

// ---- SourceFile -------------------------------------------------------------------------------

struct SourceFile::Impl {
    Kind Examine();
    Kind OpenFile(const BY_HANDLE_FILE_INFORMATION& looked);
    Kind OpenLinked();
    Kind ReadHandle();

    std::wstring path;     // the name it was opened by
    std::wstring newName;  // the name NameAs gave it, until taken back
    ScopedHandle link;     // the link itself, for a link: what is removed
    ScopedHandle data;     // the file read, renamed and, for a file that is no link, removed
    Kind kind = Kind::Failed;
    FileIdentity read;
    FileIdentity named;  // the file, or the link
    std::uint64_t size = 0;
    DWORD attributes = 0;      // of the file read
    DWORD linkAttributes = 0;  // of the link
};

namespace {

SourceFile::Kind KindOfFailure() {
    return IsNotFound(::GetLastError()) ? SourceFile::Kind::Missing : SourceFile::Kind::Failed;
}

// What stands behind a handle: a disk file that is no directory, or why not.
SourceFile::Kind Examined(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    if (TypeOf(handle) != FILE_TYPE_DISK) {
        return SourceFile::Kind::NotRegular;
    }
    if (!InformationOf(handle, information)) {
        return SourceFile::Kind::Failed;
    }
    return (information->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? SourceFile::Kind::NotRegular
                                                                      : SourceFile::Kind::Regular;
}

}  // namespace

SourceFile::Kind SourceFile::Impl::Examine() {
    // A look first: attribute access only, which no holder's sharing refuses, at the name itself
    // rather than what a reparse point stands for, and directories too. A named pipe or a device
    // opens without waiting and is no disk file; neither is read from.
    const ScopedHandle look(
        OpenHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kTheNameItself));
    if (!look.valid()) {
        return KindOfFailure();
    }
    BY_HANDLE_FILE_INFORMATION looked{};
    if (const Kind examined = Examined(look.get(), &looked); examined != Kind::Regular) {
        return examined;
    }
    const std::optional<WindowsName> name = KindOfHandle(look.get());
    if (!name) {
        return Kind::Failed;
    }
    named = IdentityOf(looked);
    switch (*name) {
        case WindowsName::Link:
            linkAttributes = looked.dwFileAttributes;
            return OpenLinked();
        case WindowsName::File:
            return OpenFile(looked);
        case WindowsName::Directory:
            break;
    }
    return Kind::NotRegular;
}

// The file itself, for reading, renaming and removal; nobody may write, rename or remove it
// meanwhile. Opened normally, so that a file whose bytes a filter supplies (a cloud-sync
// placeholder, a deduplicated or compressed file) is read as its bytes; what is opened must be
// what was looked at, so that a link that has taken the name since is never followed.
SourceFile::Kind SourceFile::Impl::OpenFile(const BY_HANDLE_FILE_INFORMATION& looked) {
    data = ScopedHandle(CreateFileWhileHeld(path, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                            FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!data.valid()) {
        return KindOfFailure();
    }
    const Kind opened = ReadHandle();
    return opened == Kind::Regular && !(IdentityOf(looked) == read) ? Kind::Failed : opened;
}

// The link itself, to be removed, and what it names, for reading; shared with readers only while
// it is copied.
SourceFile::Kind SourceFile::Impl::OpenLinked() {
    link = ScopedHandle(CreateFileWhileHeld(path,
                                            DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                            kShareAll, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!link.valid()) {
        return Kind::Failed;
    }
    data = ScopedHandle(
        CreateFileWhileHeld(path, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!data.valid()) {
        return KindOfFailure();
    }
    const Kind opened = ReadHandle();
    return opened == Kind::Regular ? Kind::LinkToRegular : opened;
}

// What the data handle holds: its identity, size and attributes, once it is known to be a file.
SourceFile::Kind SourceFile::Impl::ReadHandle() {
    BY_HANDLE_FILE_INFORMATION opened{};
    if (const Kind examined = Examined(data.get(), &opened); examined != Kind::Regular) {
        return examined;
    }
    LARGE_INTEGER bytes{};
    if (!SizeOf(data.get(), &bytes)) {
        return Kind::Failed;
    }
    read = IdentityOf(opened);
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    attributes = opened.dwFileAttributes;
    return Kind::Regular;
}

void SourceFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

SourceFile SourceFile::Open(const std::wstring& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->kind = impl->Examine();
    return SourceFile(impl.release());
}

SourceFile SourceFile::Open(const LockedDirectory& directory, const std::wstring& name) {
    return Open(directory.impl_->In(name));
}

SourceFile::Kind SourceFile::kind() const { return impl_ ? impl_->kind : Kind::Failed; }
std::uint64_t SourceFile::size() const { return impl_ ? impl_->size : 0; }
FileIdentity SourceFile::nameIdentity() const { return impl_ ? impl_->named : FileIdentity{}; }

StepResult SourceFile::NameAs(const LockedDirectory& directory, const std::wstring& name) {
    if (kind() != Kind::Regular || !impl_->newName.empty()) {
        return StepResult::Failed;
    }
    const std::wstring to = directory.impl_->In(name);
    // Through the handle: the very file that was opened; its old name goes with the rename.
    const StepResult renamed = RenameThroughWhileHeld(impl_->data.get(), impl_->path, to);
    if (renamed == StepResult::Done) {
        impl_->newName = to;
    }
    return renamed;
}

StepResult SourceFile::TakeBackName() {
    if (!impl_ || impl_->newName.empty()) {
        return StepResult::Failed;
    }
    const StepResult back = RenameThroughWhileHeld(impl_->data.get(), impl_->newName, impl_->path);
    if (back == StepResult::Done) {
        impl_->newName.clear();
    }
    return back;
}

StepResult SourceFile::Remove() {
    if (!impl_ || (kind() != Kind::Regular && kind() != Kind::LinkToRegular)) {
        return StepResult::Failed;
    }
    if (!impl_->newName.empty()) {
        return StepResult::NotFound;  // its name went with the rename
    }
    const bool isLink = impl_->kind == Kind::LinkToRegular;
    HANDLE handle = isLink ? impl_->link.get() : impl_->data.get();
    if (!DeleteThrough(handle, isLink ? impl_->linkAttributes : impl_->attributes, true)) {
        return StepResult::Failed;
    }
    ReportOperation("unlink", impl_->path);
    // The file goes when its last handle does; holders that share its deletion may keep its name
    // a little longer.
    impl_.reset();
    return StepResult::Done;
}

// ---- TemporaryFile ----------------------------------------------------------------------------

struct TemporaryFile::Impl {
    StepResult LookAtReplaced(const std::wstring& name, const FileIdentity& replaced,
                              DWORD* attributes);
    void RestoreReadOnly(const std::wstring& name, DWORD attributes);
    bool OpenBySomeoneSharingDeletion(const std::wstring& name);

    const LockedDirectory::Impl* directory = nullptr;
    std::wstring path;
    // Shared with nobody while it exists: no other program reads a half module. DELETE access lets
    // this handle give it its names and take it back.
    ScopedHandle handle;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
};

void TemporaryFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

TemporaryFile TemporaryFile::Create(const LockedDirectory& directory, const std::wstring& name,
                                    StepResult* result) {
    const std::wstring path = directory.impl_->In(name);
    // CREATE_NEW never opens what someone else made.
    ScopedHandle handle(OpenHandle(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, "CreateFileW(CREATE_NEW)"));
    if (!handle.valid()) {
        *result = ResultFor(::GetLastError()) == StepResult::TargetExists ? StepResult::TargetExists
                                                                          : StepResult::Failed;
        return TemporaryFile(nullptr);
    }
    ReportOperation("create", path);
    auto impl = std::make_unique<Impl>();
    impl->directory = directory.impl_.get();
    impl->path = path;
    impl->handle = std::move(handle);
    *result = StepResult::Done;
    return TemporaryFile(impl.release());
}

bool TemporaryFile::CopyFrom(SourceFile& source) {
    if (!impl_ || !source.impl_ || !source.impl_->data.valid()) {
        return false;
    }
    const std::uint64_t total = source.impl_->size;
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t copied = 0; copied < total;) {
        // Another program's lock on a range of the file refuses the read until it lets go.
        DWORD got = 0;
        if (!WhileHeld([&] {
                return ReadFrom(source.impl_->data.get(), buffer.data(),
                                static_cast<DWORD>(buffer.size()), &got);
            }) ||
            got == 0) {
            return false;  // an error, or the file ended early
        }
        // A synchronous write to a disk file writes all or fails; a short count (disk full,
        // quota) ends the copy as a failure all the same.
        DWORD written = 0;
        if (!WriteTo(impl_->handle.get(), buffer.data(), got, &written) || written != got) {
            return false;
        }
        copied += got;
    }
    ReportOperation("write", impl_->path, source.impl_->path);
    return true;
}

bool TemporaryFile::TakeAccessOf(const SourceFile& source) {
    if (!impl_ || !source.impl_) {
        return false;
    }
    if (!(source.impl_->attributes & FILE_ATTRIBUTE_READONLY)) {
        return true;
    }
    // The handle keeps the write access it was opened with.
    if (!SetAttributes(impl_->handle.get(), FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    impl_->attributes = FILE_ATTRIBUTE_READONLY;
    return true;
}

bool TemporaryFile::Flush() {
    if (!impl_ || !FlushHandle(impl_->handle.get())) {
        return false;
    }
    ReportOperation("flush", impl_->path);
    return true;
}

StepResult TemporaryFile::RenameTo(const std::wstring& name) {
    if (!impl_) {
        return StepResult::Failed;
    }
    const std::wstring target = impl_->directory->In(name);
    const StepResult result = RenameThroughWhileHeld(impl_->handle.get(), impl_->path, target);
    if (result == StepResult::Done) {
        impl_->path = target;
        renamed_ = true;
    }
    return result;
}

// The file at `name` is looked at right before it is replaced, each time. A read-only file is not
// replaced, so that attribute goes first (and comes back should the file stay).
StepResult TemporaryFile::Impl::LookAtReplaced(const std::wstring& name,
                                               const FileIdentity& replaced, DWORD* attributes) {
    const ScopedHandle look(OpenHandle(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!look.valid()) {
        return NotFoundOrFailed(::GetLastError());
    }
    if (!InformationOf(look.get(), &information) || !(IdentityOf(information) == replaced)) {
        return StepResult::Failed;
    }
    *attributes = information.dwFileAttributes;
    if ((*attributes & FILE_ATTRIBUTE_READONLY) &&
        !SetAttributes(look.get(), *attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return StepResult::Failed;
    }
    return StepResult::Done;
}

void TemporaryFile::Impl::RestoreReadOnly(const std::wstring& name, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) {
        return;
    }
    const ScopedHandle again(OpenHandle(name, FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT));
    // Best effort: the file stays either way, with its bytes; only its read-only mark may be lost.
    if (again.valid()) {
        SetAttributes(again.get(), attributes);
    }
}

// Open in a program that shares its deletion: it can be removed, but not replaced until that
// program lets go.
bool TemporaryFile::Impl::OpenBySomeoneSharingDeletion(const std::wstring& name) {
    const ScopedHandle deletable(
        OpenHandle(name, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    return deletable.valid();
}

StepResult TemporaryFile::RenameInPlaceOf(const std::wstring& name, SourceFile& replaced) {
    if (!impl_ || renamed_ || !replaced.impl_) {
        return StepResult::Failed;
    }
    const std::wstring target = impl_->directory->In(name);
    // Looked at first while this run still holds the file, so that its number is its own; a
    // later look, after a hold, is while the holder has it open.
    const FileIdentity identity = replaced.impl_->named;
    Patience patience;
    for (;;) {
        DWORD attributes = 0;
        if (const StepResult looked = impl_->LookAtReplaced(target, identity, &attributes);
            looked != StepResult::Done) {
            return looked;
        }
        // A file that is open, even by this run, is not replaced: the look's handle is closed, and
        // so is the run's own.
        replaced.impl_.reset();
        if (RenameThrough(impl_->handle.get(), target, true)) {
            ReportOperation("rename-replacing", impl_->path, target);
            impl_->path = target;
            renamed_ = true;
            return StepResult::Done;
        }
        const DWORD error = ::GetLastError();
        impl_->RestoreReadOnly(target, attributes);
        if (error == ERROR_ACCESS_DENIED && impl_->OpenBySomeoneSharingDeletion(target)) {
            return StepResult::TargetInUse;
        }
        if (!patience.WaitAfter(error)) {
            return ResultFor(error);
        }
    }
}

StepResult TemporaryFile::Remove() {
    if (!impl_) {
        return StepResult::Failed;
    }
    // Removed through the handle that holds it, which no one else can open meanwhile.
    const bool removed = DeleteThrough(impl_->handle.get(), impl_->attributes, true);
    if (removed) {
        ReportOperation("unlink", impl_->path);
    }
    impl_.reset();
    return removed ? StepResult::Done : StepResult::Failed;
}

// ---- Names in a directory ---------------------------------------------------------------------

bool FlushDirectory(const std::wstring& directory) {
    // A directory's handle with write access flushes what has changed in it; on NTFS that commits
    // the log up to the renames and removals made so far.
    const ScopedHandle handle(OpenHandle(directory, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (!handle.valid()) {
        return false;
    }
    if (FlushHandle(handle.get(), "FlushFileBuffers(directory)")) {
        ReportOperation("flushdir", directory);
        return true;
    }
    return DirectoryFlushUnsupported(::GetLastError());
}

bool LockedDirectory::Flush() const { return FlushDirectory(impl_->path); }

StepResult LockedDirectory::RenameNoReplace(const std::wstring& fromName,
                                            const std::wstring& toName) const {
    const std::wstring from = impl_->In(fromName);
    // Through a handle that shares everything: a loaded module, or one a reader holds, can still
    // be renamed.
    const ScopedHandle handle(
        CreateFileWhileHeld(from, DELETE | SYNCHRONIZE, kShareAll, kTheNameItself));
    if (!handle.valid()) {
        return NotFoundOrFailed(::GetLastError());
    }
    return RenameThroughWhileHeld(handle.get(), from, impl_->In(toName));
}

StepResult RemoveFile(const std::wstring& path) {
    const ScopedHandle handle(CreateFileWhileHeld(
        path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, kTheNameItself));
    if (!handle.valid()) {
        return NotFoundOrFailed(::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!InformationOf(handle.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return StepResult::Failed;  // a file only, never a directory
    }
    if (!DeleteThrough(handle.get(), information.dwFileAttributes, true)) {
        return StepResult::Failed;
    }
    ReportOperation("unlink", path);
    return StepResult::Done;
}

void LockedDirectory::RemoveAbandonedTemporaries(
    const std::function<bool(const std::wstring&)>& isTemporary) const {
    ForEachFound(impl_->path + L'\\', std::wstring(), [&](const WIN32_FIND_DATAW& data) {
        const std::wstring name = data.cFileName;
        if (!isTemporary(name) ||
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            return;
        }
        // Another program that has it open without delete sharing makes the open for deletion
        // fail at once, never waited on, and the file stays. A read-only one, left by a run that
        // had given its copy the module's access, goes too.
        const std::wstring path = impl_->In(name);
        const ScopedHandle handle(OpenHandle(path,
                                             DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                             kShareAll, OPEN_EXISTING, kTheNameItself));
        BY_HANDLE_FILE_INFORMATION information{};
        if (handle.valid() && InformationOf(handle.get(), &information) &&
            !(information.dwFileAttributes &
              (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            DeleteThrough(handle.get(), information.dwFileAttributes, false)) {
            ReportOperation("unlink", path);
        }
    });
}

// ---- Time and the test seam -------------------------------------------------------------------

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

void SetSystemCallHook(SystemCallHook hook) { systemCallHook = hook; }

}  // namespace platform
