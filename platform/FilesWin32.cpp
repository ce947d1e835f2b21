// How Windows does each file step of the platform layer: its calls, each through the test seam with
// what its failures mean, the waits for other programs' holds, paths past the old 260-character
// limit, renames and removals through handles, and the lock file that is the directory's lock.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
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

// ---- The calls ----------------------------------------------------------------------------------
//
// Each by the name the test seam knows it by (opens of a kind of their own apart, and
// SetFileInformationByHandle by its class), with what its failures mean. A scanner, a backup
// agent, the program that downloaded a file or the application may hold it for a moment: Windows
// then refuses to open it in a way the holder does not share (a sharing violation), to read a
// locked range (a lock violation), or to delete, rename or replace it while it is open or pending
// deletion (access denied); the calls whose holds are waited out read those as Held.
// FlushFileBuffers is documented for files and volumes: on a directory a file system that cannot
// flush one says the function, request or parameter is not supported (NTFS journals its names;
// SQLite flushes no directory on Windows at all). One that cannot delete a file as its handle is
// closed refuses FILE_FLAG_DELETE_ON_CLOSE the same way.
using E = Error;
constexpr Error kCannot = Error::Unsupported;
const Meanings kUsual = {{ERROR_FILE_NOT_FOUND, E::NotFound}, {ERROR_PATH_NOT_FOUND, E::NotFound}};
const SystemCall kOpen{"CreateFileW",
                       {{ERROR_INVALID_NAME, E::NotFound},
                        {ERROR_DIRECTORY, E::NotFound},
                        {ERROR_ACCESS_DENIED, E::Denied},
                        {ERROR_SHARING_VIOLATION, E::Held}}};
// What a link names: a link whose target cannot be reached names nothing.
const SystemCall kOpenFollowing{
    "CreateFileW", {{ERROR_CANT_RESOLVE_FILENAME, E::NotFound}, {ERROR_ACCESS_DENIED, E::Denied}}};
const SystemCall kOpenWhileHeld{
    "CreateFileW(while held)",
    {{ERROR_ACCESS_DENIED, E::Held}, {ERROR_SHARING_VIOLATION, E::Held}}};
const SystemCall kCreateNew{"CreateFileW(CREATE_NEW)",
                            {{ERROR_FILE_EXISTS, E::Exists}, {ERROR_ALREADY_EXISTS, E::Exists}}};
// The lock file: another run holding it shares nothing.
const SystemCall kOpenDeletedOnClose{"CreateFileW(FILE_FLAG_DELETE_ON_CLOSE)",
                                     {{ERROR_SHARING_VIOLATION, E::Held},
                                      {ERROR_ACCESS_DENIED, E::Denied},
                                      {ERROR_INVALID_PARAMETER, kCannot},
                                      {ERROR_NOT_SUPPORTED, kCannot}}};
const SystemCall kOpenAlways{
    "CreateFileW(OPEN_ALWAYS)",
    {{ERROR_SHARING_VIOLATION, E::Held}, {ERROR_ACCESS_DENIED, E::Denied}}};
const SystemCall kAttributes{"GetFileAttributesW",
                             {{ERROR_INVALID_NAME, E::NotFound},
                              {ERROR_DIRECTORY, E::NotFound},
                              {ERROR_ACCESS_DENIED, E::Denied}}};
const SystemCall kInformation{"GetFileInformationByHandle", {}};
const SystemCall kAttributeTag{"GetFileInformationByHandleEx(FileAttributeTagInfo)", {}};
const SystemCall kType{"GetFileType", {}};
const SystemCall kRead{"ReadFile", {{ERROR_LOCK_VIOLATION, E::Held}}};
const SystemCall kWrite{"WriteFile", {}};
const SystemCall kFlush{"FlushFileBuffers", {}};
const SystemCall kFlushDirectory{"FlushFileBuffers(directory)",
                                 {{ERROR_INVALID_FUNCTION, kCannot},
                                  {ERROR_NOT_SUPPORTED, kCannot},
                                  {ERROR_INVALID_PARAMETER, kCannot}}};
