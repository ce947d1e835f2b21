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

// ---- The system calls of the file operations, each through the test seam ----------------------

SystemCallHook systemCallHook = nullptr;

// Asks the seam about the call `name`: false when it is to fail, with the last error set as the
// call itself would have set it.
bool Allowed(const char* name, bool* shortCount = nullptr) {
    if (systemCallHook == nullptr) {
        return true;
    }
    const SystemCallVerdict verdict = systemCallHook(name);
    if (verdict.error != 0) {
        ::SetLastError(static_cast<DWORD>(verdict.error));
        return false;
    }
    if (shortCount != nullptr) {
        *shortCount = verdict.shortCount;
    }
    return true;
}

HANDLE OpenHandle(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags) {
    if (!Allowed("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

BOOL CloseOwned(HANDLE handle) {
    // The handle is released whatever the seam says, as the system releases it.
    const bool allowed = Allowed("CloseHandle");
    const DWORD error = ::GetLastError();
    const BOOL closed = ::CloseHandle(handle);
    if (!allowed) {
        ::SetLastError(error);
        return FALSE;
    }
    return closed;
}

BOOL ReadFrom(HANDLE handle, void* buffer, DWORD count, DWORD* got) {
    bool ended = false;
    if (!Allowed("ReadFile", &ended)) {
        return FALSE;
    }
    if (ended) {
        *got = 0;  // what ReadFile reports at the end of a file
        return TRUE;
    }
    return ::ReadFile(handle, buffer, count, got, nullptr);
}

BOOL MoveTo(HANDLE handle, std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return Allowed("SetFilePointerEx") && ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
}

BOOL WriteTo(HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
    bool shortCount = false;
    if (!Allowed("WriteFile", &shortCount)) {
        return FALSE;
    }
    return ::WriteFile(handle, buffer, shortCount ? count / 2 : count, written, nullptr);
}

BOOL FlushHandle(HANDLE handle) {
    return Allowed("FlushFileBuffers") && ::FlushFileBuffers(handle);
}

BOOL InformationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    return Allowed("GetFileInformationByHandle") &&
           ::GetFileInformationByHandle(handle, information);
}

BOOL SizeOf(HANDLE handle, LARGE_INTEGER* size) {
    return Allowed("GetFileSizeEx") && ::GetFileSizeEx(handle, size);
}

DWORD TypeOf(HANDLE handle) {
    return Allowed("GetFileType") ? ::GetFileType(handle) : FILE_TYPE_UNKNOWN;
}

DWORD AttributesOf(const std::wstring& path) {
    return Allowed("GetFileAttributesW") ? ::GetFileAttributesW(path.c_str())
                                         : INVALID_FILE_ATTRIBUTES;
}

BOOL DeleteByName(const std::wstring& path) {
    return Allowed("DeleteFileW") && ::DeleteFileW(path.c_str());
}

// Names the call by what it sets, so that a test can tell a rename from a removal.
BOOL SetInformation(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, void* information, DWORD size) {
    const char* name = kind == FileRenameInfo ? "SetFileInformationByHandle(FileRenameInfo)"
                       : kind == FileDispositionInfo
                           ? "SetFileInformationByHandle(FileDispositionInfo)"
                           : "SetFileInformationByHandle(FileBasicInfo)";
    return Allowed(name) && ::SetFileInformationByHandle(handle, kind, information, size);
}

// A handle with one owner, closed when the owner goes.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ScopedHandle(ScopedHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        reset(std::exchange(other.handle_, INVALID_HANDLE_VALUE));
        return *this;
    }
    ~ScopedHandle() { reset(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid()) {
            CloseOwned(handle_);  // what it reports changes nothing: every write was flushed
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_;
};

// ---- Files that other programs hold -----------------------------------------------------------

// A virus scanner, a backup agent, the program that downloaded the file or the application itself
// may have a file open for a moment. Windows then refuses to open it in a way the holder does not
// share (a sharing violation), to write a locked range (a lock violation), or to delete, rename or
// replace it while it is open or pending deletion (access denied).
bool IsHeld(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Waits out such a hold: after each refusal a pause that doubles, until about
// kHeldStepPatienceMilliseconds have passed; a hold that lasts longer makes the step fail.
class Patience {
  public:
    // True when the step is to be tried again, having waited.
    bool WaitAfter(DWORD error) {
        if (!IsHeld(error) || waited_ >= kBudget) {
            return false;
        }
        const DWORD pause = std::min(next_, kBudget - waited_);
        ::Sleep(pause);
        waited_ += pause;
        next_ *= 2;
        return true;
    }

  private:
    static constexpr DWORD kBudget = kHeldStepPatienceMilliseconds;
    DWORD waited_ = 0;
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
        handle = OpenHandle(path, access, share, OPEN_EXISTING, flags);
        return handle != INVALID_HANDLE_VALUE;
    });
    return handle;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

// Gives the file of `handle` the name `to`; with `replace`, in place of a file standing there.
bool RenameThrough(HANDLE handle, const std::wstring& to, bool replace) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    information->ReplaceIfExists = replace ? TRUE : FALSE;
    information->RootDirectory = nullptr;
    information->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), information->FileName);
    return SetInformation(handle, FileRenameInfo, information, static_cast<DWORD>(buffer.size())) !=
           FALSE;
}

