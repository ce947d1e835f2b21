#include "TestSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

bool RunningUnderWine() { return false; }

std::optional<std::filesystem::path> DirectoryOnAnotherFileSystem(
    const std::filesystem::path& beside, std::string* why) {
    std::string reason;
    struct stat here {};
    if (::stat(beside.c_str(), &here) != 0) {
        reason = beside.string() + " cannot be examined";
    } else {
        // The tests' own tmpfs first, then /dev/shm, a tmpfs of its own on Linux: unless the test
        // lies on it itself.
        std::vector<std::filesystem::path> candidates;
        const auto own = MountedForTheTests(QUAVERLINTOCK_OTHER_FILE_SYSTEM, "tmpfs", &reason);
        if (own) {
            candidates.push_back(*own);
        }
        candidates.emplace_back("/dev/shm");
        for (const std::filesystem::path& candidate : candidates) {
            struct stat there {};
            if (::stat(candidate.c_str(), &there) == 0 && there.st_dev != here.st_dev) {
                return candidate;
            }
        }
        reason = "neither /dev/shm nor the tests' own tmpfs lies on another file system than " +
                 beside.string() + (own ? "" : " (the tests' own tmpfs: " + reason + ")");
    }
    if (why != nullptr) {
        *why = reason;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> FromLinuxPath(const std::string& path) { return path; }

bool AgeFilesForRun(const std::vector<std::filesystem::path>&, std::chrono::seconds age,
                    RunOptions& options, std::string* why) {
    // Found when the tests were configured; CI insists on it.
    const std::string fakeTime = QUAVERLINTOCK_FAKETIME;
    if (fakeTime.empty()) {
        *why = "libfaketime was not found when the tests were configured";
        return false;
    }
    options.environment["LD_PRELOAD"] = fakeTime;
    // An offset in seconds.
    options.environment["FAKETIME"] = "+" + std::to_string(age.count());
    // The sanitizer runtime must come first unless told otherwise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return true;
}

bool KeepsCreationTimes(const std::filesystem::path& file) {
    struct statx status {};
    return ::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &status) == 0 &&
           (status.stx_mask & STATX_BTIME) != 0;
}

bool EndProgram(int pid, bool forcibly) { return ::kill(pid, forcibly ? SIGKILL : SIGTERM) == 0; }

std::string ThisAccountName() {
    const struct passwd* account = ::getpwuid(::geteuid());
    return account != nullptr ? account->pw_name : "";
}

int InjectableError() { return EIO; }

std::filesystem::path PathPastTheOldLimit(const std::filesystem::path& path) { return path; }

std::string DeviceName() { return "/dev/null"; }

NamedPipe::NamedPipe(const std::filesystem::path& path) : path_(path) {
    valid_ = ::mkfifo(path_.c_str(), 0600) == 0;
}

NamedPipe::~NamedPipe() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

HeldFile::HeldFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    valid_ = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    handle_ = fd;
}

HeldFile::~HeldFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