const SystemCall kRename{"SetFileInformationByHandle(FileRenameInfo)",
                         {{ERROR_FILE_EXISTS, E::Exists},
                          {ERROR_ALREADY_EXISTS, E::Exists},
                          {ERROR_NOT_SAME_DEVICE, E::CrossDevice},
                          {ERROR_ACCESS_DENIED, E::Held},
                          {ERROR_SHARING_VIOLATION, E::Held}}};
const SystemCall kDisposition{"SetFileInformationByHandle(FileDispositionInfo)",
                              {{ERROR_ACCESS_DENIED, E::Held}, {ERROR_SHARING_VIOLATION, E::Held}}};
const SystemCall kBasic{"SetFileInformationByHandle(FileBasicInfo)", {}};
const SystemCall kFindFirst{"FindFirstFileW", {}};
const SystemCall kFindNext{"FindNextFileW", {}};

// Makes `call` through the test seam and reads its answer right there: done, or what its failure
// means. `make` is given the seam's verdict, which may shorten a count, and says whether the call
// succeeded.
template <typename Make>
Error Made(const SystemCall& call, Make make) {
    const SystemCallVerdict verdict = AskSeam(call.name);
    if (verdict.error != 0) {
        return MeaningOf(call, verdict.error, kUsual);
    }
    return make(verdict) ? Error::None : MeaningOf(call, long(::GetLastError()), kUsual);
}

template <typename Function, typename... Arguments>
Error Sys(const SystemCall& call, Function function, Arguments... arguments) {
    return Made(call, [&](const SystemCallVerdict&) { return function(arguments...) != FALSE; });
}

// ---- Paths and handles --------------------------------------------------------------------------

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
    std::wstring full(size, L'\0');
    const DWORD length =
        size == 0 ? 0 : ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return path;
    }
    full.resize(length);
    return MarkedWhole(full);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The name itself (a link, any reparse point) rather than what it stands for, directories too.
constexpr DWORD kTheNameItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

Answer<Handle> Open(const SystemCall& call, const std::wstring& path, DWORD access, DWORD share,
                    DWORD disposition, DWORD flags) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const Error opened = Made(call, [&](auto) {
        handle = ::CreateFileW(LongPath(path).c_str(), access, share, nullptr, disposition, flags,
                               nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    return opened == Error::None ? Answer<Handle>{Handle(reinterpret_cast<Native>(handle))}
                                 : Refused<Handle>(opened);
}

HANDLE Of(Native native) { return reinterpret_cast<HANDLE>(native); }

// ---- Other programs' holds ----------------------------------------------------------------------

// One budget of kHeldStepPatienceMilliseconds for the whole run, so that several held steps in a
// row wait no longer than one.
std::chrono::milliseconds heldWaited{0};

// Waits out a hold: after each refusal a pause that doubles, while the run's budget lasts; a hold
// that outlasts it makes the step fail. True when the step is to be tried again, having waited.
class Patience {
  public:
    bool WaitAfter(Error error) {
        const std::chrono::milliseconds budget(kHeldStepPatienceMilliseconds);
        if (error != Error::Held || heldWaited >= budget) {
            return false;
        }
        const std::chrono::milliseconds pause = std::min(pauses_.Next(), budget - heldWaited);
        ::Sleep(static_cast<DWORD>(pause.count()));
        heldWaited += pause;
        return true;
    }

  private:
    DoublingPause pauses_{std::chrono::milliseconds(10), std::chrono::milliseconds(1000)};
};

// Tries `step` until it succeeds, fails for another reason than a hold, or the hold lasts too long.
template <typename Step>
Error WhileHeld(Step step) {
    Patience patience;
    for (;;) {
        const Error error = step();
        if (!patience.WaitAfter(error)) {
            return error;
        }
    }
}

Answer<Handle> OpenWhileHeld(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
    Answer<Handle> opened;
    const Error error = WhileHeld([&] {
        opened = Open(kOpenWhileHeld, path, access, share, OPEN_EXISTING, flags);
        return opened.error;
    });
    return error == Error::None ? std::move(opened) : Refused<Handle>(error);
}

// ---- Through handles ----------------------------------------------------------------------------

// Gives the file of `handle` the name `to`; with `replace`, in place of a file standing there.
Error RenameThrough(HANDLE handle, const std::wstring& to, bool replace) {
    const std::wstring target = LongPath(to);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    information->ReplaceIfExists = replace ? TRUE : FALSE;
    information->RootDirectory = nullptr;
    information->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), information->FileName);
    return Sys(kRename, ::SetFileInformationByHandle, handle, FileRenameInfo, information,
               static_cast<DWORD>(buffer.size()));
}