StepResult RenameThroughWhileHeld(HANDLE handle, const std::wstring& to) {
    return WhileHeld([&] { return RenameThrough(handle, to, false); })
               ? StepResult::Done
               : ResultFor(::GetLastError());
}

// Sets the attributes of the file of `handle`, leaving its times as they are (zero means
// unchanged).
bool SetAttributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetInformation(handle, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// Marks the file of `handle` for deletion once its last handle is closed. Windows refuses that for
// a read-only file, so that attribute goes first, and comes back if the deletion is refused.
bool DeleteThroughWhileHeld(HANDLE handle, DWORD attributes) {
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly && !SetAttributes(handle, attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (WhileHeld([&] {
            return SetInformation(handle, FileDispositionInfo, &disposition, sizeof disposition) !=
                   FALSE;
        })) {
        return true;
    }
    const DWORD error = ::GetLastError();
    if (readOnly) {
        SetAttributes(handle, attributes);
    }
    ::SetLastError(error);
    return false;
}

// Calls `visit` for each entry of `directory` whose name really begins with `namePrefix`: the
// wildcard also takes in short 8.3 aliases and names that differ in letter case.
void ForEachFound(const std::wstring& directory, const std::wstring& namePrefix,
                  const std::function<void(const WIN32_FIND_DATAW&)>& visit) {
    WIN32_FIND_DATAW data;
    const std::wstring pattern = directory + namePrefix + L"*";
    HANDLE search =
        Allowed("FindFirstFileW") ? ::FindFirstFileW(pattern.c_str(), &data) : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L".." && name.compare(0, namePrefix.size(), namePrefix) == 0) {
            visit(data);
        }
    } while (Allowed("FindNextFileW") && ::FindNextFileW(search, &data));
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
    if (AttributesOf(path) != INVALID_FILE_ATTRIBUTES) {
        return Presence::Present;
    }
    // Only these say that nothing is there; a device error or a full disk tells nothing either way.
    const DWORD error = ::GetLastError();
    return IsNotFound(error) || error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY
               ? Presence::Absent
               : Presence::Unknown;
}

// ---- SourceFile -------------------------------------------------------------------------------

struct SourceFile::Impl {
    Kind Examine();

    std::wstring path;
    ScopedHandle link;  // the link itself, for a link: what is removed
    ScopedHandle data;  // the file read, renamed and, for a file that is no link, removed
    Kind kind = Kind::Failed;
    FileIdentity read;
    FileIdentity named;  // the file, or the link
    std::uint64_t size = 0;
    DWORD attributes = 0;      // of the file read
    DWORD linkAttributes = 0;  // of the link
};

