// The POSIX (Linux) backend of the platform layer.
#include "platform/Platform.h"

#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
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

// ---- The system calls of the file operations, each through the test seam ----------------------

SystemCallHook systemCallHook = nullptr;

// Asks the seam about the call `name`: false when it is to fail, with errno set as the call itself
// would have set it.
bool Allowed(const char* name, bool* shortCount = nullptr) {
    if (systemCallHook == nullptr) {
        return true;
    }
    const SystemCallVerdict verdict = systemCallHook(name);
    if (verdict.error != 0) {
        errno = verdict.error;
        return false;
    }
    if (shortCount != nullptr) {
        *shortCount = verdict.shortCount;
    }
    return true;
}

int OpenPath(const char* path, int flags, mode_t mode = 0) {
    return Allowed("open") ? ::open(path, flags, mode) : -1;
}

int OpenAt(int directory, const char* name, int flags) {
    return Allowed("openat") ? ::openat(directory, name, flags) : -1;
}

int CloseFd(int fd) {
    // Linux releases the descriptor whatever close reports, so a failing close releases it too.
    if (!Allowed("close")) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return ::close(fd);
}

int Fstat(int fd, struct stat* status) { return Allowed("fstat") ? ::fstat(fd, status) : -1; }

int Fstatat(int directory, const char* path, struct stat* status, int flags) {
    return Allowed("fstatat") ? ::fstatat(directory, path, status, flags) : -1;
}

int Statx(int directory, const char* name, int flags, unsigned mask, struct statx* status) {
    return Allowed("statx") ? ::statx(directory, name, flags, mask, status) : -1;
}

ssize_t Read(int fd, void* buffer, std::size_t count) {
    bool ended = false;
    if (!Allowed("read", &ended)) {
        return -1;
    }
    return ended ? 0 : ::read(fd, buffer, count);
}

ssize_t Pread(int fd, void* buffer, std::size_t count, off_t offset) {
    bool ended = false;
    if (!Allowed("pread", &ended)) {
        return -1;
    }
    return ended ? 0 : ::pread(fd, buffer, count, offset);
}

ssize_t Write(int fd, const void* buffer, std::size_t count) {
    bool shortCount = false;
    if (!Allowed("write", &shortCount)) {
        return -1;
    }
    return ::write(fd, buffer, shortCount ? std::max<std::size_t>(1, count / 2) : count);
}

ssize_t CopyFileRange(int input, int output, std::size_t count) {
    bool shortCount = false;
    if (!Allowed("copy_file_range", &shortCount)) {
        return -1;
    }
    return ::copy_file_range(input, nullptr, output, nullptr,
                             shortCount ? std::max<std::size_t>(1, count / 2) : count, 0);
}

int Fsync(int fd) { return Allowed("fsync") ? ::fsync(fd) : -1; }

int Fchmod(int fd, mode_t mode) { return Allowed("fchmod") ? ::fchmod(fd, mode) : -1; }

int Renameat2(const char* from, const char* to, unsigned flags) {
    return Allowed("renameat2") ? ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) : -1;
}

int Linkat(const char* from, const char* to) {
    return Allowed("linkat") ? ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) : -1;
}

int Unlinkat(int directory, const char* name) {
    return Allowed("unlinkat") ? ::unlinkat(directory, name, 0) : -1;
}

int Flock(int fd, int operation) { return Allowed("flock") ? ::flock(fd, operation) : -1; }

