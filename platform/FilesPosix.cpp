// How Linux does each file step of the platform layer: its system calls, each through the test seam
// with what its failures mean, the ways it takes where a file system cannot do a step, the lock on
// a directory and the lock file where there is none, and the removal of a temporary on an end
// signal. Names in a locked directory are acted on relative to its descriptor.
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
#include <initializer_list>
#include <locale>
#include <optional>
#include <utility>

#include "platform/Backend.h"
#include "platform/EndSignalsPosix.h"

namespace platform {
namespace {

// ---- The system calls ---------------------------------------------------------------------------
//
// Each by the name the test seam knows it by, with what its failures mean besides Failed (from
// each call's manual page). The answers that say a file system cannot do the thing:
// - renameat2 refuses a flag the file system does not have (exFAT, FUSE file systems) with EINVAL;
//   a kernel without it says ENOSYS, some network file systems EOPNOTSUPP;
// - link says EPERM where the file system has no hard links (FAT, exFAT) and where the kernel
//   refuses a link to a file the caller does not own (protected_hardlinks), EOPNOTSUPP where a
//   network file system has none: either way no second name can be made;
// - fchmod where a file system keeps no modes: ENOSYS (FAT through FUSE), EPERM or EOPNOTSUPP;
// - fsync of a directory where the file system cannot flush one: EINVAL, or EBADF from those that
//   refuse a descriptor opened for reading (as PostgreSQL's fsync_fname reads them);
// - copy_file_range where the kernel cannot copy between the two files: EXDEV, EINVAL, ENOSYS,
//   EOPNOTSUPP;
// - flock of a directory where the file system keeps no such lock: EINVAL or EOPNOTSUPP, or EBADF
//   from those that lock a file exclusively only where it is open for writing (network file
//   systems that turn it into a byte-range lock).
struct Call {
    const char* name;
    std::initializer_list<std::pair<int, Error>> meanings;
    Error Meaning(int error) const {
        for (const auto& [value, meaning] : meanings) {
            if (value == error) {
                return meaning;
            }
        }
        return Error::Failed;
    }
};

using E = Error;
const Call kOpen{"open", {{ENOENT, E::NotFound}, {ENOTDIR, E::NotFound}, {EACCES, E::Denied}}};
const Call kOpenAt{"openat", {{ENOENT, E::NotFound}, {ENOTDIR, E::NotFound}}};
const Call kCreateNew{"openat(O_CREAT|O_EXCL)", {{EEXIST, E::Exists}}};
const Call kFstat{"fstat", {}};
const Call kFstatat{"fstatat", {{ENOENT, E::NotFound}, {ENOTDIR, E::NotFound}}};
// What a link names, looked at: a link to a link that goes round in a circle names nothing.
const Call kFstatatFollowing{"fstatat",
                             {{ENOENT, E::NotFound}, {ENOTDIR, E::NotFound}, {ELOOP, E::NotFound}}};
const Call kStatx{"statx", {}};
const Call kRead{"read", {{EINTR, E::Interrupted}}};
const Call kWrite{"write", {{EINTR, E::Interrupted}}};
const Call kCopyFileRange{"copy_file_range",
                          {{EINTR, E::Interrupted},
                           {EXDEV, E::Unsupported},
                           {EINVAL, E::Unsupported},
                           {ENOSYS, E::Unsupported},
                           {EOPNOTSUPP, E::Unsupported}}};
const Call kFsync{"fsync", {}};
const Call kFsyncDirectory{"fsync(directory)", {{EINVAL, E::Unsupported}, {EBADF, E::Unsupported}}};
const Call kFchmod{
    "fchmod", {{ENOSYS, E::Unsupported}, {EPERM, E::Unsupported}, {EOPNOTSUPP, E::Unsupported}}};
// Named by its flag: only a rename with a flag can meet a file system without it.
const Call kRenameNoReplace{"renameat2(RENAME_NOREPLACE)",
                            {{ENOENT, E::NotFound},
                             {EEXIST, E::Exists},
                             {ENOTEMPTY, E::Exists},
                             {EXDEV, E::CrossDevice},
                             {EINVAL, E::Unsupported},
                             {ENOSYS, E::Unsupported},
                             {EOPNOTSUPP, E::Unsupported}}};
const Call kRename{"renameat2", {{ENOENT, E::NotFound}, {EXDEV, E::CrossDevice}}};
const Call kLink{"linkat",
                 {{ENOENT, E::NotFound},
                  {EEXIST, E::Exists},
                  {EXDEV, E::CrossDevice},
                  {EPERM, E::Unsupported},
                  {EOPNOTSUPP, E::Unsupported}}};
const Call kUnlink{"unlinkat", {{ENOENT, E::NotFound}, {ENOTDIR, E::NotFound}}};
// Another run holding it answers EWOULDBLOCK; a signal may come first.
const Call kFlockDirectory{"flock(directory)",
                           {{EWOULDBLOCK, E::Held},
                            {EINTR, E::Held},
                            {EINVAL, E::Unsupported},
                            {EOPNOTSUPP, E::Unsupported},
                            {EBADF, E::Unsupported}}};
const Call kFlock{"flock", {{EWOULDBLOCK, E::Held}, {EINTR, E::Held}}};
const Call kFdopendir{"fdopendir", {}};
const Call kReaddir{"readdir", {}};

// Makes `call` through the test seam, and reads its answer right there: what it returned, or what
// its failure means. `make` is given the seam's verdict, which may shorten a count.
template <typename Make>
Answer<long> Sys(const Call& call, Make make) {
    const SystemCallVerdict verdict = AskSeam(call.name);
    if (verdict.error != 0) {
        return {-1, call.Meaning(verdict.error)};
    }
    const long value = static_cast<long>(make(verdict));
    if (value < 0) {
        return {value, call.Meaning(errno)};
    }
    return {value, Error::None};
}

// ---- Names and times ----------------------------------------------------------------------------

// Seconds from 1601-01-01 to 1970-01-01, the distance between the FILETIME and Unix epochs.
constexpr std::int64_t kEpochDistanceSeconds = 11644473600LL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

std::uint64_t FileTimeOf(std::int64_t seconds, std::uint32_t nanoseconds) {
    const std::int64_t sinceFileTimeEpoch = seconds + kEpochDistanceSeconds;
    if (sinceFileTimeEpoch < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(sinceFileTimeEpoch) * kTicksPerSecond + nanoseconds / 100;
}

int At(const Place& place) {
    return place.directory >= 0 ? static_cast<int>(place.directory) : AT_FDCWD;
}

std::string Bytes(const Place& place) { return Utf8FromWide(place.name); }

// The open file itself, by a path that names the descriptor rather than any name it has.
std::string ThroughDescriptor(Native fd) { return "/proc/self/fd/" + std::to_string(fd); }

Look LookOf(const struct stat& status) {
    Look look;
    look.kind = S_ISREG(status.st_mode)   ? NameKind::File
                : S_ISDIR(status.st_mode) ? NameKind::Directory
                : S_ISLNK(status.st_mode) ? NameKind::Link
                                          : NameKind::Other;
    look.identity = {static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
    look.size = static_cast<std::uint64_t>(status.st_size);
    look.access = status.st_mode;
    return look;
}

Answer<Look> StatAt(const Place& place, bool follow) {
    struct stat status {};
    const std::string name = Bytes(place);
    const Answer<long> looked = Sys(follow ? kFstatatFollowing : kFstatat, [&](auto) {
        return ::fstatat(At(place), name.c_str(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    });
    return looked ? Answer<Look>{LookOf(status)} : Refused<Look>(looked.error);
}

Answer<Handle> OpenAt(const Place& place, int flags, mode_t mode = 0) {
    const std::string name = Bytes(place);
    const Answer<long> fd = Sys(flags & O_EXCL ? kCreateNew : kOpenAt, [&](auto) {
        return ::openat(At(place), name.c_str(), flags, mode);
    });
    return fd ? Answer<Handle>{Handle(fd.value)} : Refused<Handle>(fd.error);
}

Error Unlink(const Place& place) {
    const std::string name = Bytes(place);
    const Answer<long> removed =
        Sys(kUnlink, [&](auto) { return ::unlinkat(At(place), name.c_str(), 0); });
    if (removed) {
        ReportOperation("unlink", place.Path());
    }
    return removed.error;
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
    const std::string source = Bytes(from), target = Bytes(to);
    const Answer<long> renamed = Sys(kRename, [&](auto) {
        return ::renameat2(At(from), source.c_str(), At(to), target.c_str(), 0);
    });
    if (renamed) {
        ReportOperation("rename-replacing", from.Path(), to.Path());
    }
    return renamed.error;
}

// The second name `to` goes again: Failed, as nothing changed; BothNames where that fails too.
// Its removal is made durable as far as the directory can be flushed, whether or not the link's
// own flush succeeded: a flush that failed may still have written the link. Should that fail
// too, a power cut leaves the one state or the other, both of which a later run gets out of, and
// the caller is told of the one it sees now.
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
    const Answer<long> linked = Sys(
        kLink, [&](auto) { return ::linkat(At(from), source.c_str(), At(to), target.c_str(), 0); });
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

// ASCII text is the same in UTF-8 as in the classic locale's narrow characters, which the C++
// library widens one for one.
std::wstring WidenAscii(const char* text, std::size_t length) {
    static const auto& widening = std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
    std::wstring wide(length, L'\0');
    widening.widen(text, text + length, wide.data());
    return wide;
}

// The name as wide text, or nothing when it is not UTF-8: such a name cannot be named again after
// the round trip through wide text, and is left alone rather than a different name acted on. A
// sweep meets thousands of names, and a log file's is ASCII unless its user's name is not: ASCII is
// UTF-8 as it stands and skips the round trip; any other name is decoded once.
std::optional<std::wstring> WideNameOf(const char* name) {
    const std::size_t length = std::strlen(name);
    if (std::all_of(name, name + length, [](unsigned char c) { return c < 0x80; })) {
        return WidenAscii(name, length);
    }
    const QString text = QString::fromUtf8(name, static_cast<int>(length));
    if (text.toUtf8() != QByteArray::fromRawData(name, static_cast<int>(length))) {
        return std::nullopt;
    }
    return text.toStdWString();
}

// Calls `visit` with the open directory and the name of each entry that begins with `prefix`, in
// bytes and as wide text, one at a time in the order the system lists them. `fd` is the directory,
// opened for the listing, which owns it. An error part-way ends the listing as its end would.
void WalkDirectory(Handle fd, const std::string& prefix,
                   const std::function<void(int, const char*, std::wstring)>& visit) {
    DIR* listing = nullptr;
    if (!fd.valid() || !Sys(kFdopendir, [&](auto) {
            listing = ::fdopendir(static_cast<int>(fd.get()));
            return listing != nullptr ? 0 : -1;
        })) {
        return;
    }
    fd.release();  // the listing owns it now
    const struct dirent* found = nullptr;
    while (Sys(kReaddir, [&](auto) {
        found = ::readdir(listing);
        return found != nullptr ? 0 : -1;
    })) {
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
    if (!file) {
        return LockTry::Failed;
    }
    const Native fd = file.value.get();
    const Answer<long> locked =
        Sys(kFlock, [&](auto) { return ::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB); });
    if (!locked) {
        return locked.error == Error::Held ? LockTry::Held : LockTry::Failed;
    }
    const Answer<Look> mine = LookAtOpen(fd);
    const Error still = mine ? StillStandsFor(place, mine.value.identity) : Error::Failed;
    if (still == Error::NotFound || still == Error::Exists) {
        return LockTry::Held;  // removed by the run that held it: the next try makes a new one
    }
    if (still != Error::None) {
        return LockTry::Failed;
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

// ---- Owned descriptors --------------------------------------------------------------------------

Native NativeTraits::Invalid() { return -1; }
bool NativeTraits::IsValid(Native fd) { return fd >= 0; }

void NativeTraits::Free(Native fd) {
    // Linux releases the descriptor whatever close reports, so it is released whatever the seam
    // says of it too.
    [[maybe_unused]] const SystemCallVerdict verdict = AskSeam("close");
    ::close(static_cast<int>(fd));
}

// ---- Looks --------------------------------------------------------------------------------------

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
    const Answer<long> looked =
        Sys(kFstat, [&](auto) { return ::fstat(static_cast<int>(file), &status); });
    return looked ? Answer<Look>{LookOf(status)} : Refused<Look>(looked.error);
}

// ---- Directories --------------------------------------------------------------------------------

Answer<Handle> OpenDirectory(const std::wstring& path) {
    const std::string bytes = Utf8FromWide(path);
    const Answer<long> fd =
        Sys(kOpen, [&](auto) { return ::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    return fd ? Answer<Handle>{Handle(fd.value)} : Refused<Handle>(fd.error);
}

Error FlushDirectoryAt(const std::wstring& path, Native open) {
    Answer<Handle> opened;
    if (!NativeTraits::IsValid(open)) {
        opened = OpenDirectory(path);
        if (!opened) {
            return opened.error;
        }
        open = opened.value.get();
    }
    // fsync on the directory makes the renames and removals inside it durable.
    const Answer<long> synced =
        Sys(kFsyncDirectory, [&](auto) { return ::fsync(static_cast<int>(open)); });
    if (synced) {
        ReportOperation("flushdir", path);
    }
    return synced.error;
}

void ForEachName(const Place& directory, const std::function<void(const std::wstring&)>& visit) {
    Answer<Handle> listed = OpenAt(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    WalkDirectory(std::move(listed.value), std::string(),
                  [&](int, const char*, const std::wstring& name) { visit(name); });
}

void ForEachEntry(const std::wstring& directory, const std::wstring& prefix,
                  const std::function<void(const Listed&)>& visit) {
    Answer<Handle> fd = OpenDirectory(directory);
    const std::wstring path = directory.substr(0, directory.find_last_not_of(L'/') + 1);
    const auto visitEntry = [&](int listed, const char* name, std::wstring wide) {
        struct statx status {};
        if (!Sys(kStatx, [&](auto) {
                return ::statx(listed, name, AT_SYMLINK_NOFOLLOW,
                               STATX_TYPE | STATX_MODE | STATX_BTIME, &status);
            })) {
            return;  // vanished since it was listed, or cannot be looked at: left alone
        }
        // Where the file system keeps no birth time, the last status change stands in: it is
        // never earlier than the birth, so a file is at worst kept longer, never deleted early.
        const struct statx_timestamp& stamp =
            (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_ctime;
        struct stat mode {};
        mode.st_mode = status.stx_mode;
        const Look look = LookOf(mode);
        // Linux would unlink a file without write permission; a link's own mode allows writing.
        visit({{listed, path, std::move(wide)},
               FileTimeOf(stamp.tv_sec, stamp.tv_nsec),
               look.kind,
               (status.stx_mode & S_IWUSR) == 0});
    };
    WalkDirectory(std::move(fd.value), Utf8FromWide(prefix), visitEntry);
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
        const Native fd = hold.directory.get();
        const Answer<long> locked = Sys(kFlockDirectory, [&](auto) {
            return ::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB);
        });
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

// ---- Names --------------------------------------------------------------------------------------

Error RemoveName(const Place& place, bool) {
    // unlink removes a file whatever its mode, as long as the directory may be written; it refuses
    // a directory. POSIX has no holds to wait out.
    return Unlink(place);
}

Error RenameNoReplace(const Place& from, const Place& to) {
    const std::string source = Bytes(from), target = Bytes(to);
    const Answer<long> renamed = Sys(kRenameNoReplace, [&](auto) {
        return ::renameat2(At(from), source.c_str(), At(to), target.c_str(), RENAME_NOREPLACE);
    });
    if (renamed) {
        ReportOperation("rename", from.Path(), to.Path());
    }
    return renamed.error == Error::Unsupported ? RenameByLink(from, to) : renamed.error;
}

// ---- Files to be moved --------------------------------------------------------------------------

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
        // What it names, still without its data.
        Answer<Handle> linked = OpenAt(place, O_PATH | O_CLOEXEC);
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
    const Native file = examined.linked.valid() ? examined.linked.get() : examined.name.get();
    const std::string path = ThroughDescriptor(file);
    const Answer<long> fd =
        Sys(kOpen, [&](auto) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    return fd ? Answer<Handle>{Handle(fd.value)} : Refused<Handle>(fd.error);
}

Error NameOpenFile(const Place& place, Native data, const Place& to, bool* oldNameStays) {
    // A second name for the open file itself, through its descriptor: whatever has taken the name
    // it was opened by since, no other file can arrive.
    *oldNameStays = true;
    const std::string source = ThroughDescriptor(data), target = Bytes(to);
    const Answer<long> linked = Sys(kLink, [&](auto) {
        return ::linkat(AT_FDCWD, source.c_str(), At(to), target.c_str(), AT_SYMLINK_FOLLOW);
    });
    if (linked) {
        ReportOperation("link", place.Path(), to.Path());
    }
    return linked.error;
}

Error RemoveOpenedName(const Place& place, Examined&, Native) {
    // By name, as POSIX removes, once the caller has found it still this file's.
    return Unlink(place);
}

// ---- Temporary files ----------------------------------------------------------------------------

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
    const Answer<long> got = Sys(kRead, [&](const SystemCallVerdict& verdict) {
        return verdict.shortCount ? 0 : ::read(static_cast<int>(file), buffer, count);
    });
    return {static_cast<std::size_t>(std::max(got.value, 0L)), got.error};
}

Answer<std::size_t> Write(Native file, const char* buffer, std::size_t count) {
    const Answer<long> put = Sys(kWrite, [&](const SystemCallVerdict& verdict) {
        return ::write(static_cast<int>(file), buffer,
                       verdict.shortCount ? std::max<std::size_t>(1, count / 2) : count);
    });
    return {static_cast<std::size_t>(std::max(put.value, 0L)), put.error};
}

Answer<std::size_t> CopyRange(Native from, Native to, std::size_t count) {
    const Answer<long> copied = Sys(kCopyFileRange, [&](const SystemCallVerdict& verdict) {
        if (verdict.noCount) {
            return ssize_t{0};
        }
        return ::copy_file_range(static_cast<int>(from), nullptr, static_cast<int>(to), nullptr,
                                 verdict.shortCount ? std::max<std::size_t>(1, count / 2) : count,
                                 0);
    });
    return {static_cast<std::size_t>(std::max(copied.value, 0L)), copied.error};
}

Error TakeAccess(Native file, const Look& source) {
    // Written through this descriptor, opened while the mode allowed it, even once read-only.
    return Sys(kFchmod,
               [&](auto) { return ::fchmod(static_cast<int>(file), source.access & 07777); })
        .error;
}

Error FlushFile(Native file) {
    return Sys(kFsync, [&](auto) { return ::fsync(static_cast<int>(file)); }).error;
}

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
    const std::string source = Bytes(from), target = Bytes(to);
    const Answer<long> renamed = Sys(kRename, [&](auto) {
        return ::renameat2(At(from), source.c_str(), At(to), target.c_str(), 0);
    });
    if (renamed) {
        ReportOperation("rename-replacing", from.Path(), to.Path());
        RemoveNothingOnEnd();
    }
    return renamed.error;
}

Error RemoveOpen(Native, const Place& place, const Look&) {
    const EndSignalsHeld held;
    const Error removed = Unlink(place);
    RemoveNothingOnEnd();
    return removed;
}

}  // namespace platform
