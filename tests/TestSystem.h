// The little the tests themselves need of the operating system, one source file per backend.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "platform/Platform.h"

// True when the Windows calls are answered by Wine rather than by Windows.
bool RunningUnderWine();

// A directory for the test's own files on another file system than `beside` (on Windows another
// drive): the tests' own tmpfs where the build has mounted it (the OtherFileSystem.Up test), else
// what the system offers; nothing, with the reason in `why`, when there is none.
std::optional<std::filesystem::path> DirectoryOnAnotherFileSystem(
    const std::filesystem::path& beside, std::string* why = nullptr);

// A Linux path as this system names it: itself on POSIX, the same path on drive Z: (the Linux root)
// under Wine, nothing on Windows itself.
std::optional<std::filesystem::path> FromLinuxPath(const std::string& path);

// A file system that tools/filesystems.sh has mounted for the tests, by its status file
// `<directory>/<name>.status` (`directory` a Linux path): where it is mounted, in this system's
// terms, or nothing with the reason in `why` (from the status file: not root, a tool missing, ...).
std::optional<std::filesystem::path> MountedForTheTests(const std::string& directory,
                                                        const std::string& name, std::string* why);

// Makes `files` look created `age` before a run started with `options`: on Windows their
// creation and last-write times are set back; on POSIX, where a creation time cannot be set, the
// run's clock is moved forward instead. False, with the reason in `why`, when that cannot be done.
bool AgeFilesForRun(const std::vector<std::filesystem::path>& files, std::chrono::seconds age,
                    RunOptions& options, std::string* why);

// Whether the file system of `file` keeps its creation (birth) time: statx says on POSIX; every
// file system Windows keeps one.
bool KeepsCreationTimes(const std::filesystem::path& file);

// Ends the running program `pid`: forcibly (SIGKILL, TerminateProcess), which no program can
// answer, or by asking it to end (SIGTERM; POSIX only, false elsewhere).
bool EndProgram(int pid, bool forcibly);

// The name of the account this process runs as, asked of the system directly (getpwuid,
// GetUserNameW), in UTF-8; empty when it has none.
std::string ThisAccountName();

// An error the system really reports for a disk that fails: EIO on POSIX, ERROR_IO_DEVICE on
// Windows.
int InjectableError();

// How the program makes a rename that never replaces in `directory`: in one step; where the file
// system has no rename flags (POSIX: renameat2 refuses RENAME_NOREPLACE), by a link and the old
// name's removal; where it has no hard links either, by a look at the new name and a rename.
// Always in one step on Windows.
enum class NoReplaceRename { OneStep, LinkThenRemove, LookThenRename };
NoReplaceRename WayOfNoReplaceRename(const std::filesystem::path& directory);

// Makes `file` read-only: no write permission for anyone on POSIX, the read-only attribute on
// Windows.
void MakeReadOnly(const std::filesystem::path& file);

// What the system says of the access of `file`, as one number to compare: its mode bits on POSIX,
// 1 for the read-only attribute on Windows (0 without); -1 when it cannot be told.
int AccessOf(const std::filesystem::path& file);

// `path` in the form the system's calls take whole past 260 characters: on Windows made full and
// marked ("\\?\C:\..."), on POSIX as it is.
std::filesystem::path PathPastTheOldLimit(const std::filesystem::path& path);

// The name of a device that a program can open like a file ("/dev/null", "NUL").
std::string DeviceName();

// A named pipe that nobody ever writes to, for the life of the object: on POSIX at `path`, on
// Windows under a name of its own in the pipe namespace, where pipes live.
class NamedPipe {
  public:
    explicit NamedPipe(const std::filesystem::path& path);
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;
    bool valid() const { return valid_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    bool valid_ = false;
    void* handle_ = nullptr;  // Windows: the server end
};

// Holds an existing file as another program may, for the life of the object: an advisory lock on
// POSIX, which keeps nothing from removing it, a handle that shares nothing on Windows.
class HeldFile {
  public:
    explicit HeldFile(const std::filesystem::path& file);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool valid() const { return valid_; }

