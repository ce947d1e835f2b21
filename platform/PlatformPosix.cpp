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

int OpenPath(const char* path, int flags, mode_t mode = 0) {
    return SeamAllows("open") ? ::open(path, flags, mode) : -1;
}

// The open that makes a new file, named apart: only it can find its name taken.
int CreateExclusive(const char* path, mode_t mode) {
    return SeamAllows("open(O_CREAT|O_EXCL)")
               ? ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode)
               : -1;
}

int OpenAt(int directory, const char* name, int flags) {
    return SeamAllows("openat") ? ::openat(directory, name, flags) : -1;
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

ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset) {
    SystemCallVerdict verdict;
    if (!SeamAllows("pread", &verdict)) {
        return -1;
    }
    return verdict.shortCount ? 0 : ::pread(fd, buffer, count, offset);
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
int Renameat2(const char* from, const char* to, unsigned flags) {
    const char* name = flags == RENAME_NOREPLACE  ? "renameat2(RENAME_NOREPLACE)"
                       : flags == RENAME_EXCHANGE ? "renameat2(RENAME_EXCHANGE)"
                                                  : "renameat2";
    return SeamAllows(name) ? ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) : -1;
}

int Linkat(const char* from, const char* to, int flags) {
    return SeamAllows("linkat") ? ::linkat(AT_FDCWD, from, AT_FDCWD, to, flags) : -1;
}

int Unlinkat(int directory, const char* name) {
    return SeamAllows("unlinkat") ? ::unlinkat(directory, name, 0) : -1;
}

int Flock(int fd, int operation) { return SeamAllows("flock") ? ::flock(fd, operation) : -1; }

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

