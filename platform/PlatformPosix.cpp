// The POSIX (Linux) backend of the platform layer.
#include "platform/Platform.h"

#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <utility>
#include <vector>

#include "platform/Backend.h"
#include "platform/EndSignalsPosix.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Seconds from 1601-01-01 to 1970-01-01, the distance between the FILETIME and Unix epochs.
constexpr std::uint64_t kEpochDistanceSeconds = 11644473600ULL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

std::uint64_t FileTimeFrom(std::int64_t seconds, std::uint32_t nanoseconds) {
    const std::int64_t sinceFileTimeEpoch =
        seconds + static_cast<std::int64_t>(kEpochDistanceSeconds);
    if (sinceFileTimeEpoch < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(sinceFileTimeEpoch) * kTicksPerSecond + nanoseconds / 100;
}

std::string Bytes(const std::wstring& path) { return Utf8FromWide(path); }

void Report(const char* kind, const std::string& path, const std::string& other = std::string()) {
    ReportOperation(kind, WideFromUtf8(path), WideFromUtf8(other));
}

// ---- The system calls of the file operations, each through the test seam ----------------------

SystemCallHook systemCallHook = nullptr;

// Asks the seam whether the call `name` may be made: false when it is to fail, with errno set as
// the call itself would have set it.
bool SeamAllows(const char* name, SystemCallVerdict* verdict = nullptr) {
    if (systemCallHook == nullptr) {
        return true;
    }
    const SystemCallVerdict answer = systemCallHook(name);
    if (answer.error != 0) {
        errno = answer.error;
        return false;
    }
    if (verdict != nullptr) {
        *verdict = answer;
    }
    return true;
}

int OpenPath(const char* path, int flags) { return SeamAllows("open") ? ::open(path, flags) : -1; }

int OpenAt(int directory, const char* name, int flags, mode_t mode = 0) {
    return SeamAllows("openat") ? ::openat(directory, name, flags, mode) : -1;
}

// The open that makes a new file, named apart: only it can find its name taken.
int CreateExclusiveAt(int directory, const char* name, mode_t mode) {
    return SeamAllows("openat(O_CREAT|O_EXCL)")
               ? ::openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode)
               : -1;
}

int CloseFd(int fd) {
    // Linux releases the descriptor whatever close reports, so a failing close releases it too.
    if (!SeamAllows("close")) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return ::close(fd);
}

int Fstat(int fd, struct stat* status) { return SeamAllows("fstat") ? ::fstat(fd, status) : -1; }

int Fstatat(int directory, const char* path, struct stat* status, int flags) {
    return SeamAllows("fstatat") ? ::fstatat(directory, path, status, flags) : -1;
}

int Statx(int directory, const char* name, int flags, unsigned mask, struct statx* status) {
    return SeamAllows("statx") ? ::statx(directory, name, flags, mask, status) : -1;
}

ssize_t Read(int fd, void* buffer, std::size_t count) {
    SystemCallVerdict verdict;
    if (!SeamAllows("read", &verdict)) {
        return -1;
    }
    return verdict.shortCount ? 0 : ::read(fd, buffer, count);
}

ssize_t Write(int fd, const void* buffer, std::size_t count) {
    SystemCallVerdict verdict;
    if (!SeamAllows("write", &verdict)) {
        return -1;
    }
    return ::write(fd, buffer, verdict.shortCount ? std::max<std::size_t>(1, count / 2) : count);
}

ssize_t CopyFileRange(int input, int output, std::size_t count) {
    SystemCallVerdict verdict;
    if (!SeamAllows("copy_file_range", &verdict)) {
        return -1;
    }
    if (verdict.noCount) {
        return 0;
    }
    return ::copy_file_range(input, nullptr, output, nullptr,
                             verdict.shortCount ? std::max<std::size_t>(1, count / 2) : count, 0);
}

int Fsync(int fd) { return SeamAllows("fsync") ? ::fsync(fd) : -1; }

int FsyncDirectory(int fd) { return SeamAllows("fsync(directory)") ? ::fsync(fd) : -1; }

int Fchmod(int fd, mode_t mode) { return SeamAllows("fchmod") ? ::fchmod(fd, mode) : -1; }

