// How Linux does each file step of the platform layer: its system calls through the test seam with
// what their failures mean, the ways it takes where a file system cannot do a step, the lock on a
// directory and the lock file where there is none, and the removal of a temporary on an end signal.
// Names in a locked directory are acted on relative to its descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <locale>
#include <optional>
#include <utility>

#include "platform/Backend.h"
#include "platform/EndSignalsPosix.h"

namespace platform {
namespace {

// ---- The system calls ---------------------------------------------------------------------------
//
// Each by the name the test seam knows it by, with what its failures mean (from its manual page).
// The answers that say a file system cannot do the thing: renameat2 refuses a flag the file system
// lacks (exFAT, FUSE) with EINVAL, a kernel without it says ENOSYS, a network file system
// EOPNOTSUPP; link says EPERM where there are no hard links (FAT, exFAT) or where the kernel will
// not link a file of another owner (protected_hardlinks), EOPNOTSUPP on a network file system;
// fchmod where there are no modes ENOSYS (FAT through FUSE), EPERM or EOPNOTSUPP; fsync of a
// directory EINVAL, or EBADF from those that refuse a descriptor opened for reading (as
// PostgreSQL's fsync_fname reads them); copy_file_range where the kernel cannot copy between the
// two; flock of a directory EINVAL or EOPNOTSUPP, or EBADF from those that lock a file exclusively
// only where it is open for writing (network file systems that make it a byte-range lock).
using E = Error;
constexpr Error kCannot = Error::Unsupported;
const Meanings kUsual = {{ENOENT, E::NotFound}, {ENOTDIR, E::NotFound}, {EINTR, E::Interrupted}};
const SystemCall kOpen{"open", {{EACCES, E::Denied}}};
const SystemCall kOpenAt{"openat", {}};
const SystemCall kCreateNew{"openat(O_CREAT|O_EXCL)", {{EEXIST, E::Exists}}};
const SystemCall kFstat{"fstat", {}};
const SystemCall kFstatat{"fstatat", {}};
const SystemCall kFstatatFollowing{"fstatat", {{ELOOP, E::NotFound}}};  // a circle names nothing
const SystemCall kStatx{"statx", {}};
const SystemCall kRead{"read", {}};
const SystemCall kWrite{"write", {}};
const SystemCall kCopyFileRange{
    "copy_file_range",
    {{EXDEV, kCannot}, {EINVAL, kCannot}, {ENOSYS, kCannot}, {EOPNOTSUPP, kCannot}}};
const SystemCall kFsync{"fsync", {}};
const SystemCall kFsyncDirectory{"fsync(directory)", {{EINVAL, kCannot}, {EBADF, kCannot}}};
const SystemCall kFchmod{"fchmod", {{ENOSYS, kCannot}, {EPERM, kCannot}, {EOPNOTSUPP, kCannot}}};
// Named by its flag: only a rename with a flag can meet a file system without it.
const SystemCall kRenameNoReplace{"renameat2(RENAME_NOREPLACE)",
                                  {{EEXIST, E::Exists},
                                   {ENOTEMPTY, E::Exists},
                                   {EXDEV, E::CrossDevice},
                                   {EINVAL, kCannot},
                                   {ENOSYS, kCannot},
                                   {EOPNOTSUPP, kCannot}}};
const SystemCall kRename{"renameat2", {{EXDEV, E::CrossDevice}}};
const SystemCall kLink{
    "linkat",
    {{EEXIST, E::Exists}, {EXDEV, E::CrossDevice}, {EPERM, kCannot}, {EOPNOTSUPP, kCannot}}};
const SystemCall kUnlink{"unlinkat", {}};
// Another run holding it answers EWOULDBLOCK; a signal may come first.
const SystemCall kFlockDirectory{"flock(directory)",
                                 {{EWOULDBLOCK, E::Held},
                                  {EINTR, E::Held},
                                  {EINVAL, kCannot},
                                  {EOPNOTSUPP, kCannot},
                                  {EBADF, kCannot}}};
const SystemCall kFlock{"flock", {{EWOULDBLOCK, E::Held}, {EINTR, E::Held}}};
const SystemCall kFdopendir{"fdopendir", {}};
const SystemCall kReaddir{"readdir", {}};

// Makes `call` through the test seam and reads its answer right there: what it returned, or what
// its failure means. `make` is given the seam's verdict, which may shorten a count.
template <typename Make>
Answer<long> Counted(const SystemCall& call, Make make) {
    const SystemCallVerdict verdict = AskSeam(call.name);
    if (verdict.error != 0) {
        return {-1, MeaningOf(call, verdict.error, kUsual)};
    }
    const long value = static_cast<long>(make(verdict));
    return {value, value < 0 ? MeaningOf(call, errno, kUsual) : Error::None};
}

template <typename Function, typename... Arguments>
Answer<long> Sys(const SystemCall& call, Function function, Arguments... arguments) {
    return Counted(call, [&](const SystemCallVerdict&) { return function(arguments...); });
}

// ---- Names, descriptors and times ---------------------------------------------------------------

int At(const Place& place) { return place.directory >= 0 ? int(place.directory) : AT_FDCWD; }
int Fd(Native native) { return static_cast<int>(native); }
std::string Bytes(const Place& place) { return Utf8FromWide(place.name); }
// The open file itself, by a path that names the descriptor rather than any name it has.
std::string ThroughDescriptor(Native fd) { return "/proc/self/fd/" + std::to_string(fd); }

Answer<Handle> Owned(const Answer<long>& fd) {
    return fd ? Answer<Handle>{Handle(fd.value)} : Refused<Handle>(fd.error);
}

// FILETIME counts from 1601, 11644473600 seconds before the Unix epoch, in 100 ns.
std::uint64_t FileTimeOf(std::int64_t seconds, std::uint32_t nanoseconds) {
    const std::int64_t since1601 = seconds + 11644473600LL;
    return since1601 < 0 ? 0 : std::uint64_t(since1601) * 10000000ULL + nanoseconds / 100;
}

Look LookOf(mode_t mode, const struct stat& status) {
    const NameKind kind = S_ISREG(mode)   ? NameKind::File
                          : S_ISDIR(mode) ? NameKind::Directory
                          : S_ISLNK(mode) ? NameKind::Link
                                          : NameKind::Other;
    return {kind,
            {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)},
            std::uint64_t(status.st_size),
            mode};
}

Answer<Look> StatAt(const Place& place, bool follow) {
    struct stat status {};
    const std::string name = Bytes(place);
    const Answer<long> looked = Sys(follow ? kFstatatFollowing : kFstatat, ::fstatat, At(place),
                                    name.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    return looked ? Answer<Look>{LookOf(status.st_mode, status)} : Refused<Look>(looked.error);
}

Answer<Handle> OpenAt(const Place& place, int flags, mode_t mode = 0) {
    const std::string name = Bytes(place);
    return Owned(
        Sys(flags & O_EXCL ? kCreateNew : kOpenAt, ::openat, At(place), name.c_str(), flags, mode));
}

Error Unlink(const Place& place) {
    const std::string name = Bytes(place);
    const Answer<long> removed = Sys(kUnlink, ::unlinkat, At(place), name.c_str(), 0);
    if (removed && OperationsReported()) {  // a sweep removes thousands
        ReportOperation("unlink", place.Path());
    }
    return removed.error;
}

Error Rename(const SystemCall& call, const Place& from, const Place& to, unsigned flags) {
    const std::string source = Bytes(from), target = Bytes(to);
    const Answer<long> renamed =
        Sys(call, ::renameat2, At(from), source.c_str(), At(to), target.c_str(), flags);
    if (renamed) {
        ReportOperation(flags == 0 ? "rename-replacing" : "rename", from.Path(), to.Path());
    }
    return renamed.error;
}

// ---- Renames that never replace -----------------------------------------------------------------

// Neither rename flags nor hard links (exFAT, FAT through FUSE): the new name is looked at, then
// the rename is made. Only another program that takes `to` in the moment between could have its
// file replaced; runs of this one are kept out by the directory's lock.
Error RenameAfterLook(const Place& from, const Place& to) {
    const Answer<Look> there = StatAt(to, false);
    if (there || there.error != Error::NotFound) {
        return there ? Error::Exists : Error::Failed;
    }
    return Rename(kRename, from, to, 0);
}

// The second name `to` goes again: Failed, as nothing changed; BothNames where that fails too.
// Its removal is flushed as far as it can be, whether or not the link's own flush succeeded: one
// that failed may still have written the link. Should that fail too, a power cut leaves the one
// state or the other, both of which a later run gets out of, and the caller is told of the one it
// sees now.
Error TakeBackLink(const Place& to) {
    if (Unlink(to) != Error::None) {
        return Error::BothNames;
    }
    [[maybe_unused]] const Error flushed = FlushDirectoryAt(to.directoryPath, to.directory);
    return Error::Failed;
}

// Where the file system has no RENAME_NOREPLACE: a hard link refuses an existing `to` as well,
// and the old name then goes. The new name is made durable first, so that a power cut between
// the two leaves both names, never neither.
Error RenameByLink(const Place& from, const Place& to) {
    const std::string source = Bytes(from), target = Bytes(to);
    const Answer<long> linked =
        Sys(kLink, ::linkat, At(from), source.c_str(), At(to), target.c_str(), 0);
    if (!linked) {
        return linked.error == Error::Unsupported ? RenameAfterLook(from, to) : linked.error;
    }
    ReportOperation("link", from.Path(), to.Path());
    if (!FlushedAsFarAsItCan(FlushDirectoryAt(to.directoryPath, to.directory)) ||
        Unlink(from) != Error::None) {
        return TakeBackLink(to);
    }
    return Error::None;
}

// ---- Listing a directory ------------------------------------------------------------------------

// The name as wide text, or nothing when it is not UTF-8: such a name cannot be named again after
// the round trip, and is left alone rather than another name acted on. A sweep meets thousands of
// names, a log file's ASCII unless its user's name is not: ASCII, UTF-8 as it stands, is widened
// by the C++ library one for one, and any other name is decoded once.
std::optional<std::wstring> WideNameOf(const char* name) {
    const std::size_t length = std::strlen(name);
    if (std::all_of(name, name + length, [](unsigned char c) { return c < 0x80; })) {
        static const auto& ascii = std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
        std::wstring wide(length, L'\0');
        ascii.widen(name, name + length, wide.data());
        return wide;
    }
    const QString text = QString::fromUtf8(name, static_cast<int>(length));
    if (text.toUtf8() != QByteArray::fromRawData(name, static_cast<int>(length))) {
        return std::nullopt;
    }
    return text.toStdWString();
}

// Calls `visit` with the open directory and each entry's name that begins with `prefix`, in bytes
// and as wide text, as the system lists them. The listing takes `fd` over; an error part-way ends
// it as its end would.
void WalkDirectory(Handle fd, const std::string& prefix,
                   const std::function<void(int, const char*, std::wstring)>& visit) {
    DIR* listing = nullptr;
    const auto open = [&](const SystemCallVerdict&) {
        listing = ::fdopendir(Fd(fd.get()));
        return listing != nullptr ? 0 : -1;
    };
    if (!fd.valid() || !Counted(kFdopendir, open)) {
        return;
    }
    fd.release();
    const struct dirent* found = nullptr;
    const auto next = [&](const SystemCallVerdict&) {
        found = ::readdir(listing);
        return found != nullptr ? 0 : -1;
    };
    while (Counted(kReaddir, next)) {
        const char* const name = found->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || std::strcmp(name, ".") == 0 ||
            std::strcmp(name, "..") == 0) {
            continue;
        }
        if (std::optional<std::wstring> wide = WideNameOf(name)) {
            visit(::dirfd(listing), name, std::move(*wide));
        }
    }
    ::closedir(listing);
}

// ---- The lock's ways ----------------------------------------------------------------------------

enum Way { kTheDirectoryItself = 0, kALockFile = 1 };

Place LockFileIn(const LockHold& hold) { return {hold.directory.get(), hold.path, kLockFileName}; }

// The lock file: made if it is not there, locked, and then still to be the file under its name,
// which a run that let go of it just before has removed otherwise. Anything at the name that it
// cannot open so (a directory, a link, another user's file) ends the run at once.
LockTry TryLockFile(LockHold& hold) {
    const Place place = LockFileIn(hold);
    // For writing: the file systems that keep no lock on a directory include those that lock a
    // file exclusively only where it is open for writing.
    Answer<Handle> file = OpenAt(place, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    const Answer<long> locked =
        file ? Sys(kFlock, ::flock, Fd(file.value.get()), LOCK_EX | LOCK_NB) : Answer<long>{};
    if (!file || !locked) {
        return locked.error == Error::Held ? LockTry::Held : LockTry::Failed;
    }
    const Answer<Look> mine = LookAtOpen(file.value.get());
    const Error still = mine ? StillStandsFor(place, mine.value.identity) : Error::Failed;
    if (still != Error::None) {
        // Removed by the run that held it, or another there now: the next try makes a new one.
        return still == Error::Failed ? LockTry::Failed : LockTry::Held;
    }
    hold.lockFile = std::move(file.value);
    hold.lockFileIdentity = mine.value.identity;
    return LockTry::Taken;
}

}  // namespace

std::uint64_t CurrentFileTime() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeOf(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

Native NativeTraits::Invalid() { return -1; }
bool NativeTraits::IsValid(Native fd) { return fd >= 0; }

void NativeTraits::Free(Native fd) {
    // Linux releases the descriptor whatever close reports: whatever the seam says of it too.
    [[maybe_unused]] const SystemCallVerdict verdict = AskSeam("close");
    ::close(Fd(fd));
}

// ---- Looks and directories ----------------------------------------------------------------------

Answer<NameKind> KindAt(const Place& place, bool follow) {
    const Answer<Look> looked = StatAt(place, follow);
    return {looked.value.kind, looked.error};
}

Answer<FileIdentity> IdentityAt(const Place& place) {
    const Answer<Look> looked = StatAt(place, false);
    return {looked.value.identity, looked.error};
}

Answer<Look> LookAtOpen(Native file) {
    struct stat status {};
    const Answer<long> looked = Sys(kFstat, ::fstat, Fd(file), &status);
    return looked ? Answer<Look>{LookOf(status.st_mode, status)} : Refused<Look>(looked.error);
}

Answer<Handle> OpenDirectory(const std::wstring& path) {
    const std::string bytes = Utf8FromWide(path);
    return Owned(Sys(kOpen, ::open, bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Error FlushDirectoryAt(const std::wstring& path, Native open) {
    Answer<Handle> opened;
    if (!NativeTraits::IsValid(open)) {
        if (!(opened = OpenDirectory(path))) {
            return opened.error;
        }
        open = opened.value.get();
    }
    // fsync on the directory makes the renames and removals inside it durable.
    const Answer<long> synced = Sys(kFsyncDirectory, ::fsync, Fd(open));
    if (synced) {
        ReportOperation("flushdir", path);
    }
    return synced.error;
}

void ForEachEntry(const Place& directory, const std::wstring& prefix,
                  const std::function<void(const Listed&)>& visit) {
    const auto visitEntry = [&](int listed, const char* name, std::wstring wide) {
        struct statx status {};
        if (!Sys(kStatx, ::statx, listed, name, AT_SYMLINK_NOFOLLOW,
                 STATX_TYPE | STATX_MODE | STATX_BTIME, &status)) {
            return;  // vanished since it was listed, or cannot be looked at: left alone
        }
        // Where the file system keeps no birth time, the last status change stands in: never
        // earlier than the birth, so a file is at worst kept longer, never deleted early.
        const struct statx_timestamp& stamp =
            (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_ctime;
        // Linux would unlink a file without write permission; a link's own mode allows writing.
        visit({listed, std::move(wide), FileTimeOf(stamp.tv_sec, stamp.tv_nsec),
               LookOf(status.stx_mode, {}).kind, (status.stx_mode & S_IWUSR) == 0});
    };
    WalkDirectory(OpenAt(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC).value, Utf8FromWide(prefix),
                  visitEntry);
}

// ---- The lock -----------------------------------------------------------------------------------

// The lock is flock on the directory's own descriptor: it is the directory's, whatever path, link
// or bind mount led to it, the kernel lets go of it when the process ends in any way, and it leaves
// nothing in the directory. flock asks for no access to the directory beyond reading it, so a user
// who may read the directory but not change it can also hold the lock (which keeps runs out; they
// then change nothing, and say so); nothing the kernel keeps for a directory is limited to those
// who may change it.
LockTry TryLock(LockHold& hold) {
    if (hold.way == kTheDirectoryItself) {
        const Answer<long> locked =
            Sys(kFlockDirectory, ::flock, Fd(hold.directory.get()), LOCK_EX | LOCK_NB);
        if (locked.error != Error::Unsupported) {
            return locked ? LockTry::Taken
                          : (locked.error == Error::Held ? LockTry::Held : LockTry::Failed);
        }
        // A lock file is no concern of a run that locks the directory itself: one stands only
        // where a directory cannot be locked, and there every run takes the lock file's way.
        hold.way = kALockFile;
    }
    return TryLockFile(hold);
}

void ReleaseLock(LockHold& hold) {
    // The lock file goes while it is still held, so that a run that opens it meanwhile finds a
    // file without a name once it has the lock, and tries again; and only while it is still the
    // file this run locked.
    const Place place = LockFileIn(hold);
    if (hold.lockFile.valid() && StillStandsFor(place, hold.lockFileIdentity) == Error::None) {
        [[maybe_unused]] const Error removed = Unlink(place);
    }
    hold.lockFile.reset();
}

// ---- Names and files ----------------------------------------------------------------------------

// unlink removes a file whatever its mode, as long as the directory may be written; it refuses a
// directory. POSIX has no holds to wait out.
Error RemoveName(const Place& place, bool) { return Unlink(place); }

Error RenameNoReplace(const Place& from, const Place& to) {
    const Error renamed = Rename(kRenameNoReplace, from, to, RENAME_NOREPLACE);
    return renamed == Error::Unsupported ? RenameByLink(from, to) : renamed;
}

Answer<Examined> ExamineName(const Place& place) {
    // O_PATH with O_NOFOLLOW opens the name itself, a symbolic link included, and no data: a named
    // pipe or a device is never opened for real. It is held, so that its identity stays its own.
    Answer<Examined> examined;
    Answer<Handle> name = OpenAt(place, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const Answer<Look> named = name ? LookAtOpen(name.value.get()) : Refused<Look>(name.error);
    if (!named) {
        return Refused<Examined>(named.error);
    }
    examined.value.name = std::move(name.value);
    examined.value.named = examined.value.target = named.value;
    if (named.value.kind == NameKind::Link) {
        Answer<Handle> linked = OpenAt(place, O_PATH | O_CLOEXEC);  // what it names, no data
        const Answer<Look> target =
            linked ? LookAtOpen(linked.value.get()) : Refused<Look>(linked.error);
        if (!target) {
            return Refused<Examined>(target.error);
        }
        examined.value.linked = std::move(linked.value);
        examined.value.target = target.value;
    }
    return examined;
}

Answer<Handle> OpenForReading(const Place&, const Examined& examined) {
    // That very file, through its descriptor, whatever the name stands for by now.
    const std::string path =
        ThroughDescriptor(examined.linked.valid() ? examined.linked.get() : examined.name.get());
    return Owned(Sys(kOpen, ::open, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

Error NameOpenFile(const Place& place, Native data, const Place& to, bool* oldNameStays) {
    // A second name for the open file itself, through its descriptor: whatever has taken the name
    // it was opened by since, no other file can arrive.
    *oldNameStays = true;
    const std::string source = ThroughDescriptor(data), target = Bytes(to);
    const Answer<long> linked =
        Sys(kLink, ::linkat, AT_FDCWD, source.c_str(), At(to), target.c_str(), AT_SYMLINK_FOLLOW);
    if (linked) {
        ReportOperation("link", place.Path(), to.Path());
    }
    return linked.error;
}

// By name, as POSIX removes, once the caller has found it still this file's.
Error RemoveOpenedName(const Place& place, Examined&, Native) { return Unlink(place); }

Answer<Handle> CreateNew(const Place& place) {
    // Named for removal at once, so that no signal can leave it behind; and only once it is ours,
    // so that the handler never removes what another made under that name. Private while it is
    // written; O_EXCL never opens what someone else made.
    InstallEndSignalHandler();
    const EndSignalsHeld held;
    Answer<Handle> created = OpenAt(place, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created) {
        RemoveOnEnd(At(place), Bytes(place));
        ReportOperation("create", place.Path());
    }
    return created;
}

Answer<std::size_t> Read(Native file, char* buffer, std::size_t count) {
    const Answer<long> got = Counted(kRead, [&](const SystemCallVerdict& verdict) {
        return verdict.shortCount ? 0 : ::read(Fd(file), buffer, count);
    });
    return {std::size_t(std::max(got.value, 0L)), got.error};
}

Answer<std::size_t> Write(Native file, const char* buffer, std::size_t count) {
    const Answer<long> put = Counted(kWrite, [&](const SystemCallVerdict& verdict) {
        return ::write(Fd(file), buffer,
                       verdict.shortCount ? std::max<std::size_t>(1, count / 2) : count);
    });
    return {std::size_t(std::max(put.value, 0L)), put.error};
}

Answer<std::size_t> CopyRange(Native from, Native to, std::size_t count) {
    const Answer<long> copied = Counted(kCopyFileRange, [&](const SystemCallVerdict& verdict) {
        const std::size_t asked = verdict.shortCount ? std::max<std::size_t>(1, count / 2) : count;
        return verdict.noCount ? 0
                               : ::copy_file_range(Fd(from), nullptr, Fd(to), nullptr, asked, 0);
    });
    return {std::size_t(std::max(copied.value, 0L)), copied.error};
}

Error TakeAccess(Native file, const Look& source) {
    // Written through this descriptor, opened while the mode allowed it, even once read-only.
    return Sys(kFchmod, ::fchmod, Fd(file), source.access & 07777).error;
}

Error FlushFile(Native file) { return Sys(kFsync, ::fsync, Fd(file)).error; }

Error RenameOpen(Native, const Place& from, const Place& to) {
    // The new name and what an end signal removes change together: a renamed file stays.
    const EndSignalsHeld held;
    const Error renamed = RenameNoReplace(from, to);
    if (renamed == Error::None || renamed == Error::BothNames) {
        RemoveNothingOnEnd();
    }
    return renamed;
}

Error ReplaceOpen(Native, const Place& from, const Place& to, const std::function<void()>&,
                  const std::function<Error()>&) {
    // The file it stood for is still held open while it is replaced, so its number is its own.
    const EndSignalsHeld held;
    const Error renamed = Rename(kRename, from, to, 0);
    if (renamed == Error::None) {
        RemoveNothingOnEnd();
    }
    return renamed;
}

Error RemoveOpen(Native, const Place& place, const Look&) {
    const EndSignalsHeld held;
    const Error removed = Unlink(place);
    RemoveNothingOnEnd();
    return removed;
}

}  // namespace platform