// Renames the file of `handle`, known as `from`, to `to`, never replacing a file there.
Error RenameThroughWhileHeld(HANDLE handle, const Place& from, const Place& to) {
    const Error renamed = WhileHeld([&] { return RenameThrough(handle, to.Path(), false); });
    if (renamed == Error::None) {
        ReportOperation("rename", from.Path(), to.Path());
    }
    return renamed;
}

// Sets the attributes of the file of `handle`, leaving its times as they are (zero: unchanged).
Error SetAttributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return Sys(kBasic, ::SetFileInformationByHandle, handle, FileBasicInfo, &basic,
               DWORD(sizeof basic));
}

// Marks the file of `handle` for deletion once its last handle is closed, waiting out holds where
// `patient`. Windows refuses that for a read-only file, so that attribute goes first, and comes
// back if the deletion is refused.
Error DeleteThrough(HANDLE handle, DWORD attributes, bool patient) {
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly) {
        if (const Error cleared = SetAttributes(handle, attributes & ~FILE_ATTRIBUTE_READONLY);
            cleared != Error::None) {
            return cleared;
        }
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const auto mark = [&] {
        return Sys(kDisposition, ::SetFileInformationByHandle, handle, FileDispositionInfo,
                   &disposition, DWORD(sizeof disposition));
    };
    const Error deleted = patient ? WhileHeld(mark) : mark();
    if (deleted != Error::None && readOnly) {
        // Best effort: the file stays, writable or not.
        [[maybe_unused]] const Error restored = SetAttributes(handle, attributes);
    }
    return deleted;
}

Answer<BY_HANDLE_FILE_INFORMATION> InformationOf(HANDLE handle) {
    Answer<BY_HANDLE_FILE_INFORMATION> information;
    information.error = Sys(kInformation, ::GetFileInformationByHandle, handle, &information.value);
    return information;
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
    return {
        information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

NameKind KindOf(std::uint32_t attributes, std::uint32_t reparseTag) {
    switch (KindOfWindowsName(attributes, reparseTag)) {
        case WindowsName::Link:
            return NameKind::Link;
        case WindowsName::Directory:
            return NameKind::Directory;
        case WindowsName::File:
            break;
    }
    return NameKind::File;
}

// The kind of what the handle holds (opened as itself), by its attributes and reparse tag.
Answer<NameKind> KindOfHandle(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO information{};
    const Error looked = Sys(kAttributeTag, ::GetFileInformationByHandleEx, handle,
                             FileAttributeTagInfo, &information, DWORD(sizeof information));
    return {KindOf(information.FileAttributes, information.ReparseTag), looked};
}

// Open in a program that shares its deletion: removable, but not replaced until it lets go.
bool OpenBySomeoneSharingDeletion(const std::wstring& path) {
    return Open(kOpen, path, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT)
               .error == Error::None;
}

// A read-only file is not replaced: that attribute goes first. What it had, to be put back should
// the file stay (best effort: it stays either way, with its bytes).
Answer<DWORD> ClearReadOnly(const std::wstring& path) {
    Answer<Handle> look = Open(kOpen, path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    const Answer<BY_HANDLE_FILE_INFORMATION> information =
        look ? InformationOf(Of(look.value.get()))
             : Refused<BY_HANDLE_FILE_INFORMATION>(look.error);
    if (!information) {
        return Refused<DWORD>(information.error);
    }
    const DWORD attributes = information.value.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        if (const Error cleared =
                SetAttributes(Of(look.value.get()), attributes & ~FILE_ATTRIBUTE_READONLY);
            cleared != Error::None) {
            return Refused<DWORD>(cleared);
        }
    }
    return {attributes};
}

void RestoreReadOnly(const std::wstring& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) {
        return;
    }
    if (const Answer<Handle> again = Open(kOpen, path, FILE_WRITE_ATTRIBUTES, kShareAll,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT)) {
        [[maybe_unused]] const Error restored = SetAttributes(Of(again.value.get()), attributes);
    }
}

// Calls `visit` for each entry that the search `pattern` yields, but "." and "..".
void ForEachFound(const std::wstring& pattern,
                  const std::function<void(const WIN32_FIND_DATAW&)>& visit) {
    WIN32_FIND_DATAW data;
    HANDLE search = INVALID_HANDLE_VALUE;
    if (Made(kFindFirst, [&](auto) {
            search = ::FindFirstFileW(LongPath(pattern).c_str(), &data);
            return search != INVALID_HANDLE_VALUE;
        }) != Error::None) {
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") {
            visit(data);
        }
    } while (Sys(kFindNext, ::FindNextFileW, search, &data) == Error::None);
    ::FindClose(search);
}