// Named by its flag, if any, so that a test can tell the rename a file system may not know from
// the plain one every file system has.
int Renameat2(int directory, const char* from, const char* to, unsigned flags) {
    const char* name = flags == RENAME_NOREPLACE ? "renameat2(RENAME_NOREPLACE)" : "renameat2";
    return SeamAllows(name) ? ::renameat2(directory, from, directory, to, flags) : -1;
}

int Linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    return SeamAllows("linkat") ? ::linkat(fromDirectory, from, toDirectory, to, flags) : -1;
}

int Unlinkat(int directory, const char* name) {
    return SeamAllows("unlinkat") ? ::unlinkat(directory, name, 0) : -1;
}

// The lock on the directory itself, and the one on a lock file, named apart: only the first can
// meet a file system that has no such lock.
int Flock(int fd, bool directory) {
    return SeamAllows(directory ? "flock(directory)" : "flock") ? ::flock(fd, LOCK_EX | LOCK_NB)
                                                                : -1;
}

// ---- Answers that say the file system cannot do a thing, rather than that it failed -----------

// renameat2 refuses a flag the file system does not have (exFAT, FUSE file systems without
// rename flags) with EINVAL; a kernel without renameat2 says ENOSYS, some network file systems
// EOPNOTSUPP. The next best way is a hard link, which refuses an existing target as well.
bool RenameFlagUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// link() says EPERM where the file system has no hard links (FAT, exFAT) and where the kernel
// refuses a link to a file the caller does not own (protected_hardlinks); EOPNOTSUPP where a
// network file system has none. Either way no second name can be made, and a rename must do.
bool LinksUnsupported(int error) { return error == EPERM || error == EOPNOTSUPP; }