// A file descriptor with one owner, closed when the owner goes.
class ScopedFd {
  public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~ScopedFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            CloseFd(fd_);  // what it reports changes nothing: every write was flushed and checked
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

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

// Renames without ever replacing `target`; 0 or the error. Where the file system knows no
// RENAME_NOREPLACE, link() refuses an existing target as well.
int RenameNoReplaceBytes(const std::string& source, const std::string& target) {
    if (Renameat2(source.c_str(), target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    if (Linkat(source.c_str(), target.c_str()) != 0) {
        return errno;
    }
    if (Unlinkat(AT_FDCWD, source.c_str()) != 0) {
        const int error = errno;
        Unlinkat(AT_FDCWD, target.c_str());  // the same file is still there under `source`
        return error;
    }
    return 0;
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

// A step that found nothing to act on, or failed otherwise.
StepResult NotFoundOrFailed(int error) {
    return ResultFor(error) == StepResult::NotFound ? StepResult::NotFound : StepResult::Failed;
}

// Calls `visit` with the open directory and the name of each of its entries that begins with
// `prefix`, one at a time in the order the system lists them, so that each can be looked at and
// removed relative to the open directory without walking the whole path again. Lists nothing when
// the directory cannot be read; an error part-way ends the listing as its end would.
void WalkDirectory(const std::wstring& directory, const std::wstring& prefix,
                   const std::function<void(int, const char*)>& visit) {
    const std::string bytesPrefix = Bytes(prefix);
    const int fd = OpenPath(Bytes(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* const listing = Allowed("fdopendir") ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        CloseFd(fd);
        return;
    }
    while (const struct dirent* found = Allowed("readdir") ? ::readdir(listing) : nullptr) {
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

// ---- Ending while a temporary exists ----------------------------------------------------------

// The signals that ask a process to end. While a temporary file exists their handler removes it,
// then ends the process as the signal would have. Only async-signal-safe calls are made in it, and
// none through the test seam.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kEndSignalCount = std::size(kEndSignals);
char removeOnEnd[PATH_MAX];
volatile sig_atomic_t removeOnEndSet = 0;
struct sigaction previousActions[kEndSignalCount];
bool installed[kEndSignalCount];

void OnEndSignal(int signal) {
    if (removeOnEndSet) {
        ::unlink(removeOnEnd);
    }
    for (std::size_t i = 0; i < kEndSignalCount; ++i) {
        if (kEndSignals[i] == signal) {
            ::sigaction(signal, &previousActions[i], nullptr);
        }
    }
    // Delivered as soon as this handler returns, with the disposition the process had before.
    ::raise(signal);
}

// Holds the end signals back for the life of the object, so that a change of a path and of what
// the handler removes happen together.
class EndSignalsHeld {
  public:
    EndSignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : kEndSignals) {
            sigaddset(&set, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~EndSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    EndSignalsHeld(const EndSignalsHeld&) = delete;
    EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

// Names the path the end-signal handler removes; call with the end signals held.
void SetRemoveOnEnd(const std::string& path) {
    removeOnEndSet = 0;
    if (path.size() < sizeof removeOnEnd) {
        std::memcpy(removeOnEnd, path.c_str(), path.size() + 1);
        removeOnEndSet = 1;
    }
}

// The handler is in place from construction to destruction; a signal the process ignores stays
// ignored (a run started under nohup, say).
class EndSignalHandler {
  public:
    EndSignalHandler() {
        const EndSignalsHeld held;
        for (std::size_t i = 0; i < kEndSignalCount; ++i) {
            struct sigaction action {};
            action.sa_handler = &OnEndSignal;
            sigemptyset(&action.sa_mask);
            installed[i] = ::sigaction(kEndSignals[i], nullptr, &previousActions[i]) == 0 &&
                           previousActions[i].sa_handler != SIG_IGN &&
                           ::sigaction(kEndSignals[i], &action, nullptr) == 0;
        }
    }
    ~EndSignalHandler() {
        const EndSignalsHeld held;
        removeOnEndSet = 0;
        for (std::size_t i = 0; i < kEndSignalCount; ++i) {
            if (installed[i]) {
                ::sigaction(kEndSignals[i], &previousActions[i], nullptr);
            }
        }
    }
    EndSignalHandler(const EndSignalHandler&) = delete;
    EndSignalHandler& operator=(const EndSignalHandler&) = delete;
};

// Copies `size` bytes from `input` to `output`; false on an error or a short count.
bool CopyAll(int input, int output, std::uint64_t size) {
    std::uint64_t copied = 0;
    // The kernel copies without taking the bytes through this process where it can; across file
    // systems it may refuse, and the bytes then go through a buffer. Either way a source that ends
    // early or a write that cannot go on (disk full, file-size limit) ends the copy as a failure.
    bool inKernel = true;
    std::vector<char> buffer;
    while (copied < size) {
        if (inKernel) {
            const ssize_t n = CopyFileRange(input, output, size - copied);
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && copied == 0 &&
                       (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP)) {
                inKernel = false;
                buffer.resize(1 << 20);
            } else {
                return false;  // an error, or the file ended early
            }
            continue;
        }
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
                return false;
            }
            written += n;
        }
        copied += static_cast<std::uint64_t>(got);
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
    struct stat status {};
    if (Fstatat(AT_FDCWD, Bytes(path).c_str(), &status, 0) == 0) {
        return Presence::Present;
    }
    // Only these say that nothing is there; an I/O error, say, tells nothing either way.
    return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// ---- SourceFile -------------------------------------------------------------------------------

struct SourceFile::Impl {
    Kind Examine();

    std::string path;  // the name it was opened by, or has been given since
    ScopedFd data;     // the file read, opened for reading once known to be regular
    Kind kind = Kind::Failed;
    FileIdentity named;  // what `path` itself names: the file, or the link
    FileIdentity read;   // the file read
    std::uint64_t size = 0;
    mode_t mode = 0;
};

SourceFile::Kind SourceFile::Impl::Examine() {
    const auto kindOfFailure = [] {
        return errno == ENOENT || errno == ENOTDIR ? Kind::Missing : Kind::Failed;
    };
    // O_PATH with O_NOFOLLOW opens the name itself, a symbolic link included, and no data: a named
    // pipe or a device is never opened for real.
    ScopedFd name(OpenPath(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!name.valid()) {
        return kindOfFailure();
    }
    struct stat status {};
    if (Fstat(name.get(), &status) != 0) {
        return Kind::Failed;
    }
    named = IdentityOf(status);
    const bool link = S_ISLNK(status.st_mode);
    ScopedFd file;
    if (link) {
        // What the link names, still without its data.
        file.reset(OpenPath(path.c_str(), O_PATH | O_CLOEXEC));
        if (!file.valid()) {
            return kindOfFailure();
        }
        if (Fstat(file.get(), &status) != 0) {
            return Kind::Failed;
        }
    } else {
        file = std::move(name);
    }
    if (!S_ISREG(status.st_mode)) {
        return Kind::NotRegular;
    }
    // Opened for reading only now that it is known to be a regular file: that very file, through
    // its descriptor, whatever the path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    data.reset(OpenPath(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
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

StepResult SourceFile::RenameTo(const std::wstring& to) {
    if (kind() != Kind::Regular) {
        return StepResult::Failed;
    }
    const std::string target = Bytes(to);
    if (const int error = RenameNoReplaceBytes(impl_->path, target); error != 0) {
        return ResultFor(error);
    }
    // POSIX renames by name, and the name may have gone to another file since it was opened: what
    // arrived must be the very file, or it goes back where it came from.
    if (!(IdentityAt(target) == impl_->read)) {
        RenameNoReplaceBytes(target, impl_->path);
        return StepResult::Failed;
    }
    impl_->path = target;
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
        return StepResult::Failed;
    }
    return Unlinkat(AT_FDCWD, impl_->path.c_str()) == 0 ? StepResult::Done
                                                        : NotFoundOrFailed(errno);
}

// ---- TemporaryFile ----------------------------------------------------------------------------

struct TemporaryFile::Impl {
    // In place before the file exists, so that no end signal can leave it behind.
    EndSignalHandler handler;
    std::string path;  // its name now
    ScopedFd fd;
};

void TemporaryFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

TemporaryFile TemporaryFile::Create(const std::wstring& path, StepResult* result) {
    auto impl = std::make_unique<Impl>();
    impl->path = Bytes(path);
    int error = 0;
    {
        // Named for removal at once, so that no signal can leave it behind; and only once it is
        // ours, so that the handler never removes what another made under that name. Private
        // while it is written; O_EXCL never opens what someone else made.
        const EndSignalsHeld held;
        impl->fd.reset(OpenPath(impl->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (impl->fd.valid()) {
            SetRemoveOnEnd(impl->path);
        } else {
            error = errno;
        }
    }
    if (error != 0) {
        *result = error == EEXIST ? StepResult::TargetExists : StepResult::Failed;
        return TemporaryFile(nullptr);
    }
    TemporaryFile temporary(impl.release());
    // Held until it is kept or gone. Another run's clean-up takes the lock before it removes a
    // temporary, and removes only what it could lock; if one did so in the moment between the
    // creation and this lock, the file has no name any more and another is tried.
    const int fd = temporary.impl_->fd.get();
    int locked;
    while ((locked = Flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat created {};
    if (locked != 0 || Fstat(fd, &created) != 0) {
        *result = StepResult::Failed;
        return TemporaryFile(nullptr);  // `temporary` is discarded on the way out
    }
    if (created.st_nlink == 0) {
        *result = StepResult::TargetExists;
        return TemporaryFile(nullptr);
    }
    *result = StepResult::Done;
    return temporary;
}

bool TemporaryFile::CopyFrom(SourceFile& source) {
    return impl_ && source.impl_ && source.impl_->data.valid() &&
           CopyAll(source.impl_->data.get(), impl_->fd.get(), source.impl_->size);
}

bool TemporaryFile::TakeAccessOf(const SourceFile& source) {
    // Written through this descriptor, opened while the mode allowed it, even once read-only.
    return impl_ && source.impl_ && Fchmod(impl_->fd.get(), source.impl_->mode & 07777) == 0;
}

bool TemporaryFile::Flush() { return impl_ && Fsync(impl_->fd.get()) == 0; }

StepResult TemporaryFile::Keep(const std::wstring& name) {
    if (!impl_) {
        return StepResult::Failed;
    }
    // Once kept, the file's name is one that other runs act on too: it goes on only from a name
    // that is still this file's.
    if (kept_ && !StillNames(impl_->path, impl_->fd.get())) {
        return StepResult::Failed;
    }
    const std::string target = Bytes(name);
    // The new name and what an end signal removes change together: a kept file stays.
    const EndSignalsHeld held;
    const int error = RenameNoReplaceBytes(impl_->path, target);
    if (error == 0) {
        impl_->path = target;
        kept_ = true;
        removeOnEndSet = 0;
    }
    return ResultFor(error);
}

StepResult TemporaryFile::KeepInPlaceOf(const std::wstring& name, const FileIdentity& replaced) {
    if (!impl_ || kept_) {
        return StepResult::Failed;
    }
    const std::string target = Bytes(name);
    const std::string first = impl_->path;
    const auto namesReplaced = [&](const std::string& path) {
        return IdentityAt(path) == replaced;
    };
    const EndSignalsHeld held;
    // The two names are exchanged in one step, which fails where nothing stands at `target`; what
    // came to the first name must be the file to be replaced, or the exchange is undone.
    if (Renameat2(first.c_str(), target.c_str(), RENAME_EXCHANGE) == 0) {
        if (!namesReplaced(first)) {
            Renameat2(first.c_str(), target.c_str(), RENAME_EXCHANGE);
            return StepResult::Failed;
        }
        // The replaced file goes. Should that fail, it is left under the temporary's name, which
        // nobody holds: the next run clears it, and its bytes are in the copy anyway.
        Unlinkat(AT_FDCWD, first.c_str());
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system that cannot exchange: the file is looked at, then replaced.
        if (!namesReplaced(target)) {
            return StepResult::Failed;
        }
        if (Renameat2(first.c_str(), target.c_str(), 0) != 0) {
            return ResultFor(errno);
        }
    } else {
        return ResultFor(errno);
    }
    impl_->path = target;
    kept_ = true;
    removeOnEndSet = 0;
    return StepResult::Done;
}

bool TemporaryFile::HasTheBytesOf(SourceFile& other) {
    struct stat own {};
    if (!impl_ || !other.impl_ || !other.impl_->data.valid() || Fstat(impl_->fd.get(), &own) != 0 ||
        static_cast<std::uint64_t>(own.st_size) != other.size()) {
        return false;
    }
    std::vector<char> mine(1 << 20), theirs(1 << 20);
    for (off_t offset = 0; offset < own.st_size;) {
        const ssize_t got = Pread(impl_->fd.get(), mine.data(), mine.size(), offset);
        if (got <= 0) {
            return false;
        }
        for (ssize_t compared = 0; compared < got;) {
            const ssize_t n = Pread(other.impl_->data.get(), theirs.data(),
                                    static_cast<std::size_t>(got - compared), offset + compared);
            if (n <= 0 || std::memcmp(mine.data() + compared, theirs.data(),
                                      static_cast<std::size_t>(n)) != 0) {
                return false;
            }
            compared += n;
        }
        offset += got;
    }
    return true;
}

bool TemporaryFile::Discard() {
    if (!impl_) {
        return false;
    }
    bool removed = false;
    {
        const EndSignalsHeld held;
        // Under its first name nobody else removes or renames it while it is locked; once kept,
        // only while the name is still this file's.
        if (!kept_ || StillNames(impl_->path, impl_->fd.get())) {
            removed = Unlinkat(AT_FDCWD, impl_->path.c_str()) == 0;
        }
        removeOnEndSet = 0;
    }
    impl_.reset();
    return removed;
}

// ---- Names in a directory ---------------------------------------------------------------------

bool FlushDirectory(const std::wstring& directory) {
    // fsync on the directory makes the renames and removals inside it durable.
    const ScopedFd fd(OpenPath(Bytes(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && Fsync(fd.get()) == 0;
}

StepResult RenameNoReplace(const std::wstring& from, const std::wstring& to) {
    return ResultFor(RenameNoReplaceBytes(Bytes(from), Bytes(to)));
}

StepResult RemoveFile(const std::wstring& path) {
    // unlink removes a file whatever its mode, as long as the directory may be written.
    return Unlinkat(AT_FDCWD, Bytes(path).c_str()) == 0 ? StepResult::Done : ResultFor(errno);
}

void RemoveAbandonedTemporaries(const std::wstring& directory, const std::wstring& namePrefix,
                                const std::function<bool(const std::wstring&)>& isTemporary) {
    WalkDirectory(directory, namePrefix, [&](int listed, const char* name) {
        if (!isTemporary(WideFromUtf8(name))) {
            return;
        }
        const ScopedFd fd(OpenAt(listed, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            return;
        }
        struct stat held {
        }, named{};
        // A writer that is still at work holds the lock; only a file nobody holds is abandoned.
        // It must still be the file under that name when it goes.
        if (Fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode) &&
            Flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            Fstatat(listed, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            IdentityOf(named) == IdentityOf(held)) {
            Unlinkat(listed, name);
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
