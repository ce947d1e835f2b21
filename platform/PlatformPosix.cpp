// The POSIX (Linux) backend of the platform layer.
#include "platform/Platform.h"

#include <QString>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace

std::wstring WideFromUtf8(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toStdWString();
}

std::string Utf8FromWide(const std::wstring& wide) {
    // wchar_t holds UTF-32 here. Surrogates and values beyond U+10FFFF are no characters; they
    // become U+FFFD, as on Windows (Qt would write a question mark for a lone surrogate).
    std::wstring valid = wide;
    for (wchar_t& c : valid) {
        const auto value = static_cast<std::uint32_t>(c);
        if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
            c = static_cast<wchar_t>(0xFFFD);
        }
    }
    return QString::fromWCharArray(valid.data(), static_cast<int>(valid.size()))
        .toUtf8()
        .toStdString();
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
                            const std::function<void(const DirectoryEntry&)>& visit) {
    const std::string directoryBytes = Bytes(directory);
    const std::string prefix = Bytes(namePrefix);
    std::error_code error;
    fs::directory_iterator it(directoryBytes, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        DirectoryEntry entry;
        entry.name = WideFromUtf8(name);
        // A name that is not UTF-8 cannot be named again after the round trip through wide text;
        // leave it alone rather than act on a different name.
        if (Utf8FromWide(entry.name) != name) {
            continue;
        }
        struct statx status {};
        if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME,
                    &status) != 0) {
            continue;  // vanished since it was listed
        }
        // Where the file system keeps no birth time, the last status change stands in: it is
        // never earlier than the birth, so a file is at worst kept longer, never deleted early.
        const struct statx_timestamp& stamp =
            (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_ctime;
        entry.creationTime = FileTimeFrom(stamp.tv_sec, stamp.tv_nsec);
        visit(entry);
    }
}

bool RemoveFile(const std::wstring& path) {
    const std::string bytes = Bytes(path);
    struct stat status {};
    if (::lstat(bytes.c_str(), &status) != 0) {
        return false;
    }
    // Linux would unlink a file without write permission; Windows refuses a read-only file, and
    // a log file made read-only is one its owner wants kept.
    if (S_ISDIR(status.st_mode) || (!S_ISLNK(status.st_mode) && !(status.st_mode & S_IWUSR))) {
        return false;
    }
    return ::unlink(bytes.c_str()) == 0;
}

bool FlushFileToDisk(const std::wstring& path) {
    const int fd = ::open(Bytes(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // fsync flushes the file's dirty pages whichever descriptor wrote them.
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

MoveResult MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
    const std::string source = Bytes(from);
    const std::string target = Bytes(to);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) {
            return MoveResultFor(errno);
        }
        // The file system knows no RENAME_NOREPLACE: link() refuses an existing target as well.
        if (::link(source.c_str(), target.c_str()) != 0) {
            return MoveResultFor(errno);
        }
        if (::unlink(source.c_str()) != 0) {
            ::unlink(target.c_str());  // the same file is still there under `from`
            return MoveResult::Failed;
        }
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