// fchmod on a file system that keeps no modes (FAT through FUSE says ENOSYS, others EPERM or
// EOPNOTSUPP): every file there has the access the mount gives it, and the copy has it too.
bool ModesUnsupported(int error) {
    return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

// fsync of a directory where the file system has no way to flush one: EINVAL, or EBADF from those
// that refuse a descriptor opened for reading. The renames in it are as durable as that file
// system makes them; PostgreSQL's fsync_fname reads these two the same way.
bool DirectoryFlushUnsupported(int error) { return error == EINVAL || error == EBADF; }

// copy_file_range where the kernel cannot copy between these two files (across file systems on
// older kernels, file systems without it): the bytes go through a buffer instead.
bool KernelCopyUnsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// flock on a directory where the file system keeps no such lock: EINVAL or EOPNOTSUPP, or EBADF
// from those that take an exclusive lock only on a file opened for writing (as network file
// systems that turn it into a byte-range lock do). A lock file in the directory does instead.
bool DirectoryLockUnsupported(int error) {
    return error == EINVAL || error == EOPNOTSUPP || error == EBADF;
}

// ---- Owned descriptors and identities -----------------------------------------------------------

struct FdTraits {
    static int Invalid() { return -1; }
    static bool IsValid(int fd) { return fd >= 0; }
    // What close reports changes nothing: every write was flushed and checked before.
    static void Free(int fd) { CloseFd(fd); }
};
using ScopedFd = ScopedGeneric<int, FdTraits>;

// The open file itself, by a path that names the descriptor rather than any name it has.
std::string ThroughDescriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

FileIdentity IdentityOf(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

StepResult ResultFor(int error) {
    switch (error) {
        case 0:
            return StepResult::Done;
        case ENOENT:
        case ENOTDIR:
            return StepResult::NotFound;
        case EEXIST:
        case ENOTEMPTY:
            return StepResult::TargetExists;
        case EXDEV:
            return StepResult::CrossDevice;
        default:
            return StepResult::Failed;
    }
}

// A step that found nothing to act on, or failed otherwise.
StepResult NotFoundOrFailed(int error) {
    return ResultFor(error) == StepResult::NotFound ? StepResult::NotFound : StepResult::Failed;
}

// A name relative to a directory's descriptor (AT_FDCWD for a whole path), and the path it stands
// for, as the test seam's record of operations shows it.
struct Name {
    int at = AT_FDCWD;
    std::string name;
    std::string path;
    const char* c_str() const { return name.c_str(); }
};

// What `name` itself stands for, a symbolic link included; nothing, with errno set, when it cannot
// be told.
std::optional<FileIdentity> IdentityAt(const Name& name) {
    struct stat status {};
    if (Fstatat(name.at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return IdentityOf(status);
}

// ---- Renames that never replace ---------------------------------------------------------------

// Neither rename flags nor hard links (exFAT, FAT through FUSE): the new name is looked at, then
// the rename is made. Only another program that takes `to` in the moment between could have its
// file replaced; runs of this one are kept out by the directory's lock.
StepResult RenameAfterLook(const Name& from, const Name& to) {
    struct stat status {};
    if (Fstatat(to.at, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return StepResult::TargetExists;
    }
    if (errno != ENOENT) {
        return StepResult::Failed;
    }
    if (Renameat2(from.at, from.c_str(), to.c_str(), 0) != 0) {
        return ResultFor(errno);
    }
    Report("rename-replacing", from.path, to.path);
    return StepResult::Done;
}

// Makes the names changed in the directory open as `fd` so far durable; true, having done nothing,
// where the file system cannot flush a directory at all.
bool FlushDirectoryFd(int fd, const std::string& path) {
    if (FsyncDirectory(fd) == 0) {
        Report("flushdir", path);
        return true;
    }
    return DirectoryFlushUnsupported(errno);
}

bool FlushDirectoryPath(const std::string& directory) {
    const ScopedFd fd(OpenPath(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && FlushDirectoryFd(fd.get(), directory);
}

// The second name `to` goes again: Failed, as nothing changed; BothNames where that fails too.
// Its removal is made durable as far as the directory can be flushed, whether or not the link's
// own flush succeeded: a flush that failed may still have written the link. Should that fail
// too, a power cut leaves the one state or the other, both of which a later run gets out of, and
// the caller is told of the one it sees now.
StepResult TakeBackLink(const Name& to, const std::string& directory) {
    if (Unlinkat(to.at, to.c_str()) != 0) {
        return StepResult::BothNames;
    }
    Report("unlink", to.path);
    [[maybe_unused]] const bool removalFlushed = FlushDirectoryFd(to.at, directory);
    return StepResult::Failed;
}

// Where the file system has no RENAME_NOREPLACE: a hard link refuses an existing `to` as well,
// and the old name then goes. The new name is made durable first, so that a power cut between
// the two leaves both names, never neither.
StepResult RenameByLink(const Name& from, const Name& to, const std::string& directory) {
    if (Linkat(from.at, from.c_str(), to.at, to.c_str(), 0) != 0) {
        return LinksUnsupported(errno) ? RenameAfterLook(from, to) : ResultFor(errno);
    }
    Report("link", from.path, to.path);
    if (!FlushDirectoryFd(to.at, directory)) {
        return TakeBackLink(to, directory);
    }
    if (Unlinkat(from.at, from.c_str()) != 0) {
        return TakeBackLink(to, directory);
    }
    Report("unlink", from.path);
    return StepResult::Done;
}

// `from` and `to` lie in the directory `directory` (its path) that `to.at` holds open.
StepResult RenameNoReplaceAt(const Name& from, const Name& to, const std::string& directory) {
    if (Renameat2(from.at, from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) {
        Report("rename", from.path, to.path);
        return StepResult::Done;
    }
    return RenameFlagUnsupported(errno) ? RenameByLink(from, to, directory) : ResultFor(errno);
}

// ---- Directories ------------------------------------------------------------------------------

// Calls `visit` with the open directory and the name of each of its entries that begins with
// `prefix`, one at a time in the order the system lists them, so that each can be looked at and
// removed relative to the open directory without walking the whole path again. `fd` is the
// directory, opened for the listing, which owns it. Lists nothing when the directory cannot be
// read; an error part-way ends the listing as its end would.
void WalkDirectory(ScopedFd fd, const std::wstring& prefix,
                   const std::function<void(int, const char*)>& visit) {
    const std::string bytesPrefix = Bytes(prefix);
    if (!fd.valid()) {
        return;
    }
    DIR* const listing = SeamAllows("fdopendir") ? ::fdopendir(fd.get()) : nullptr;
    if (listing == nullptr) {
        return;
    }
    fd.release();  // the listing owns it now
    while (const struct dirent* found = SeamAllows("readdir") ? ::readdir(listing) : nullptr) {
        const char* const name = found->d_name;
        if (std::strncmp(name, bytesPrefix.c_str(), bytesPrefix.size()) != 0 ||
            std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        // A name that is not UTF-8 cannot be named again after the round trip through wide text;
        // leave it alone rather than act on a different name.
        if (QString::fromUtf8(name).toUtf8() != name) {
            continue;
        }
        visit(::dirfd(listing), name);
    }
    ::closedir(listing);
}

// ---- Copying ----------------------------------------------------------------------------------

// Copies `remaining` bytes through a buffer; false on an error or when the source ends early.
bool CopyThroughBuffer(int input, int output, std::uint64_t remaining) {
    std::vector<char> buffer(1 << 20);
    while (remaining > 0) {
        const ssize_t got = Read(input, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t n =
                Write(output, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;  // disk full, a file-size limit, an I/O error
            }
            written += n;
        }
        remaining -= std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(got));
    }
    return true;
}

// Copies `size` bytes from `input` to `output`; false on an error or a short count. The kernel
// copies without taking the bytes through this process where it can. A count of zero is never
// taken for the end: the file's size is known, and a file system that cannot copy in the kernel
// may answer so; the buffer then goes on from where the kernel stopped, and a source that really
// ended early ends that copy as a failure.
bool CopyAll(int input, int output, std::uint64_t size) {
    for (std::uint64_t copied = 0; copied < size;) {
        const ssize_t n = CopyFileRange(input, output, size - copied);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
        } else if (n == 0 || KernelCopyUnsupported(errno)) {
            return CopyThroughBuffer(input, output, size - copied);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::wstring WideFromUtf8(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toStdWString();
}

std::string Utf8FromWide(const std::wstring& wide) {
    // wchar_t holds UTF-32 here. Surrogates and values beyond U+10FFFF are no characters; they
    // become U+FFFD, as on Windows. What is left the standard UTF-32 facet encodes without fail.
    std::u32string valid(wide.begin(), wide.end());
    for (char32_t& c : valid) {
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
    }
    using Facet = std::codecvt<char32_t, char, std::mbstate_t>;
    const Facet& facet = std::use_facet<Facet>(std::locale::classic());
    std::string utf8(valid.size() * static_cast<std::size_t>(facet.max_length()), '\0');
    std::mbstate_t state{};
    const char32_t* nextIn = nullptr;
    char* nextOut = nullptr;
    facet.out(state, valid.data(), valid.data() + valid.size(), nextIn, utf8.data(),
              utf8.data() + utf8.size(), nextOut);
    utf8.resize(static_cast<std::size_t>(nextOut - utf8.data()));
    return utf8;
}

std::optional<std::wstring> GetEnvironment(const std::wstring& name) {
    const char* value = ::getenv(Bytes(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return WideFromUtf8(value);
}

bool PutEnvironment(const std::wstring& assignment) {
    // setenv copies both texts, unlike putenv, which would keep the caller's storage.
    const std::string text = Bytes(assignment);
    const std::string::size_type equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    return ::setenv(text.substr(0, equals).c_str(), text.c_str() + equals + 1, 1) == 0;
}

std::wstring AccountName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr) {
        return std::wstring();
    }
    return WideFromUtf8(found->pw_name);
}

std::vector<std::string> ProcessArguments() {
    // The kernel keeps the arguments as NUL-terminated byte strings, one after the other.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < all.size()) {
        std::string::size_type end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        // Linux arguments are bytes; the main routine is promised UTF-8, so bad sequences are
        // replaced here rather than passed on.
        arguments.push_back(Utf8FromWide(WideFromUtf8(all.substr(start, end - start))));
        start = end + 1;
    }
    return arguments;
}

std::wstring ExecutablePath() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::wstring() : WideFromUtf8(path.string());
}

std::wstring ModuleBaseNameOf(const std::wstring& path) {
    return WideFromUtf8(fs::path(Bytes(path)).stem().string());
}

void PrepareWindowlessApplication() {
    // Without this, Qt picks the X11 or Wayland plugin and aborts where there is no display.
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
}

wchar_t PathSeparator() { return L'/'; }

bool IsDirectory(const std::wstring& path) {
    std::error_code error;
    return fs::is_directory(Bytes(path), error);
}

MakeDirectoryResult MakeDirectoryTree(const std::wstring& path) {
    fs::path target(Bytes(path));
    if (target.has_relative_path() && !target.has_filename()) {
        target = target.parent_path();  // drop the trailing separator
    }
    std::error_code error;
    if (fs::create_directories(target, error)) {
        return MakeDirectoryResult::Created;
    }
    if (!error) {
        return MakeDirectoryResult::AlreadyExists;
    }
    // Windows reports "already exists" for a file standing at the path as well; so do we.
    return fs::exists(fs::symlink_status(target, error)) ? MakeDirectoryResult::AlreadyExists
                                                         : MakeDirectoryResult::Failed;
}

void ForEachEntryWithPrefix(const std::wstring& directory, const std::wstring& namePrefix,
                            const std::function<EntryAction(const DirectoryEntry&)>& visit) {
    ScopedFd fd(OpenPath(Bytes(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    WalkDirectory(std::move(fd), namePrefix, [&](int listed, const char* name) {
        struct statx status {};
        if (Statx(listed, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_BTIME,
                  &status) != 0) {
            return;  // vanished since it was listed, or cannot be looked at: left alone
        }
        DirectoryEntry entry;
        entry.name = WideFromUtf8(name);
        // Where the file system keeps no birth time, the last status change stands in: it is
        // never earlier than the birth, so a file is at worst kept longer, never deleted early.
        const struct statx_timestamp& stamp =
            (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_ctime;
        entry.creationTime = FileTimeFrom(stamp.tv_sec, stamp.tv_nsec);
        if (visit(entry) != EntryAction::Delete) {
            return;
        }
        // Linux would unlink a file without write permission; Windows refuses a read-only file,
        // and a log file made read-only is one its owner wants kept.
        const mode_t mode = status.stx_mode;
        if (!S_ISDIR(mode) && (S_ISLNK(mode) || (mode & S_IWUSR))) {
            Unlinkat(listed, name);
        }
    });
}

namespace {

Presence ProbeAt(const Name& name) {
    struct stat status {};
    // The name itself first: a symbolic link takes its name whatever it names.
    if (Fstatat(name.at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only these say that nothing is there; an I/O error, say, tells nothing either way.
        return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
    }
    if (!S_ISLNK(status.st_mode)) {
        return Presence::Present;
    }
    if (Fstatat(name.at, name.c_str(), &status, 0) == 0) {
        return Presence::Present;
    }
    // A link to nothing, or to a link that goes round in a circle, names no file.
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Presence::LinkToNothing
                                                                 : Presence::Unknown;
}

}  // namespace

Presence Probe(const std::wstring& path) {
    const std::string bytes = Bytes(path);
    return ProbeAt({AT_FDCWD, bytes, bytes});
}

// ---- LockedDirectory --------------------------------------------------------------------------

// The lock is flock on the directory's own descriptor: it is the directory's, whatever path, link
// or bind mount led to it, the kernel lets go of it when the process ends in any way, and it leaves
// nothing in the directory. flock asks for no access to the directory beyond reading it, so a user
// who may read the directory but not change it can also hold the lock (which keeps runs out; they
// then change nothing, and say so); nothing the kernel keeps for a directory is limited to those
// who may change it.
struct LockedDirectory::Impl {
    ~Impl();
    Name In(const std::string& name) const { return {fd.get(), name, path + "/" + name}; }
    LockTry TakeLockFile();

    std::wstring widePath;
    std::string path;
    ScopedFd fd;
    // Where the file system keeps no lock on a directory: a file in it, locked instead, which goes
    // before the lock does.
    ScopedFd lockFile;
};

namespace {

const std::string& LockFileName() {
    static const std::string name = Utf8FromWide(kLockFileName);
    return name;
}

}  // namespace

void LockedDirectory::ImplDeleter::operator()(Impl* impl) const { delete impl; }

LockedDirectory::Impl::~Impl() {
    // The lock file goes while it is still held, so that a run that opens it meanwhile finds a
    // file without a name once it has the lock, and tries again.
    if (lockFile.valid() && Unlinkat(fd.get(), LockFileName().c_str()) == 0) {
        Report("unlink", path + "/" + LockFileName());
    }
}

// The lock file: made if it is not there, locked, and then still to be the file under its name,
// which a run that let go of it just before has removed otherwise.
LockTry LockedDirectory::Impl::TakeLockFile() {
    const Name name = In(LockFileName());
    // For writing: the file systems that keep no lock on a directory include those that lock a
    // file exclusively only where it is open for writing.
    ScopedFd file(OpenAt(fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return LockTry::Failed;
    }
    if (Flock(file.get(), false) != 0) {
        return errno == EWOULDBLOCK || errno == EINTR ? LockTry::Held : LockTry::Failed;
    }
    struct stat locked {};
    if (Fstat(file.get(), &locked) != 0) {
        return LockTry::Failed;
    }
    const std::optional<FileIdentity> there = IdentityAt(name);
    if (!there && errno != ENOENT) {
        return LockTry::Failed;
    }
    if (!there || !(*there == IdentityOf(locked))) {
        return LockTry::Held;  // removed by the run that held it: the next try makes a new one
    }
    lockFile = std::move(file);
    return LockTry::Taken;
}

LockedDirectory LockedDirectory::Lock(const std::wstring& path, Result* result) {
    auto impl = std::make_unique<Impl>();
    impl->widePath = path;
    impl->path = Bytes(path);
    impl->fd.reset(OpenPath(impl->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!impl->fd.valid()) {
        *result = Result::Failed;
        return LockedDirectory(nullptr);
    }
    bool lockFile = false;
    *result = WaitForLock([&] {
        if (lockFile) {
            return impl->TakeLockFile();
        }
        // A lock file is no concern of a run that locks the directory itself: one stands only
        // where a directory cannot be locked, and there every run takes the lock file's way.
        if (Flock(impl->fd.get(), true) == 0) {
            return LockTry::Taken;
        }
        if (DirectoryLockUnsupported(errno)) {
            lockFile = true;
            return impl->TakeLockFile();
        }
        return errno == EWOULDBLOCK || errno == EINTR ? LockTry::Held : LockTry::Failed;
    });
    if (*result != Result::Locked) {
        return LockedDirectory(nullptr);
    }
    return LockedDirectory(impl.release());
}

const std::wstring& LockedDirectory::path() const { return impl_->widePath; }

Presence LockedDirectory::Probe(const std::wstring& name) const {
    return ProbeAt(impl_->In(Bytes(name)));
}

StepResult LockedDirectory::RenameNoReplace(const std::wstring& from,
                                            const std::wstring& to) const {
    return RenameNoReplaceAt(impl_->In(Bytes(from)), impl_->In(Bytes(to)), impl_->path);
}

bool LockedDirectory::Flush() const {
    // fsync on the directory makes the renames and removals inside it durable.
    return FlushDirectoryFd(impl_->fd.get(), impl_->path);
}

void LockedDirectory::RemoveAbandonedTemporaries(
    const std::function<bool(const std::wstring&)>& isTemporary) const {
    ScopedFd listed(OpenAt(impl_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    WalkDirectory(std::move(listed), std::wstring(), [&](int, const char* entry) {
        if (!isTemporary(WideFromUtf8(entry))) {
            return;
        }
        const Name name = impl_->In(entry);
        struct stat status {};
        // Unlinking needs no write permission on the file, so a read-only one goes too.
        if (Fstatat(name.at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && Unlinkat(name.at, name.c_str()) == 0) {
            Report("unlink", name.path);
        }
    });
}

// ---- SourceFile -------------------------------------------------------------------------------

struct SourceFile::Impl {
    Kind Examine();

    Name opened;   // the name it was opened by
    Name newName;  // the name NameAs gave it, until taken back
    // What `opened` stands for (the file, or the link), held so that its identity stays its own.
    ScopedFd held;
    ScopedFd data;  // the file read, opened for reading once known to be regular
    Kind kind = Kind::Failed;
    FileIdentity named;  // of `held`
    std::uint64_t size = 0;
    mode_t mode = 0;
};

namespace {

SourceFile::Kind KindOfFailure(int error) {
    return error == ENOENT || error == ENOTDIR ? SourceFile::Kind::Missing
                                               : SourceFile::Kind::Failed;
}

}  // namespace

SourceFile::Kind SourceFile::Impl::Examine() {
    // O_PATH with O_NOFOLLOW opens the name itself, a symbolic link included, and no data: a named
    // pipe or a device is never opened for real.
    held.reset(OpenAt(opened.at, opened.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!held.valid()) {
        return KindOfFailure(errno);
    }
    if (Fstat(held.get(), &status) != 0) {
        return Kind::Failed;
    }
    named = IdentityOf(status);
    const bool link = S_ISLNK(status.st_mode);
    // For a link, what it names, still without its data.
    const ScopedFd linked(link ? OpenAt(opened.at, opened.c_str(), O_PATH | O_CLOEXEC) : -1);
    if (link && (!linked.valid() || Fstat(linked.get(), &status) != 0)) {
        return linked.valid() ? Kind::Failed : KindOfFailure(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return Kind::NotRegular;
    }
    // Opened for reading only now that it is known to be a regular file: that very file, through
    // its descriptor, whatever the name stands for by now.
    const int file = link ? linked.get() : held.get();
    data.reset(OpenPath(ThroughDescriptor(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!data.valid()) {
        return Kind::Failed;
    }
    size = static_cast<std::uint64_t>(status.st_size);
    mode = status.st_mode;
    return link ? Kind::LinkToRegular : Kind::Regular;
}

void SourceFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

SourceFile SourceFile::Open(const std::wstring& path) {
    auto impl = std::make_unique<Impl>();
    const std::string bytes = Bytes(path);
    impl->opened = {AT_FDCWD, bytes, bytes};
    impl->kind = impl->Examine();
    return SourceFile(impl.release());
}

SourceFile SourceFile::Open(const LockedDirectory& directory, const std::wstring& name) {
    auto impl = std::make_unique<Impl>();
    impl->opened = directory.impl_->In(Bytes(name));
    impl->kind = impl->Examine();
    return SourceFile(impl.release());
}

SourceFile::Kind SourceFile::kind() const { return impl_ ? impl_->kind : Kind::Failed; }
std::uint64_t SourceFile::size() const { return impl_ ? impl_->size : 0; }
FileIdentity SourceFile::nameIdentity() const { return impl_ ? impl_->named : FileIdentity{}; }

StepResult SourceFile::NameAs(const LockedDirectory& directory, const std::wstring& name) {
    if (kind() != Kind::Regular || !impl_->newName.name.empty()) {
        return StepResult::Failed;
    }
    const Name target = directory.impl_->In(Bytes(name));
    // A second name for the open file itself, through its descriptor: whatever has taken the name
    // it was opened by since, no other file can arrive.
    if (Linkat(AT_FDCWD, ThroughDescriptor(impl_->data.get()).c_str(), target.at, target.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
        // Where the file cannot have a second name (no hard links, or none to a file of another
        // owner), a rename by name could move a file that took the name since it was opened: the
        // caller copies the bytes of the open file instead, as across file systems.
        return LinksUnsupported(errno) ? StepResult::CrossDevice : ResultFor(errno);
    }
    Report("link", impl_->opened.path, target.path);
    impl_->newName = target;
    return StepResult::Done;
}

StepResult SourceFile::TakeBackName() {
    if (!impl_ || impl_->newName.name.empty()) {
        return StepResult::Failed;
    }
    if (Unlinkat(impl_->newName.at, impl_->newName.c_str()) != 0) {
        return StepResult::Failed;
    }
    Report("unlink", impl_->newName.path);
    impl_->newName = Name();
    return StepResult::Done;
}

StepResult SourceFile::Remove() {
    if (!impl_) {
        return StepResult::Failed;
    }
    // By name, as POSIX removes; never a file that another program has put under the name since.
    const std::optional<FileIdentity> now = IdentityAt(impl_->opened);
    if (!now) {
        return NotFoundOrFailed(errno);
    }
    if (!(*now == impl_->named)) {
        return StepResult::NotFound;
    }
    if (Unlinkat(impl_->opened.at, impl_->opened.c_str()) != 0) {
        return NotFoundOrFailed(errno);
    }
    Report("unlink", impl_->opened.path);
    return StepResult::Done;
}

// ---- TemporaryFile ----------------------------------------------------------------------------

struct TemporaryFile::Impl {
    // In place before the file exists, so that no end signal can leave it behind.
    EndSignalHandler handler;
    const LockedDirectory::Impl* directory = nullptr;
    Name name;  // its name now
    ScopedFd fd;
};

void TemporaryFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

TemporaryFile TemporaryFile::Create(const LockedDirectory& directory, const std::wstring& name,
                                    StepResult* result) {
    auto impl = std::make_unique<Impl>();
    impl->directory = directory.impl_.get();
    impl->name = directory.impl_->In(Bytes(name));
    {
        // Named for removal at once, so that no signal can leave it behind; and only once it is
        // ours, so that the handler never removes what another made under that name. Private
        // while it is written; O_EXCL never opens what someone else made.
        const EndSignalsHeld held;
        impl->fd.reset(CreateExclusiveAt(impl->name.at, impl->name.c_str(), 0600));
        if (!impl->fd.valid()) {
            *result = errno == EEXIST ? StepResult::TargetExists : StepResult::Failed;
            return TemporaryFile(nullptr);
        }
        RemoveOnEnd(impl->name.at, impl->name.name);
    }
    Report("create", impl->name.path);
    *result = StepResult::Done;
    return TemporaryFile(impl.release());
}

bool TemporaryFile::CopyFrom(SourceFile& source) {
    if (!impl_ || !source.impl_ || !source.impl_->data.valid() ||
        !CopyAll(source.impl_->data.get(), impl_->fd.get(), source.impl_->size)) {
        return false;
    }
    Report("write", impl_->name.path, source.impl_->opened.path);
    return true;
}

bool TemporaryFile::TakeAccessOf(const SourceFile& source) {
    // Written through this descriptor, opened while the mode allowed it, even once read-only.
    return impl_ && source.impl_ &&
           (Fchmod(impl_->fd.get(), source.impl_->mode & 07777) == 0 || ModesUnsupported(errno));
}

bool TemporaryFile::Flush() {
    if (!impl_ || Fsync(impl_->fd.get()) != 0) {
        return false;
    }
    Report("flush", impl_->name.path);
    return true;
}

StepResult TemporaryFile::RenameTo(const std::wstring& name) {
    if (!impl_) {
        return StepResult::Failed;
    }
    const Name target = impl_->directory->In(Bytes(name));
    // The new name and what an end signal removes change together: a renamed file stays.
    const EndSignalsHeld held;
    StepResult result = RenameNoReplaceAt(impl_->name, target, impl_->directory->path);
    if (result == StepResult::BothNames && !renamed_) {
        result = StepResult::Done;  // the first name stays beside, a temporary like any other
    }
    if (result == StepResult::Done) {
        impl_->name = target;
        renamed_ = true;
        RemoveNothingOnEnd();
    }
    return result;
}

StepResult TemporaryFile::RenameInPlaceOf(const std::wstring& name, SourceFile& replaced) {
    if (!impl_ || renamed_ || !replaced.impl_) {
        return StepResult::Failed;
    }
    const Name target = impl_->directory->In(Bytes(name));
    // The name is looked at, then replaced: under the directory's lock no run of this program
    // changes it in between. The file it stood for is still held open, so its number is its own.
    const std::optional<FileIdentity> there = IdentityAt(target);
    if (!there) {
        return NotFoundOrFailed(errno);
    }
    if (!(*there == replaced.impl_->named)) {
        return StepResult::Failed;
    }
    const EndSignalsHeld held;
    if (Renameat2(target.at, impl_->name.c_str(), target.c_str(), 0) != 0) {
        return ResultFor(errno);
    }
    Report("rename-replacing", impl_->name.path, target.path);
    impl_->name = target;
    renamed_ = true;
    RemoveNothingOnEnd();
    return StepResult::Done;
}

StepResult TemporaryFile::Remove() {
    if (!impl_) {
        return StepResult::Failed;
    }
    StepResult removed = StepResult::Failed;
    {
        const EndSignalsHeld held;
        removed = Unlinkat(impl_->name.at, impl_->name.c_str()) == 0 ? StepResult::Done
                                                                     : NotFoundOrFailed(errno);
        RemoveNothingOnEnd();
    }
    if (removed == StepResult::Done) {
        Report("unlink", impl_->name.path);
    }
    impl_.reset();
    return removed;
}

// ---- Names anywhere ---------------------------------------------------------------------------

bool FlushDirectory(const std::wstring& directory) { return FlushDirectoryPath(Bytes(directory)); }

StepResult RemoveFile(const std::wstring& path) {
    // unlink removes a file whatever its mode, as long as the directory may be written.
    const std::string bytes = Bytes(path);
    if (Unlinkat(AT_FDCWD, bytes.c_str()) != 0) {
        return ResultFor(errno);
    }
    Report("unlink", bytes);
    return StepResult::Done;
}

// ---- Time and the test seam -------------------------------------------------------------------

std::uint64_t CurrentFileTime() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFrom(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

int CompareFileTimes(std::uint64_t first, std::uint64_t second) {
    return first < second ? -1 : (first > second ? 1 : 0);
}

void SetSystemCallHook(SystemCallHook hook) { systemCallHook = hook; }

}  // namespace platform