  private:
    bool valid_ = false;
    long long handle_ = -1;
};

// The directory `directory` reached by a second path for the life of the object: a bind mount of it
// on POSIX (as root), a drive letter for its parent on Windows (`path` is then that drive's name
// of the directory). Nothing, with the reason in `why`, where it cannot be made.
class SecondPath {
  public:
    explicit SecondPath(const std::filesystem::path& directory);
    ~SecondPath();
    SecondPath(const SecondPath&) = delete;
    SecondPath& operator=(const SecondPath&) = delete;
    const std::optional<std::filesystem::path>& path() const { return path_; }
    const std::string& why() const { return why_; }

  private:
    std::optional<std::filesystem::path> path_;
    std::string why_;
    std::filesystem::path mounted_;  // POSIX: the mount point, made for it
    std::wstring drive_;             // Windows: the drive letter defined for it
};

// ---- The seamed program: Quaverlintock with its system calls and stop points under a test's
// control (SeamedProgram.cpp) ----

// One answer a failing system call can really give.
struct Fault {
    platform::SystemCallVerdict verdict;
    // The answer says the file system cannot do the thing (no such flag, no hard links, no modes,
    // no flush of a directory) rather than that it failed: the run is to end as if nothing had
    // gone wrong, if by another way.
    bool cannot = false;
    // The answer says a new file's name is taken: the run tries another name, and ends as if
    // nothing had gone wrong.
    bool retried = false;
    // The answer says another program (or run) holds the file for the moment: the run waits and
    // tries again, and ends as if nothing had gone wrong, by the same way.
    bool waited = false;
};

// The answers that the system call `call` (as the platform layer names it) can really give when it
// fails, in the order a test tries them: an errno value or a Win32 error code, or a short count.
std::vector<Fault> FaultsOf(const std::string& call);

// The call that takes the directory's lock in the way a file system may refuse (POSIX: flock on
// the directory; Windows: the lock file's open that has it deleted as it is closed).
const char* DirectoryLockCall();
// The call that takes the lock file where the file system refused that way.
const char* LockFileCall();
// The call that makes a new file that must not exist, and the one that reads a file.
const char* NewFileCall();
const char* ReadCall();
// The call with which the system copies a file's bytes itself, or null where every copy goes
// through the program's buffer.
const char* SystemCopyCall();

// Writes one line to standard error at once, past any buffering, so that it arrives even when the
// process ends right after.
void WriteDiagnostic(const std::string& line);

// Ends this process at once, as a power cut or a forced end would: no handler, no clean-up.
[[noreturn]] void EndThisProcessForcibly();

// What the seamed program does at its stop point: tells the waiting test, and waits until it is
// let go on (or ended).
void PauseAtStopPoint();

// Stops a run of the seamed program at a named point of its move until the test lets it go on or
// ends it, without polling for the moment.
class StopPoint {
  public:
    // Tells the run started with `options` to stop at `point`, the first time it passes it.
    StopPoint(const char* point, RunOptions& options);
    // Tells it to stop right before its system call number `call`.
    StopPoint(long call, RunOptions& options);
    // Tells it to stop at each of `points`, the first time it passes each, and, unless `call` is 0,
    // right before its system call number `call`: as many stops as it comes to, one at a time.
    StopPoint(const std::vector<std::string>& points, long call, RunOptions& options);
    ~StopPoint();
    StopPoint(const StopPoint&) = delete;
    StopPoint& operator=(const StopPoint&) = delete;
    // Waits until the run `pid` has stopped there: true, or false when it ended before.
    bool AwaitReached(int pid);
    // Lets the stopped run go on.
    void Resume(int pid);

  private:
    void Prepare(RunOptions& options);
    void* reached_ = nullptr;  // Windows: the events the program and the test share
    void* resume_ = nullptr;
};