std::vector<Fault> FaultsOf(const std::string& call) {
    const Fault shortCount{{0, true}};
    const Fault noCount{{0, false, true}};
    const auto cannot = [](int error) { return Fault{{error}, true}; };
    // What every rename may report, then what one with a flag may report besides.
    const std::vector<Fault> renameFailures = {{{EACCES}}, {{EIO}},   {{ENOSPC}}, {{EDQUOT}},
                                               {{EBUSY}},  {{EXDEV}}, {{EPERM}}};
    const auto renameFailuresAnd = [&renameFailures](std::initializer_list<Fault> more) {
        std::vector<Fault> all = renameFailures;
        all.insert(all.end(), more);
        return all;
    };
    // From each call's manual page: what it reports on a failing disk, a full one, a refused
    // right, an interrupting signal, a lack of resources, a name that is taken; and what a file
    // system that cannot do the thing says (FAT and exFAT through FUSE, tmpfs, network file
    // systems). The open that creates a file may also find the disk full, or the name taken.
    static const std::map<std::string, std::vector<Fault>> faults = {
        {"open", {{{EACCES}}, {{EINTR}}, {{EIO}}, {{EMFILE}}}},
        {"openat(O_CREAT|O_EXCL)",
         {{{EACCES}},
          {{EINTR}},
          {{EIO}},
          {{EMFILE}},
          {{ENOSPC}},
          {{EDQUOT}},
          {{EEXIST}, false, true}}},
        {"openat", {{{EACCES}}, {{EINTR}}, {{EIO}}, {{EMFILE}}}},
        {"close", {{{EIO}}, {{EINTR}}}},
        {"fstat", {{{EIO}}, {{EOVERFLOW}}}},
        {"fstatat", {{{EIO}}, {{EACCES}}, {{ENOMEM}}}},
        {"statx", {{{EIO}}, {{EACCES}}}},
        {"read", {{{EIO}}, {{EINTR}}, shortCount}},
        {"write", {{{ENOSPC}}, {{EIO}}, {{EINTR}}, {{EDQUOT}}, {{EFBIG}}, shortCount}},
        {"copy_file_range",
         {{{EIO}},
          {{ENOSPC}},
          {{EINTR}},
          shortCount,
          cannot(EXDEV),
          cannot(EOPNOTSUPP),
          cannot(EINVAL),
          cannot(ENOSYS),
          {noCount.verdict, true}}},
        {"fsync", {{{EIO}}, {{ENOSPC}}, {{EDQUOT}}}},
        {"fsync(directory)", {{{EIO}}, {{ENOSPC}}, {{EDQUOT}}, cannot(EINVAL), cannot(EBADF)}},
        {"fchmod", {{{EIO}}, {{EROFS}}, cannot(EPERM), cannot(ENOSYS), cannot(EOPNOTSUPP)}},
        // Named by their flags: only a rename with a flag can meet a file system without it.
        {"renameat2(RENAME_NOREPLACE)",
         renameFailuresAnd({{{EEXIST}}, cannot(EINVAL), cannot(ENOSYS), cannot(EOPNOTSUPP)})},
        {"renameat2", renameFailures},
        {"linkat",
         {{{EACCES}},
          {{EIO}},
          {{ENOSPC}},
          {{EMLINK}},
          {{EEXIST}},
          cannot(EPERM),
          cannot(EOPNOTSUPP)}},
        {"unlinkat", {{{EACCES}}, {{EIO}}, {{EBUSY}}, {{EPERM}}}},
        // Another run holding the lock answers EWOULDBLOCK, and a signal may come first: the run
        // waits, and tries again.
        {"flock(directory)",
         {{{ENOLCK}},
          {{EWOULDBLOCK}, false, false, true},
          {{EINTR}, false, false, true},
          cannot(EINVAL),
          cannot(EOPNOTSUPP),
          cannot(EBADF)}},
        {"flock", {{{ENOLCK}}, {{EWOULDBLOCK}, false, false, true}, {{EINTR}, false, false, true}}},
        {"fdopendir", {{{ENOMEM}}, {{EMFILE}}}},
        {"readdir", {{{EIO}}}},
    };
    const auto found = faults.find(call);
    return found != faults.end() ? found->second : std::vector<Fault>{{{EIO}}};
}

const char* NewFileCall() { return "openat(O_CREAT|O_EXCL)"; }

const char* ReadCall() { return "read"; }

const char* LockFileCall() { return "flock"; }

const char* SystemCopyCall() { return "copy_file_range"; }

const char* DirectoryLockCall() { return "flock(directory)"; }

SecondPath::SecondPath(const std::filesystem::path& directory) {
    std::error_code error;
    mounted_ = directory.parent_path() / (directory.filename().string() + "-mounted");
    if (!std::filesystem::create_directory(mounted_, error)) {
        why_ = "no directory for the mount: " + error.message();
        mounted_.clear();
        return;
    }
    if (::mount(directory.c_str(), mounted_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why_ = std::string("a bind mount needs root: ") + std::strerror(errno);
        return;
    }
    path_ = mounted_;
}

SecondPath::~SecondPath() {
    if (path_) {
        ::umount2(mounted_.c_str(), MNT_DETACH);
    }
    if (!mounted_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(mounted_, ignored);
    }
}

NoReplaceRename WayOfNoReplaceRename(const std::filesystem::path& directory) {
    const std::filesystem::path from = directory / "rename-probe";
    const std::filesystem::path to = directory / "rename-probe-renamed";
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        return NoReplaceRename::OneStep;
    }
    ::close(fd);
    NoReplaceRename way = NoReplaceRename::OneStep;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        way = ::link(from.c_str(), to.c_str()) == 0 ? NoReplaceRename::LinkThenRemove
                                                    : NoReplaceRename::LookThenRename;
    }
    ::unlink(from.c_str());
    ::unlink(to.c_str());
    return way;
}

void MakeReadOnly(const std::filesystem::path& file) { ::chmod(file.c_str(), 0444); }

int AccessOf(const std::filesystem::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

void WriteDiagnostic(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) {
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

void EndThisProcessForcibly() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // never reached
}

void PauseAtStopPoint() {
    // The test's waitid sees the stop, and SIGCONT (or SIGKILL) ends it.
    ::raise(SIGSTOP);
}

// The stop is the program's own SIGSTOP: nothing to share with it beforehand.
void StopPoint::Prepare(RunOptions&) {}

StopPoint::~StopPoint() = default;

bool StopPoint::AwaitReached(int pid) {
    siginfo_t info{};
    // WNOWAIT leaves the process to the launcher, which collects it when it ends.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return info.si_code == CLD_STOPPED;
}

void StopPoint::Resume(int pid) { ::kill(pid, SIGCONT); }