// ---- The lock's ways ----------------------------------------------------------------------------

enum Way { kDeletedOnClose = 0, kRemovedAtRelease = 1 };

// Access to the lock file's name is refused. A lock file that its holder let go of while another
// program still has it open is on its way out until it is gone: that is waited for. Windows refuses
// a look at it too; Wine shows it as a file, which may as well be one this user may not open, and
// is waited for just the same. A directory or a read-only file there is no lock another run holds,
// and nothing there (once tried again) means this user may not make files here: either ends the
// run at once.
LockTry RefusedLockFile(const std::wstring& path, bool* gone) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    const Error looked = Made(kAttributes, [&](auto) {
        attributes = ::GetFileAttributesW(LongPath(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES;
    });
    *gone = looked == Error::NotFound;
    const bool noLock = attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    return looked == Error::Denied || (looked == Error::None && !noLock) ? LockTry::Held
                                                                         : LockTry::Failed;
}

}  // namespace

// ---- Owned handles ------------------------------------------------------------------------------

Native NativeTraits::Invalid() { return reinterpret_cast<Native>(INVALID_HANDLE_VALUE); }
bool NativeTraits::IsValid(Native handle) { return handle != Invalid() && handle != 0; }

void NativeTraits::Free(Native handle) {
    [[maybe_unused]] const SystemCallVerdict verdict = AskSeam("CloseHandle");
    ::CloseHandle(Of(handle));
}

// ---- Looks --------------------------------------------------------------------------------------