// What `path` itself names, a symbolic link included; nothing, with errno set, when it cannot be
// told.
std::optional<FileIdentity> IdentityAt(const std::string& path) {
    struct stat status {};
    if (Fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return IdentityOf(status);
}

// True when `path` still names the file open as `fd`.
bool StillNames(const std::string& path, int fd) {
    struct stat held {};
    return Fstat(fd, &held) == 0 && IdentityAt(path) == IdentityOf(held);
}

// ---- Renames that never replace ---------------------------------------------------------------

// Neither rename flags nor hard links (exFAT, FAT through FUSE): the new name is looked at, then
// the rename is made. A second run that takes `to` in the moment between would have its file
// replaced by this one; the README says what that can lead to.
StepResult RenameAfterLook(const std::string& from, const std::string& to) {
    struct stat status {};
    if (Fstatat(AT_FDCWD, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return StepResult::TargetExists;
    }
    if (errno != ENOENT) {
        return StepResult::Failed;
    }
    if (Renameat2(from.c_str(), to.c_str(), 0) != 0) {
        return ResultFor(errno);
    }
    Report("rename-replacing", from, to);
    return StepResult::Done;
}

// Makes the names changed in `directory` so far durable; true, having done nothing, where the
// file system cannot flush a directory at all.
bool FlushDirectoryBytes(const std::string& directory) {
    const ScopedFd fd(OpenPath(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    if (FsyncDirectory(fd.get()) == 0) {
        Report("flushdir", directory);
        return true;
    }
    return DirectoryFlushUnsupported(errno);
}

// The second name `to` goes again: Failed, as nothing changed; BothNames where that fails too.
// Where the link was made durable, so is its removal, as far as the directory can be flushed:
// should that fail, a power cut leaves the one state or the other, both of which a later run gets
// out of, and the caller is told of the one it sees now.
StepResult TakeBackLink(const std::string& to, const std::string& directory, bool flushed) {
    if (Unlinkat(AT_FDCWD, to.c_str()) != 0) {
        return StepResult::BothNames;
    }
    Report("unlink", to);
    if (flushed) {
        [[maybe_unused]] const bool removalFlushed = FlushDirectoryBytes(directory);
    }
    return StepResult::Failed;
}

// Where the file system has no RENAME_NOREPLACE: a hard link refuses an existing `to` as well,
// and the old name then goes. The new name is made durable first, so that a power cut between
// the two leaves both names, never neither. The old name stays where it is seen to name another
// file, and counts as gone where it is gone: another run may have moved it on meanwhile, and the
// file then has its new name alone. Where the new name is gone already (another run moved it on,
// or removed it as a second name of its own module), the old one may be the file's last: it
// stays, and the rename counts as not made. Where a look fails, the removal goes ahead as without
// it.
StepResult RenameByLink(const std::string& from, const std::string& to) {
    if (Linkat(from.c_str(), to.c_str(), 0) != 0) {
        return LinksUnsupported(errno) ? RenameAfterLook(from, to) : ResultFor(errno);
    }
    Report("link", from, to);
    const fs::path parent = fs::path(to).parent_path();
    const std::string directory = parent.empty() ? "." : parent.string();
    if (!FlushDirectoryBytes(directory)) {
        return TakeBackLink(to, directory, false);
    }
    const std::optional<FileIdentity> linked = IdentityAt(to);
    if (!linked && errno == ENOENT) {
        return StepResult::Failed;
    }
    const std::optional<FileIdentity> old = IdentityAt(from);
    if ((!old && errno == ENOENT) || (linked && old && !(*old == *linked))) {
        return StepResult::Done;
    }
    if (Unlinkat(AT_FDCWD, from.c_str()) == 0) {
        Report("unlink", from);
        return StepResult::Done;
    }
    return errno == ENOENT ? StepResult::Done : TakeBackLink(to, directory, true);
}

StepResult RenameNoReplaceBytes(const std::string& from, const std::string& to) {
    if (Renameat2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) {
        Report("rename", from, to);
        return StepResult::Done;
    }
    return RenameFlagUnsupported(errno) ? RenameByLink(from, to) : ResultFor(errno);
}

// ---- Directories ------------------------------------------------------------------------------

// Calls `visit` with the open directory and the name of each of its entries that begins with
// `prefix`, one at a time in the order the system lists them, so that each can be looked at and
// removed relative to the open directory without walking the whole path again. Lists nothing when
// the directory cannot be read; an error part-way ends the listing as its end would.
void WalkDirectory(const std::wstring& directory, const std::wstring& prefix,
                   const std::function<void(int, const char*)>& visit) {
    const std::string bytesPrefix = Bytes(prefix);
    ScopedFd fd(OpenPath(Bytes(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// True when the first `size` bytes of the files open as `mine` and `theirs` are the same.
bool SameBytes(int mine, int theirs, off_t size) {
    std::vector<char> ours(1 << 20), compared(1 << 20);
    for (off_t offset = 0; offset < size;) {
        const ssize_t got = Pread(mine, ours.data(), ours.size(), offset);
        if (got <= 0) {
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t n =
                Pread(theirs, compared.data(), static_cast<std::size_t>(got - done), offset + done);
            if (n <= 0 || std::memcmp(ours.data() + done, compared.data(),
                                      static_cast<std::size_t>(n)) != 0) {
                return false;
            }
            done += n;
        }
        offset += got;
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
    WalkDirectory(directory, namePrefix, [&](int listed, const char* name) {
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

Presence Probe(const std::wstring& path) {
    const std::string bytes = Bytes(path);
    struct stat status {};
    // The name itself first: a symbolic link takes its name whatever it names.
    if (Fstatat(AT_FDCWD, bytes.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only these say that nothing is there; an I/O error, say, tells nothing either way.
        return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
    }
    if (!S_ISLNK(status.st_mode)) {
        return Presence::Present;
    }
    if (Fstatat(AT_FDCWD, bytes.c_str(), &status, 0) == 0) {
        return Presence::Present;
    }
    // A link to nothing, or to a link that goes round in a circle, names no file.
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Presence::LinkToNothing
                                                                 : Presence::Unknown;
}

// ---- SourceFile -------------------------------------------------------------------------------

struct SourceFile::Impl {
    Kind Examine();

    std::string path;     // the name it was opened by
    std::string newName;  // the name NameAs gave it, until taken back
    ScopedFd data;        // the file read, opened for reading once known to be regular
    Kind kind = Kind::Failed;
    FileIdentity named;  // what `path` itself names: the file, or the link
    FileIdentity read;   // the file read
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
    ScopedFd name(OpenPath(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!name.valid()) {
        return KindOfFailure(errno);
    }
    if (Fstat(name.get(), &status) != 0) {
        return Kind::Failed;
    }
    named = IdentityOf(status);
    const bool link = S_ISLNK(status.st_mode);
    // For a link, what it names, still without its data.
    ScopedFd file = link ? ScopedFd(OpenPath(path.c_str(), O_PATH | O_CLOEXEC)) : std::move(name);
    if (!file.valid()) {
        return KindOfFailure(errno);
    }
    if (link && Fstat(file.get(), &status) != 0) {
        return Kind::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        return Kind::NotRegular;
    }
    // Opened for reading only now that it is known to be a regular file: that very file, through
    // its descriptor, whatever the path names by now.
    data.reset(OpenPath(ThroughDescriptor(file.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!data.valid()) {
        return Kind::Failed;
    }
    read = IdentityOf(status);
    size = static_cast<std::uint64_t>(status.st_size);
    mode = status.st_mode;
    return link ? Kind::LinkToRegular : Kind::Regular;
}

void SourceFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

SourceFile SourceFile::Open(const std::wstring& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = Bytes(path);
    impl->kind = impl->Examine();
    return SourceFile(impl.release());
}

SourceFile::Kind SourceFile::kind() const { return impl_ ? impl_->kind : Kind::Failed; }
std::uint64_t SourceFile::size() const { return impl_ ? impl_->size : 0; }
FileIdentity SourceFile::identity() const { return impl_ ? impl_->read : FileIdentity{}; }
FileIdentity SourceFile::nameIdentity() const { return impl_ ? impl_->named : FileIdentity{}; }

StepResult SourceFile::NameAs(const std::wstring& to) {
    if (kind() != Kind::Regular || !impl_->newName.empty()) {
        return StepResult::Failed;
    }
    const std::string target = Bytes(to);
    // A second name for the open file itself, through its descriptor: whatever has taken the name
    // it was opened by since, no other file can arrive.
    if (Linkat(ThroughDescriptor(impl_->data.get()).c_str(), target.c_str(), AT_SYMLINK_FOLLOW) !=
        0) {
        // Where the file cannot have a second name (no hard links, or none to a file of another
        // owner), a rename by name could move a file that took the name since it was opened: the
        // caller copies the bytes of the open file instead, as across file systems.
        return LinksUnsupported(errno) ? StepResult::CrossDevice : ResultFor(errno);
    }
    Report("link", impl_->path, target);
    impl_->newName = target;
    return StepResult::Done;
}

StepResult SourceFile::TakeBackName() {
    if (!impl_ || impl_->newName.empty()) {
        return StepResult::Failed;
    }
    // The second name goes, as long as it is still this file's.
    const std::optional<FileIdentity> now = IdentityAt(impl_->newName);
    if (!now || !(*now == impl_->read)) {
        return StepResult::Failed;
    }
    if (Unlinkat(AT_FDCWD, impl_->newName.c_str()) != 0) {
        return StepResult::Failed;
    }
    Report("unlink", impl_->newName);
    impl_->newName.clear();
    return StepResult::Done;
}

StepResult SourceFile::Remove() {
    if (!impl_) {
        return StepResult::Failed;
    }
    // By name, as POSIX removes; never a file that has taken the name since.
    const std::optional<FileIdentity> now = IdentityAt(impl_->path);
    if (!now) {
        return NotFoundOrFailed(errno);
    }
    if (!(*now == impl_->named)) {
        return StepResult::NotFound;
    }
    if (Unlinkat(AT_FDCWD, impl_->path.c_str()) != 0) {
        return NotFoundOrFailed(errno);
    }
    Report("unlink", impl_->path);
    return StepResult::Done;
}

// ---- TemporaryFile ----------------------------------------------------------------------------

struct TemporaryFile::Impl {
    StepResult ExchangeInPlaceOf(const std::string& target, const FileIdentity& replaced);
    StepResult ReplaceAfterLook(const std::string& target, const FileIdentity& replaced);
    StepResult AfterTheExchangeBackFailed(const std::string& target, int error);
    static bool RemoveIfACopyOf(const std::string& name, int fd);
    void GiveBackWhatCameHere(const std::string& target);
    void LetTheNameGo();
    StepResult Lock();

    // In place before the file exists, so that no end signal can leave it behind.
    EndSignalHandler handler;
    std::string path;  // its name now
    ScopedFd fd;
    bool nameMayBeAnothers = false;  // `path` may hold another run's file now
};

void TemporaryFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

// Held until it is renamed or gone. Another run's clean-up takes the lock before it removes a
// temporary, and removes only what it could lock; if one did so in the moment between the
// creation and this lock, the file has no name any more: TargetExists, and another name is tried.
StepResult TemporaryFile::Impl::Lock() {
    int locked;
    while ((locked = Flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat created {};
    if (locked != 0 || Fstat(fd.get(), &created) != 0) {
        return StepResult::Failed;
    }
    return created.st_nlink == 0 ? StepResult::TargetExists : StepResult::Done;
}

TemporaryFile TemporaryFile::Create(const std::wstring& path, StepResult* result) {
    auto impl = std::make_unique<Impl>();
    impl->path = Bytes(path);
    {
        // Named for removal at once, so that no signal can leave it behind; and only once it is
        // ours, so that the handler never removes what another made under that name. Private
        // while it is written; O_EXCL never opens what someone else made.
        const EndSignalsHeld held;
        impl->fd.reset(CreateExclusive(impl->path.c_str(), 0600));
        if (!impl->fd.valid()) {
            *result = errno == EEXIST ? StepResult::TargetExists : StepResult::Failed;
            return TemporaryFile(nullptr);
        }
        RemoveOnEnd(impl->path);
    }
    Report("create", impl->path);
    TemporaryFile temporary(impl.release());
    *result = temporary.impl_->Lock();
    if (*result != StepResult::Done) {
        return TemporaryFile(nullptr);  // `temporary` is removed on the way out
    }
    return temporary;
}

bool TemporaryFile::CopyFrom(SourceFile& source) {
    if (!impl_ || !source.impl_ || !source.impl_->data.valid() ||
        !CopyAll(source.impl_->data.get(), impl_->fd.get(), source.impl_->size)) {
        return false;
    }
    Report("write", impl_->path, source.impl_->path);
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
    Report("flush", impl_->path);
    return true;
}

StepResult TemporaryFile::RenameTo(const std::wstring& name) {
    if (!impl_) {
        return StepResult::Failed;
    }
    // Once renamed, the file's name is one that other runs act on too: it goes on only from a name
    // that is still this file's.
    if (renamed_ && !StillNames(impl_->path, impl_->fd.get())) {
        return StepResult::Failed;
    }
    const std::string target = Bytes(name);
    // The new name and what an end signal removes change together: a renamed file stays.
    const EndSignalsHeld held;
    StepResult result = RenameNoReplaceBytes(impl_->path, target);
    if (result == StepResult::BothNames && !renamed_) {
        result = StepResult::Done;  // the first name stays beside, a temporary like any other
    }
    if (result == StepResult::Done) {
        impl_->path = target;
        renamed_ = true;
        RemoveNothingOnEnd();
    }
    return result;
}

// The two names are exchanged in one step, which fails where nothing stands at `target`; what
// came to the first name must be the file to be replaced, or the exchange is undone.
StepResult TemporaryFile::Impl::ExchangeInPlaceOf(const std::string& target,
                                                  const FileIdentity& replaced) {
    Report("exchange", path, target);
    if (IdentityAt(path) == replaced) {
        // The replaced file goes. Should that fail, it is left under the first name, which nobody
        // holds: the next run removes it, and its bytes are in the copy anyway.
        if (Unlinkat(AT_FDCWD, path.c_str()) == 0) {
            Report("unlink", path);
        }
        return StepResult::Done;
    }
    if (Renameat2(path.c_str(), target.c_str(), RENAME_EXCHANGE) == 0) {
        Report("exchange", path, target);
        const std::optional<FileIdentity> here = IdentityAt(path);
        struct stat own {};
        const bool known = here && Fstat(fd.get(), &own) == 0;
        if (!known) {
            LetTheNameGo();  // what came here is not known to be this copy
        } else if (!(*here == IdentityOf(own))) {
            GiveBackWhatCameHere(target);
        }
        return StepResult::Failed;
    }
    return AfterTheExchangeBackFailed(target, errno);
}

// What stood at `target` has the first name, and the exchange back failed: where it found nothing
// at `target`, another run moved this copy on from there in the moment. The first name is this
// run's own, and only a later run's clean-up would remove what stays under it: a copy of the very
// bytes (another run's) goes now, as this copy holds them under a name of its own; any other file
// (a download placed at `target` before this run's exchange) gets `target` back while it is
// free. The run goes on from here: its copy holds the module's name, or another run moved it on.
StepResult TemporaryFile::Impl::AfterTheExchangeBackFailed(const std::string& target, int error) {
    if (RemoveIfACopyOf(path, fd.get()) || error != ENOENT ||
        Renameat2(path.c_str(), target.c_str(), RENAME_NOREPLACE) != 0) {
        return StepResult::Done;  // anything still here stays for the clean-up
    }
    Report("rename", path, target);
    LetTheNameGo();
    return StepResult::Failed;
}

// The exchange back brought another file to the first name: one that took `target` after another
// run had moved this copy on from there (a download placed in the moment, say). Exchanged once
// more, it has `target` again, and what that brings here goes if it holds the very bytes of this
// copy. Whatever stays under the first name is no longer this run's, and stays.
void TemporaryFile::Impl::GiveBackWhatCameHere(const std::string& target) {
    LetTheNameGo();
    if (Renameat2(path.c_str(), target.c_str(), RENAME_EXCHANGE) == 0) {
        Report("exchange", path, target);
        [[maybe_unused]] const bool removed = RemoveIfACopyOf(path, fd.get());  // else it stays
    }
}

// The first name may hold another run's file from now on: an end signal leaves it, and it goes
// with this copy only while it is seen to be this copy's.
void TemporaryFile::Impl::LetTheNameGo() {
    nameMayBeAnothers = true;
    RemoveNothingOnEnd();
}

// Removes the file at `name` when it is another file than the one open as `fd` (which another run
// may have brought back there), holds exactly its bytes, while that still has a name of its own,
// and is still the file at `name` as it goes; true when it went.
bool TemporaryFile::Impl::RemoveIfACopyOf(const std::string& name, int fd) {
    const ScopedFd there(OpenPath(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat own {
    }, other{};
    if (!there.valid() || Fstat(fd, &own) != 0 || own.st_nlink == 0 ||
        Fstat(there.get(), &other) != 0 || !S_ISREG(other.st_mode) ||
        IdentityOf(other) == IdentityOf(own) || other.st_size != own.st_size ||
        !SameBytes(fd, there.get(), own.st_size) || !StillNames(name, there.get()) ||
        Unlinkat(AT_FDCWD, name.c_str()) != 0) {
        return false;
    }
    Report("unlink", name);
    return true;
}

// A file system that cannot exchange two names: the file there is looked at, then replaced.
StepResult TemporaryFile::Impl::ReplaceAfterLook(const std::string& target,
                                                 const FileIdentity& replaced) {
    const std::optional<FileIdentity> there = IdentityAt(target);
    if (!there) {
        return NotFoundOrFailed(errno);
    }
    if (!(*there == replaced)) {
        return StepResult::Failed;
    }
    if (Renameat2(path.c_str(), target.c_str(), 0) != 0) {
        return ResultFor(errno);
    }
    Report("rename-replacing", path, target);
    return StepResult::Done;
}

StepResult TemporaryFile::RenameInPlaceOf(const std::wstring& name, const FileIdentity& replaced) {
    if (!impl_ || renamed_) {
        return StepResult::Failed;
    }
    const std::string target = Bytes(name);
    const EndSignalsHeld held;
    StepResult result;
    if (Renameat2(impl_->path.c_str(), target.c_str(), RENAME_EXCHANGE) == 0) {
        result = impl_->ExchangeInPlaceOf(target, replaced);
    } else if (RenameFlagUnsupported(errno)) {
        result = impl_->ReplaceAfterLook(target, replaced);
    } else {
        result = ResultFor(errno);
    }
    if (result == StepResult::Done) {
        impl_->path = target;
        renamed_ = true;
        RemoveNothingOnEnd();
    }
    return result;
}

bool TemporaryFile::HoldsTheBytesOf(SourceFile& other) {
    struct stat own {};
    return impl_ && other.impl_ && other.impl_->data.valid() && Fstat(impl_->fd.get(), &own) == 0 &&
           static_cast<std::uint64_t>(own.st_size) == other.size() &&
           SameBytes(impl_->fd.get(), other.impl_->data.get(), own.st_size);
}

StepResult TemporaryFile::Remove() {
    if (!impl_) {
        return StepResult::Failed;
    }
    StepResult removed = StepResult::Failed;
    {
        const EndSignalsHeld held;
        // Under its first name nobody else removes or renames it while it is locked, unless an
        // exchange of this run's brought another file there; once renamed, it goes only while the
        // name is still this file's.
        if ((!renamed_ && !impl_->nameMayBeAnothers) || StillNames(impl_->path, impl_->fd.get())) {
            removed = Unlinkat(AT_FDCWD, impl_->path.c_str()) == 0 ? StepResult::Done
                                                                   : NotFoundOrFailed(errno);
        }
        RemoveNothingOnEnd();
    }
    if (removed == StepResult::Done) {
        Report("unlink", impl_->path);
    }
    impl_.reset();
    return removed;
}

// ---- Names in a directory ---------------------------------------------------------------------

bool FlushDirectory(const std::wstring& directory) {
    // fsync on the directory makes the renames and removals inside it durable.
    return FlushDirectoryBytes(Bytes(directory));
}

StepResult RenameNoReplace(const std::wstring& from, const std::wstring& to) {
    return RenameNoReplaceBytes(Bytes(from), Bytes(to));
}

StepResult RemoveFile(const std::wstring& path) {
    // unlink removes a file whatever its mode, as long as the directory may be written.
    const std::string bytes = Bytes(path);
    if (Unlinkat(AT_FDCWD, bytes.c_str()) != 0) {
        return ResultFor(errno);
    }
    Report("unlink", bytes);
    return StepResult::Done;
}

// A link under a temporary's name is a parked module's link that an exchange brought there and
// whose removal failed; it goes, and the file it names stays.
void RemoveLinkAt(int listed, const char* name, const std::wstring& directory) {
    struct stat named {};
    if (Fstatat(listed, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode) &&
        Unlinkat(listed, name) == 0) {
        Report("unlink", Bytes(directory) + name);
    }
}

void RemoveAbandonedTemporaries(const std::wstring& directory,
                                const std::function<bool(const std::wstring&)>& isTemporary) {
    WalkDirectory(directory, std::wstring(), [&](int listed, const char* name) {
        if (!isTemporary(WideFromUtf8(name))) {
            return;
        }
        const ScopedFd fd(OpenAt(listed, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid() && errno == ELOOP) {
            RemoveLinkAt(listed, name, directory);
            return;
        }
        struct stat held {
        }, named{};
        // A writer that is still at work holds the lock; only a file nobody holds is abandoned.
        // It must still be the file under that name when it goes. Unlinking needs no write
        // permission on the file, so a read-only one goes too.
        if (fd.valid() && Fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) &&
            Flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            Fstatat(listed, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            IdentityOf(named) == IdentityOf(held) && Unlinkat(listed, name) == 0) {
            Report("unlink", Bytes(directory) + name);
        }
    });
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
