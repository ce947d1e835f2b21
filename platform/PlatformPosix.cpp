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

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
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

MoveResult MoveResultFor(int error) {
    switch (error) {
        case EEXIST:
        case ENOTEMPTY:
            return MoveResult::TargetExists;
        case EXDEV:
            return MoveResult::CrossDevice;
        default:
            return MoveResult::Failed;
    }
}

// fsync on the directory makes a rename or link inside it durable.
void SyncDirectoryOf(const std::string& path) {
    const std::string directory = fs::path(path).parent_path().string();
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Renames without ever replacing `target`; 0 or the error. Where the file system knows no
// RENAME_NOREPLACE, link() refuses an existing target as well.
int RenameNoReplace(const std::string& source, const std::string& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    if (::link(source.c_str(), target.c_str()) != 0) {
        return errno;
    }
    if (::unlink(source.c_str()) != 0) {
        const int error = errno;
        ::unlink(target.c_str());  // the same file is still there under `source`
        return error;
    }
    return 0;
}

// The signals that ask a process to end. While a move by copy is under way their handler first
// removes the one path that leaves the directory consistent, then ends the process as the signal
// would have. Only async-signal-safe calls are made in it.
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

// Holds the end signals back for the life of the object, so that a change of the path and the
// step it goes with happen together.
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

// Opens `path`, following symbolic links, for reading only if it is a regular file. The first
// open takes no data access at all (O_PATH), so a named pipe or a device is never opened for real;
// the second one opens that very file again, whatever the path names by then.
int OpenRegularForReading(const std::string& path) {
    const int located = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (located < 0) {
        return -1;
    }
    struct stat status {};
    int input = -1;
    if (::fstat(located, &status) == 0 && S_ISREG(status.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(located);
        input = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    ::close(located);
    return input;
}

// Copies `size` bytes from `input` to `output`; false on an error or a short count.
bool CopyAll(int input, int output, std::uint64_t size) {
    std::uint64_t copied = 0;
    // The kernel copies without taking the bytes through this process where it can; across file
    // systems it may refuse, and the bytes then go through a buffer. Either way a short count
    // (disk full, file-size limit) ends the copy as a failure.
    bool inKernel = true;
    std::vector<char> buffer;
    while (copied < size) {
        if (inKernel) {
            const ssize_t n = ::copy_file_range(input, nullptr, output, nullptr, size - copied, 0);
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
        const ssize_t got = ::read(input, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t n =
                ::write(output, buffer.data() + written, static_cast<std::size_t>(got - written));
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
    const std::string prefix = Bytes(namePrefix);
    // readdir rather than a directory iterator: each entry is then looked at and deleted relative
    // to the open directory, without walking the whole path again for every entry.
    DIR* const listing = ::opendir(Bytes(directory).c_str());
    if (listing == nullptr) {
        return;
    }
    const int listed = ::dirfd(listing);
    while (const struct dirent* found = ::readdir(listing)) {
        const char* const name = found->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || std::strcmp(name, ".") == 0 ||
            std::strcmp(name, "..") == 0) {
            continue;
        }
        // A name that is not UTF-8 cannot be named again after the round trip through wide text;
        // leave it alone rather than act on a different name.
        const QString text = QString::fromUtf8(name);
        if (text.toUtf8() != name) {
            continue;
        }
        struct statx status {};
        if (::statx(listed, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_BTIME,
                    &status) != 0) {
            continue;  // vanished since it was listed
        }
        DirectoryEntry entry;
        entry.name = text.toStdWString();
        // Where the file system keeps no birth time, the last status change stands in: it is
        // never earlier than the birth, so a file is at worst kept longer, never deleted early.
        const struct statx_timestamp& stamp =
            (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_ctime;
        entry.creationTime = FileTimeFrom(stamp.tv_sec, stamp.tv_nsec);
        if (visit(entry) != EntryAction::Delete) {
            continue;
        }
        // Linux would unlink a file without write permission; Windows refuses a read-only file,
        // and a log file made read-only is one its owner wants kept.
        const mode_t mode = status.stx_mode;
        if (!S_ISDIR(mode) && (S_ISLNK(mode) || (mode & S_IWUSR))) {
            ::unlinkat(listed, name, 0);
        }
    }
    ::closedir(listing);
}

FileKind ExamineFile(const std::wstring& path, FileIdentity* identity) {
    // O_PATH with O_NOFOLLOW opens the name itself, a symbolic link included, and no data.
    const int located = ::open(Bytes(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (located < 0) {
        return FileKind::Missing;
    }
    struct stat status {};
    FileKind kind = FileKind::Missing;
    if (::fstat(located, &status) == 0) {
        if (S_ISREG(status.st_mode)) {
            kind = FileKind::Regular;
            if (identity != nullptr) {
                identity->volume = static_cast<std::uint64_t>(status.st_dev);
                identity->file = static_cast<std::uint64_t>(status.st_ino);
            }
        } else {
            kind = S_ISLNK(status.st_mode) ? FileKind::SymbolicLink : FileKind::Other;
        }
    }
    ::close(located);
    return kind;
}

CopyResult MoveByCopy(const std::wstring& from, const std::wstring& temporary,
                      const std::wstring& to) {
    const std::string source = Bytes(from);
    const std::string temp = Bytes(temporary);
    const std::string target = Bytes(to);
    const int input = OpenRegularForReading(source);
    if (input < 0) {
        return CopyResult::Failed;
    }
    struct stat status {};
    if (::fstat(input, &status) != 0 || status.st_size <= 0) {
        ::close(input);
        return CopyResult::Failed;  // an empty file is no module
    }

    const EndSignalHandler handler;
    int output = -1;
    {
        // Named for removal at once, so that no signal can leave it behind; and only once it is
        // ours, so that the handler never removes what another made under that name.
        const EndSignalsHeld held;
        // Private while it is written; O_EXCL never opens what someone else made.
        output = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (output >= 0) {
            SetRemoveOnEnd(temp);
        }
    }
    if (output < 0) {
        const int error = errno;
        ::close(input);
        return error == EEXIST ? CopyResult::TemporaryTaken : CopyResult::Failed;
    }
    // Held until the temporary has its final name. Another run's clean-up takes the lock before it
    // removes a temporary, and removes only what it could lock; if one did so in the moment
    // between the creation and this lock, the file has no name any more and another is tried.
    struct stat created {};
    while (::flock(output, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(output, &created) != 0 || created.st_nlink == 0) {
        ::close(output);
        ::close(input);
        return CopyResult::TemporaryTaken;
    }

    const auto fail = [&] {
        {
            const EndSignalsHeld held;
            ::unlink(temp.c_str());
            removeOnEndSet = 0;
        }
        ::close(output);
        ::close(input);
        return CopyResult::Failed;
    };
    // The copy takes the access of its source only once written: a read-only module is still
    // written through this descriptor, opened while the mode allowed it.
    if (!CopyAll(input, output, static_cast<std::uint64_t>(status.st_size)) ||
        ::fchmod(output, status.st_mode & 07777) != 0 || ::fsync(output) != 0) {
        return fail();
    }
    {
        // From the rename on, ending means completing the move: the source goes instead.
        const EndSignalsHeld held;
        if (RenameNoReplace(temp, target) != 0) {
            return fail();
        }
        SetRemoveOnEnd(source);
    }
    SyncDirectoryOf(target);
    ::close(output);
    ::close(input);

    const bool sourceGone = ::unlink(source.c_str()) == 0 || errno == ENOENT;
    const EndSignalsHeld held;
    removeOnEndSet = 0;
    if (!sourceGone) {
        // The source stays, so taking the copy back loses nothing.
        ::unlink(target.c_str());
        SyncDirectoryOf(target);
        return CopyResult::Failed;
    }
    SyncDirectoryOf(source);
    return CopyResult::Moved;
}

void RemoveAbandonedTemporaries(const std::wstring& directory, const std::wstring& namePrefix,
                                const std::function<bool(const std::wstring&)>& isTemporary) {
    DIR* const listing = ::opendir(Bytes(directory).c_str());
    if (listing == nullptr) {
        return;
    }
    const std::string prefix = Bytes(namePrefix);
    const int listed = ::dirfd(listing);
    while (const struct dirent* found = ::readdir(listing)) {
        const char* const name = found->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
            !isTemporary(WideFromUtf8(name))) {
            continue;
        }
        const int fd = ::openat(listed, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat held {
        }, named{};
        // A writer that is still at work holds the lock; only a file nobody holds is abandoned.
        // It must still be the file under that name when it goes.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(listed, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            ::unlinkat(listed, name, 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

MoveResult MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
    const std::string source = Bytes(from);
    const std::string target = Bytes(to);
    if (const int error = RenameNoReplace(source, target); error != 0) {
        return MoveResultFor(error);
    }
    // The rename has happened whatever the sync reports; a failed sync cannot undo it.
    SyncDirectoryOf(target);
    if (fs::path(source).parent_path() != fs::path(target).parent_path()) {
        SyncDirectoryOf(source);
    }
    return MoveResult::Moved;
}

std::uint64_t CurrentFileTime() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFrom(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

int CompareFileTimes(std::uint64_t first, std::uint64_t second) {
    return first < second ? -1 : (first > second ? 1 : 0);
}

}  // namespace platform