Answer<NameKind> KindAt(const Place& place, bool follow) {
    const std::wstring path = place.Path();
    if (follow) {
        const Answer<Handle> named = Open(kOpenFollowing, path, FILE_READ_ATTRIBUTES, kShareAll,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        return named ? KindOfHandle(Of(named.value.get())) : Refused<NameKind>(named.error);
    }
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    const Error looked = Made(kAttributes, [&](auto) {
        attributes = ::GetFileAttributesW(LongPath(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES;
    });
    if (looked != Error::None || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return {KindOf(attributes, 0), looked};
    }
    // A reparse point: whether it stands for another name.
    const Answer<Handle> itself =
        Open(kOpen, path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kTheNameItself);
    return itself ? KindOfHandle(Of(itself.value.get())) : Refused<NameKind>(itself.error);
}

Answer<FileIdentity> IdentityAt(const Place& place) {
    // Attribute access only, which no holder's sharing refuses.
    const Answer<Handle> itself =
        Open(kOpen, place.Path(), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kTheNameItself);
    const Answer<BY_HANDLE_FILE_INFORMATION> information =
        itself ? InformationOf(Of(itself.value.get()))
               : Refused<BY_HANDLE_FILE_INFORMATION>(itself.error);
    return {IdentityOf(information.value), information.error};
}

Answer<Look> LookAtOpen(Native file) {
    // A named pipe or a device opens without waiting, and is no disk file.
    DWORD type = FILE_TYPE_UNKNOWN;
    const Error typed = Made(kType, [&](auto) {
        type = ::GetFileType(Of(file));
        return type != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
    });
    if (typed != Error::None || type != FILE_TYPE_DISK) {
        return typed != Error::None ? Refused<Look>(typed) : Answer<Look>{};
    }
    const Answer<BY_HANDLE_FILE_INFORMATION> information = InformationOf(Of(file));
    if (!information) {
        return Refused<Look>(information.error);
    }
    const DWORD attributes = information.value.dwFileAttributes;
    const Answer<NameKind> kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                                      ? KindOfHandle(Of(file))
                                      : Answer<NameKind>{KindOf(attributes, 0)};
    const std::uint64_t size =
        (std::uint64_t(information.value.nFileSizeHigh) << 32) | information.value.nFileSizeLow;
    return {{kind.value, IdentityOf(information.value), size, attributes}, kind.error};
}

// ---- Directories --------------------------------------------------------------------------------

Answer<Handle> OpenDirectory(const std::wstring& path) {
    // Without delete sharing: it cannot be renamed or removed while the run changes it by path.
    return OpenWhileHeld(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
}

Error FlushDirectoryAt(const std::wstring& path, Native) {
    // A directory's handle with write access flushes what has changed in it; on NTFS that commits
    // the log up to the renames and removals made so far.
    const Answer<Handle> directory = Open(kOpen, path, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!directory) {
        return directory.error;
    }
    const Error flushed = Sys(kFlushDirectory, ::FlushFileBuffers, Of(directory.value.get()));
    if (flushed == Error::None) {
        ReportOperation("flushdir", path);
    }
    return flushed;
}

void ForEachEntry(const Place& directory, const std::wstring& prefix,
                  const std::function<void(const Listed&)>& visit) {
    ForEachFound(directory.Path() + L'\\' + prefix + L'*', [&](const WIN32_FIND_DATAW& data) {
        // The wildcard also takes in short 8.3 aliases and names that differ in letter case.
        const std::wstring name = data.cFileName;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            return;
        }
        // For a reparse point, the find data carries its tag.
        const FILETIME& created = data.ftCreationTime;
        visit({NativeTraits::Invalid(), name,
               (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime,
               KindOf(data.dwFileAttributes, data.dwReserved0),
               (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0});
    });
}

// ---- The lock -----------------------------------------------------------------------------------

// The lock is a file in the directory, opened without sharing and deleted when its handle is
// closed: only one run at a time can hold it open, whatever path, drive letter or network share
// led there (a network server enforces the sharing for every machine), the system closes it when
// the process ends in any way, and it goes with its handle. Only a user who may create files in
// the directory can make it; outside a run it exists only when a power cut left it, and then the
// next run opens it and clears it. A named mutex would leave nothing at all, but any user of the
// machine could create it first, and it keeps apart only the runs of one machine.
static LockTry TakeLockFile(LockHold& hold, bool mayTryAgain) {
    const std::wstring path = hold.path + L'\\' + kLockFileName;
    const bool deletedOnClose = hold.way == kDeletedOnClose;
    // A link at the name is opened as itself: what it names is never locked, nor deleted on close.
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT |
                        (deletedOnClose ? FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL);
    Answer<Handle> file = Open(deletedOnClose ? kOpenDeletedOnClose : kOpenAlways, path,
                               GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_ALWAYS, flags);
    if (file.error == Error::Unsupported && deletedOnClose) {
        hold.way = kRemovedAtRelease;  // removed through its handle before it is let go
        return TakeLockFile(hold, mayTryAgain);
    }
    if (file.error == Error::Held) {
        return LockTry::Held;
    }
    // Where the file went between the refusal and the look, the open is tried once more.
    if (file.error == Error::Denied) {
        bool gone = false;
        const LockTry refused = RefusedLockFile(path, &gone);
        return gone && mayTryAgain ? TakeLockFile(hold, false) : refused;
    }
    const Answer<BY_HANDLE_FILE_INFORMATION> information =
        file ? InformationOf(Of(file.value.get()))
             : Refused<BY_HANDLE_FILE_INFORMATION>(file.error);
    // A link is no lock file: the run fails at once, and the link goes with the handle where the
    // lock file is deleted as it is closed.
    if (!information || (information.value.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return LockTry::Failed;
    }
    hold.lockFile = std::move(file.value);
    hold.lockFileIdentity = IdentityOf(information.value);
    return LockTry::Taken;
}

LockTry TryLock(LockHold& hold) { return TakeLockFile(hold, true); }

void ReleaseLock(LockHold& hold) {
    if (hold.lockFile.valid() && hold.way == kRemovedAtRelease) {
        // Through its own handle: the very file this run locked. Should this fail, the file stays,
        // and the next run clears it.
        [[maybe_unused]] const Error removed =
            DeleteThrough(Of(hold.lockFile.get()), FILE_ATTRIBUTE_NORMAL, false);
    }
    hold.lockFile.reset();
}

// ---- Names --------------------------------------------------------------------------------------

Error RemoveName(const Place& place, bool patient) {
    // Another program that has it open without delete sharing makes the open for deletion fail.
    const std::wstring path = place.Path();
    const DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    const Answer<Handle> file =
        patient ? OpenWhileHeld(path, access, kShareAll, kTheNameItself)
                : Open(kOpen, path, access, kShareAll, OPEN_EXISTING, kTheNameItself);
    const Answer<BY_HANDLE_FILE_INFORMATION> information =
        file ? InformationOf(Of(file.value.get()))
             : Refused<BY_HANDLE_FILE_INFORMATION>(file.error);
    if (!information || (information.value.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return information ? Error::Failed : information.error;  // a directory never goes
    }
    const Error removed =
        DeleteThrough(Of(file.value.get()), information.value.dwFileAttributes, patient);
    if (removed == Error::None) {
        ReportOperation("unlink", path);
    }
    return removed;
}

Error RenameNoReplace(const Place& from, const Place& to) {
    // Through a handle that shares everything: a loaded module, or one a reader holds, can still
    // be renamed.
    const Answer<Handle> file =
        OpenWhileHeld(from.Path(), DELETE | SYNCHRONIZE, kShareAll, kTheNameItself);
    return file ? RenameThroughWhileHeld(Of(file.value.get()), from, to)
                : (file.error == Error::NotFound ? Error::NotFound : Error::Failed);
}

// ---- Files to be moved --------------------------------------------------------------------------

Answer<Examined> ExamineName(const Place& place) {
    // A look first: attribute access only, which no holder's sharing refuses, at the name itself
    // rather than what a reparse point stands for, and directories too.
    const std::wstring path = place.Path();
    const Answer<Handle> look =
        Open(kOpen, path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kTheNameItself);
    const Answer<Look> named = look ? LookAtOpen(look.value.get()) : Refused<Look>(look.error);
    if (!named) {
        return Refused<Examined>(named.error);
    }
    Answer<Examined> examined;
    examined.value.named = examined.value.target = named.value;
    if (named.value.kind != NameKind::Link) {
        return examined;
    }
    // The link itself, to be removed, and a look at what it names.
    Answer<Handle> link = OpenWhileHeld(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                        kShareAll, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!link) {
        return Refused<Examined>(Error::Failed);
    }
    const Answer<Handle> linked = Open(kOpenFollowing, path, FILE_READ_ATTRIBUTES, kShareAll,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    const Answer<Look> target =
        linked ? LookAtOpen(linked.value.get()) : Refused<Look>(linked.error);
    if (!target) {
        return Refused<Examined>(target.error);
    }
    examined.value.name = std::move(link.value);
    examined.value.target = target.value;
    return examined;
}

Answer<Handle> OpenForReading(const Place& place, const Examined& examined) {
    // Nobody may write, rename or remove it meanwhile. Opened normally, so that a file whose bytes
    // a filter supplies (a cloud placeholder, a compressed file) is read as its bytes.
    const bool link = examined.named.kind == NameKind::Link;
    return OpenWhileHeld(place.Path(),
                         link ? GENERIC_READ : GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
}

Error NameOpenFile(const Place& place, Native data, const Place& to, bool* oldNameStays) {
    // Through the handle: the very file that was opened; its old name goes with the rename.
    *oldNameStays = false;
    return RenameThroughWhileHeld(Of(data), place, to);
}

Error RemoveOpenedName(const Place& place, Examined& examined, Native data) {
    const bool link = examined.named.kind == NameKind::Link;
    const Error removed =
        DeleteThrough(Of(link ? examined.name.get() : data),
                      link ? examined.named.access : examined.target.access, true);
    if (removed == Error::None) {
        ReportOperation("unlink", place.Path());
    }
    return removed;
}

// ---- Temporary files ----------------------------------------------------------------------------

Answer<Handle> CreateNew(const Place& place) {
    // Shared with nobody: no other program reads half a module. DELETE lets this handle name it
    // and remove it. CREATE_NEW never opens what someone else made.
    Answer<Handle> created = Open(kCreateNew, place.Path(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (created) {
        ReportOperation("create", place.Path());
    }
    return created;
}

Answer<std::size_t> Read(Native file, char* buffer, std::size_t count) {
    // Another program's lock on a range of the file refuses the read until it lets go.
    DWORD got = 0;
    const Error read = WhileHeld([&] {
        return Made(kRead, [&](const SystemCallVerdict& verdict) {
            if (verdict.shortCount) {
                got = 0;  // what ReadFile reports at the end of a file
                return TRUE;
            }
            return ::ReadFile(Of(file), buffer, static_cast<DWORD>(count), &got, nullptr);
        });
    });
    return {got, read};
}

Answer<std::size_t> Write(Native file, const char* buffer, std::size_t count) {
    DWORD written = 0;
    const Error wrote = Made(kWrite, [&](const SystemCallVerdict& verdict) {
        return ::WriteFile(Of(file), buffer,
                           static_cast<DWORD>(verdict.shortCount ? count / 2 : count), &written,
                           nullptr);
    });
    return {written, wrote};
}

Answer<std::size_t> CopyRange(Native, Native, std::size_t) {
    return Refused<std::size_t>(Error::Unsupported);  // Windows copies through the buffer
}

// Its read-only attribute, and no other; the handle keeps the write access it was opened with.
Error TakeAccess(Native file, const Look& source) {
    return (source.access & FILE_ATTRIBUTE_READONLY)
               ? SetAttributes(Of(file), FILE_ATTRIBUTE_READONLY)
               : Error::None;
}

Error FlushFile(Native file) { return Sys(kFlush, ::FlushFileBuffers, Of(file)); }

Error RenameOpen(Native file, const Place& from, const Place& to) {
    return RenameThroughWhileHeld(Of(file), from, to);
}

Error ReplaceOpen(Native file, const Place& from, const Place& to,
                  const std::function<void()>& letGo, const std::function<Error()>& stillThere) {
    const std::wstring target = to.Path();
    Patience patience;
    for (;;) {
        const Answer<DWORD> attributes = ClearReadOnly(target);
        if (!attributes) {
            return attributes.error == Error::NotFound ? Error::NotFound : Error::Failed;
        }
        // A file that is open, even by this run, is not replaced: the run's own handle goes.
        letGo();
        const Error replaced = RenameThrough(Of(file), target, true);
        if (replaced == Error::None) {
            ReportOperation("rename-replacing", from.Path(), target);
            return Error::None;
        }
        RestoreReadOnly(target, attributes.value);
        if (replaced == Error::Held && OpenBySomeoneSharingDeletion(target)) {
            return Error::InUse;
        }
        // A later look, after a hold, is while the holder has the file open.
        if (!patience.WaitAfter(replaced)) {
            return replaced;
        }
        if (const Error still = stillThere(); still != Error::None) {
            return still;
        }
    }
}

Error RemoveOpen(Native file, const Place& place, const Look& access) {
    const Error removed = DeleteThrough(Of(file), access.access & FILE_ATTRIBUTE_READONLY, true);
    if (removed == Error::None) {
        ReportOperation("unlink", place.Path());
    }
    return removed;
}

}  // namespace platform