SourceFile::Kind SourceFile::Impl::Examine() {
    const auto kindOfFailure = [] {
        return IsNotFound(::GetLastError()) ? Kind::Missing : Kind::Failed;
    };
    // What stands behind a handle: a disk file that is no directory, or why not.
    const auto examine = [](HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
        if (TypeOf(handle) != FILE_TYPE_DISK) {
            return Kind::NotRegular;
        }
        if (!InformationOf(handle, information)) {
            return Kind::Failed;
        }
        return (information->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::NotRegular
                                                                          : Kind::Regular;
    };
    // A look first: attribute access only, which no holder's sharing refuses, the reparse point
    // itself rather than what it points at, and directories too (backup semantics). A named pipe
    // or a device opens without waiting and is no disk file; neither is read from.
    const ScopedHandle look(OpenHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    if (!look.valid()) {
        return kindOfFailure();
    }
    BY_HANDLE_FILE_INFORMATION looked{};
    if (const Kind kind = examine(look.get(), &looked); kind != Kind::Regular) {
        return kind;
    }
    const bool isLink = (looked.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (isLink) {
        linkAttributes = looked.dwFileAttributes;
        link = ScopedHandle(
            CreateFileWhileHeld(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                kShareAll, FILE_FLAG_OPEN_REPARSE_POINT));
        if (!link.valid()) {
            return Kind::Failed;
        }
        // What the link names, for reading; shared with readers only while it is copied.
        data = ScopedHandle(
            CreateFileWhileHeld(path, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    } else {
        // The file itself, for reading, renaming and removal; nobody may write, rename or remove
        // it meanwhile. The reparse point is opened as itself, should one have taken the name.
        data = ScopedHandle(CreateFileWhileHeld(
            path, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN));
    }
    if (!data.valid()) {
        return kindOfFailure();
    }
    BY_HANDLE_FILE_INFORMATION opened{};
    if (const Kind kind = examine(data.get(), &opened); kind != Kind::Regular) {
        return kind;
    }
    if (opened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return Kind::NotRegular;  // a link that names a link
    }
    // What is read must be what was looked at, unless the look was at a link.
    if (!isLink && !(IdentityOf(opened) == IdentityOf(looked))) {
        return Kind::Failed;
    }
    LARGE_INTEGER bytes{};
    if (!SizeOf(data.get(), &bytes)) {
        return Kind::Failed;
    }
    read = IdentityOf(opened);
    named = IdentityOf(looked);
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    attributes = opened.dwFileAttributes;
    return isLink ? Kind::LinkToRegular : Kind::Regular;
}

void SourceFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

SourceFile SourceFile::Open(const std::wstring& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->kind = impl->Examine();
    return SourceFile(impl.release());
}

SourceFile::Kind SourceFile::kind() const { return impl_ ? impl_->kind : Kind::Failed; }
std::uint64_t SourceFile::size() const { return impl_ ? impl_->size : 0; }
FileIdentity SourceFile::identity() const { return impl_ ? impl_->read : FileIdentity{}; }
FileIdentity SourceFile::nameIdentity() const { return impl_ ? impl_->named : FileIdentity{}; }

StepResult SourceFile::RenameTo(const std::wstring& to) {
    if (kind() != Kind::Regular) {
        return StepResult::Failed;
    }
    // Through the handle: the very file that was opened.
    const StepResult result = RenameThroughWhileHeld(impl_->data.get(), to);
    if (result == StepResult::Done) {
        impl_->path = to;
    }
    return result;
}

StepResult SourceFile::Remove() {
    if (!impl_ || (kind() != Kind::Regular && kind() != Kind::LinkToRegular)) {
        return StepResult::Failed;
    }
    const bool isLink = impl_->kind == Kind::LinkToRegular;
    HANDLE handle = isLink ? impl_->link.get() : impl_->data.get();
    if (!DeleteThroughWhileHeld(handle, isLink ? impl_->linkAttributes : impl_->attributes)) {
        return StepResult::Failed;
    }
    // The file goes when its last handle does; holders that share its deletion may keep its name
    // a little longer.
    impl_.reset();
    return StepResult::Done;
}

// ---- TemporaryFile ----------------------------------------------------------------------------

struct TemporaryFile::Impl {
    std::wstring path;
    // Shared with nobody while it exists: no one reads a half module, and no other run's clean-up
    // can delete it, since a delete needs a handle of its own. DELETE access lets this handle give
    // it its names and take it back.
    ScopedHandle handle;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
};

void TemporaryFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

TemporaryFile TemporaryFile::Create(const std::wstring& path, StepResult* result) {
    // CREATE_NEW never opens what someone else made.
    ScopedHandle handle(OpenHandle(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL));
    if (!handle.valid()) {
        *result = ResultFor(::GetLastError()) == StepResult::TargetExists ? StepResult::TargetExists
                                                                          : StepResult::Failed;
        return TemporaryFile(nullptr);
    }
    auto impl = std::make_unique<Impl>();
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
    std::uint64_t copied = 0;
    std::vector<char> buffer(1 << 20);
    while (copied < total) {
        DWORD got = 0;
        if (!ReadFrom(source.impl_->data.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                      &got) ||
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
    return copied == total;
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

bool TemporaryFile::Flush() { return impl_ && FlushHandle(impl_->handle.get()); }

StepResult TemporaryFile::Keep(const std::wstring& name) {
    if (!impl_) {
        return StepResult::Failed;
    }
    const StepResult result = RenameThroughWhileHeld(impl_->handle.get(), name);
    if (result == StepResult::Done) {
        impl_->path = name;
        kept_ = true;
    }
    return result;
}

StepResult TemporaryFile::KeepInPlaceOf(const std::wstring& name, const FileIdentity& replaced) {
    if (!impl_ || kept_) {
        return StepResult::Failed;
    }
    Patience patience;
    for (;;) {
        // Windows has no exchange of two names: the file there is looked at right before it is
        // replaced, each time.
        DWORD attributes = 0;
        {
            const ScopedHandle look(OpenHandle(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                               kShareAll, OPEN_EXISTING,
                                               FILE_FLAG_OPEN_REPARSE_POINT));
            BY_HANDLE_FILE_INFORMATION information{};
            if (!look.valid()) {
                return NotFoundOrFailed(::GetLastError());
            }
            if (!InformationOf(look.get(), &information) ||
                !(IdentityOf(information) == replaced)) {
                return StepResult::Failed;
            }
            attributes = information.dwFileAttributes;
            // A read-only file is not replaced; the attribute comes back should it stay.
            if ((attributes & FILE_ATTRIBUTE_READONLY) &&
                !SetAttributes(look.get(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
                return StepResult::Failed;
            }
        }  // a file that is open, even by this run, is not replaced
        if (RenameThrough(impl_->handle.get(), name, true)) {
            impl_->path = name;
            kept_ = true;
            return StepResult::Done;
        }
        const DWORD error = ::GetLastError();
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            const ScopedHandle again(OpenHandle(name, FILE_WRITE_ATTRIBUTES, kShareAll,
                                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
            if (again.valid()) {
                SetAttributes(again.get(), attributes);
            }
        }
        if (error == ERROR_ACCESS_DENIED) {
            // Open in a program that shares its deletion: it can be removed, but not replaced
            // until that program lets go.
            const ScopedHandle deletable(
                OpenHandle(name, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
            if (deletable.valid()) {
                return StepResult::TargetInUse;
            }
        }
        if (!patience.WaitAfter(error)) {
            return ResultFor(error);
        }
    }
}

bool TemporaryFile::HasTheBytesOf(SourceFile& other) {
    LARGE_INTEGER own{};
    if (!impl_ || !other.impl_ || !other.impl_->data.valid() ||
        !SizeOf(impl_->handle.get(), &own) ||
        static_cast<std::uint64_t>(own.QuadPart) != other.size() ||
        !MoveTo(impl_->handle.get(), 0) || !MoveTo(other.impl_->data.get(), 0)) {
        return false;
    }
    std::vector<char> mine(1 << 20), theirs(1 << 20);
    for (std::uint64_t compared = 0; compared < other.size();) {
        DWORD got = 0;
        if (!ReadFrom(impl_->handle.get(), mine.data(), static_cast<DWORD>(mine.size()), &got) ||
            got == 0) {
            return false;
        }
        for (DWORD matched = 0; matched < got;) {
            DWORD n = 0;
            if (!ReadFrom(other.impl_->data.get(), theirs.data(), got - matched, &n) || n == 0 ||
                std::memcmp(mine.data() + matched, theirs.data(), n) != 0) {
                return false;
            }
            matched += n;
        }
        compared += got;
    }
    return true;
}

bool TemporaryFile::Discard() {
    if (!impl_) {
        return false;
    }
    // Removed through the handle that holds it, which no one else can open meanwhile.
    const bool removed = DeleteThroughWhileHeld(impl_->handle.get(), impl_->attributes);
    impl_.reset();
    return removed;
}

// ---- Names in a directory ---------------------------------------------------------------------

bool FlushDirectory(const std::wstring& directory) {
    // A directory's handle with write access flushes what has changed in it; on NTFS that commits
    // the log up to the renames and removals made so far.
    const ScopedHandle handle(OpenHandle(directory, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    return handle.valid() && FlushHandle(handle.get());
}

StepResult RenameNoReplace(const std::wstring& from, const std::wstring& to) {
    // Through a handle that shares everything: a loaded module, or one a reader holds, can still
    // be renamed.
    const ScopedHandle handle(
        CreateFileWhileHeld(from, DELETE | SYNCHRONIZE, kShareAll,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    if (!handle.valid()) {
        return NotFoundOrFailed(::GetLastError());
    }
    return RenameThroughWhileHeld(handle.get(), to);
}

StepResult RemoveFile(const std::wstring& path) {
    const ScopedHandle handle(
        CreateFileWhileHeld(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    if (!handle.valid()) {
        return NotFoundOrFailed(::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!InformationOf(handle.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return StepResult::Failed;  // a file only, never a directory
    }
    return DeleteThroughWhileHeld(handle.get(), information.dwFileAttributes) ? StepResult::Done
                                                                              : StepResult::Failed;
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
        // refused there (a sharing violation) at once, never waited on, and the file stays.
        DeleteByName(directory + name);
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
