// What Quaverlintock needs of the operating system, in the program's own terms: a portable part
// (Files.cpp and its neighbours) above one backend per OS, which CMake picks, so that no caller
// asks which OS it runs on. Paths and texts are wide strings: UTF-16 on Windows, UTF-32 on Linux,
// where the backend turns them into UTF-8 for the system. No answer of a step may be dropped
// ([[nodiscard]]): what a run reports is what its steps did.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// ---- Text, environment and process ----------------------------------------------------------

// Both conversions replace malformed input (bad UTF-8, unpaired surrogates, values beyond U+10FFFF)
// with U+FFFD instead of refusing it, and keep embedded NUL characters.
std::wstring WideFromUtf8(const std::string& utf8);
std::string Utf8FromWide(const std::wstring& wide);

// A variable's value, or nothing when it is absent; "NAME=value" put into the environment, which
// keeps its own copy (false when the system refused it).
std::optional<std::wstring> GetEnvironment(const std::wstring& name);
bool PutEnvironment(const std::wstring& assignment);
// The account the process runs as, from the system; empty when it is unknown.
std::wstring AccountName();
// The process's arguments as the system passed them, entry 0 naming the program, in UTF-8.
std::vector<std::string> ProcessArguments();
// The running executable's full path; a path's file name without directory and extension (from
// its last dot on; a name without a dot whole).
std::wstring ExecutablePath();
std::wstring ModuleBaseNameOf(const std::wstring& path);
// Makes the GUI library start without a display, whatever the environment says: the program never
// opens a window.
void PrepareWindowlessApplication();

// ---- The log directory ------------------------------------------------------------------------

wchar_t PathSeparator();
bool IsDirectory(const std::wstring& path);

enum class MakeDirectoryResult {
    Created,        // the directory and any missing parents were made
    AlreadyExists,  // something (a directory or not) already stands at the path
    Failed,
};

// Makes the directory at `path` together with every missing parent.
MakeDirectoryResult MakeDirectoryTree(const std::wstring& path);

// One entry of a listing, its creation time on the FILETIME scale (below), and what becomes of it.
struct DirectoryEntry {
    std::wstring name;
    std::uint64_t creationTime = 0;
};
enum class EntryAction { Keep, Delete };

// Calls `visit` for each entry of `directory` itself (ending with a separator) whose name begins
// with `namePrefix`, files and subdirectories alike, one at a time as the system lists them; one
// answered with Delete is deleted before the next is listed, but for a directory or a read-only
// file, which stay. Lists nothing when the directory cannot be read.
void ForEachEntryWithPrefix(const std::wstring& directory, const std::wstring& namePrefix,
                            const std::function<EntryAction(const DirectoryEntry&)>& visit);

// ---- Module files: the steps ------------------------------------------------------------------
//
// "The file system cannot do this" (no rename flag, hard links, modes, flush of a directory or
// lock on a directory) is not "it failed": the next best way is taken. An I/O error, a full disk
// or a refused right always fails the step.
enum class StepResult {
    Done,
    NotFound,      // nothing stands at the path
    TargetExists,  // something already stands at the new name; nothing changed
    CrossDevice,   // the two names lie on different file systems (drives), or the file system
                   // cannot join them (no hard links); nothing changed, and a copy must do
    TargetInUse,   // Windows: another program has the name to be replaced open, sharing its
                   // deletion; the file can be removed, but not replaced in one step
    BothNames,     // the file got its new name, but its old one could neither be removed nor the
                   // new one taken back: it stands under both
    Failed,        // any other failure; nothing changed
};

// ---- The application directory, changed by one run at a time --------------------------------

// Which file is which: the volume and the file's number on it.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity& other) const {
        return volume == other.volume && file == other.file;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// Whether something stands at a name. LinkToNothing: a symbolic link (on Windows a name-surrogate
// reparse point) that names nothing. Unknown: the system could not tell (an I/O error, say).
enum class Presence { Present, Absent, LinkToNothing, Unknown };
// A name is taken when anything stands there, a link to nothing included: nothing may be put there.
inline bool IsTaken(Presence presence) {
    return presence == Presence::Present || presence == Presence::LinkToNothing;
}
// What stands at `path`, looked at without the lock: for reporting a run that could not lock.
[[nodiscard]] Presence Probe(const std::wstring& path);

// How long a run waits for the run that holds the application directory before it gives up,
// changing nothing. A run holds it for its whole change, and the longest is one on slow media that
// places a download from another file system and then switches, copying the module twice. On a
// device throttled to 4 MB/s writing and 20 MB/s reading, as a slow USB 2 stick, that took 32 s
// with a 64 MiB module (an install alone 19 s, an uninstall 0.1 s); other programs' holds may add
// kHeldStepPatienceMilliseconds. About four times that.
constexpr int kDirectoryLockPatienceMilliseconds = 120000;

// The file a run holds as its lock where the directory itself cannot be locked (Windows always;
// POSIX where the file system refuses it); it stands only while a run holds it, or after a power
// cut, until the next run.
inline constexpr wchar_t kLockFileName[] = L"Quaverlintock.lock";

// The application directory, opened and locked for one run's change: every other run on the same
// directory, however it reached it (a second path, a link, a bind mount, a drive letter and its
// network path), waits until this object goes, and the system lets go of the lock when the process
// ends in any way. The names in it are acted on through this object: on POSIX relative to the
// directory that was locked, so that a directory renamed or replaced meanwhile is not changed
// through its old path; on Windows the directory cannot be renamed or removed while it is held.
// Files and temporaries made through it must go before it does.
class LockedDirectory {
  public:
    // Held: another run held it past the patience. Failed: the directory could not be opened or
    // locked, or what stands at the lock file's name is no lock another run holds.
    enum class Refusal { Held, Failed };
    // Waits up to kDirectoryLockPatienceMilliseconds (or what the seam set) for another holder;
    // only a lock another run holds is waited for.
    static std::variant<LockedDirectory, Refusal> Lock(const std::wstring& path);
    LockedDirectory(LockedDirectory&& other) noexcept;
    LockedDirectory& operator=(LockedDirectory&& other) noexcept;
    ~LockedDirectory();

    const std::wstring& path() const;
    // What stands at `name` in it.
    [[nodiscard]] Presence Probe(const std::wstring& name) const;
    // Gives `from` the name `to` in one atomic step that never replaces an existing `to`; not
    // durable until Flush, which is false when the system could not flush (true, having done
    // nothing, where the file system cannot flush a directory at all).
    [[nodiscard]] StepResult RenameNoReplace(const std::wstring& from,
                                             const std::wstring& to) const;
    [[nodiscard]] bool Flush() const;
    // Removes each entry for which `isTemporary` holds that is a regular file, read-only or not:
    // under the lock, every such file is one that a run left when it ended before it could remove
    // it. Nothing else is touched; a file another program holds (Windows) stays, unwaited.
    void RemoveAbandonedTemporaries(
        const std::function<bool(const std::wstring&)>& isTemporary) const;
    // Removes the file at `path` anywhere, read-only or not, a link as the link; never a directory,
    // nor this run's own lock file, by any path. Not durable until FlushDirectory.
    [[nodiscard]] StepResult RemoveFile(const std::wstring& path) const;

  private:
    struct State;
    explicit LockedDirectory(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend class SourceFile;
    friend class TemporaryFile;
};

// A file to be moved, opened once: examined, read, named and removed through this one object, so
// that every step acts on the very file that was looked at, whatever another program does to its
// name meanwhile. Held open until the object goes, so that its identity is never another file's.
// Opening never waits on a named pipe or a device and never reads from one.
class SourceFile {
  public:
    // LinkToRegular: a symbolic link to a regular file, whose bytes are read; the link is what is
    // removed. NotRegular: a directory, a named pipe, a device, a socket, or a link to one.
    // Missing: nothing at the path, or a link to nothing. Failed: it could not be examined.
    enum class Kind { Regular, LinkToRegular, NotRegular, Missing, Failed };

    // A file anywhere, by its path (a download), or in the locked directory by its name there.
    static SourceFile Open(const std::wstring& path);
    static SourceFile Open(const LockedDirectory& directory, const std::wstring& name);
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&& other) noexcept;
    ~SourceFile();

    Kind kind() const;
    std::uint64_t size() const;
    // What the name it was opened by stands for: the file, or for a link the link itself.
    FileIdentity nameIdentity() const;

    // Gives the very regular file that was opened the name `name` in `directory`, never replacing
    // a file standing there. Where the system can name an open file (Linux: a link to it) the name
    // it was opened by stays until Remove; where it renames through the file's handle (Windows)
    // that name goes at once. Either way no other file ever holds `name`, not even for a moment.
    // CrossDevice where the file cannot get the name (another file system, or one without hard
    // links): its bytes are to be copied instead. Not durable until the directory's Flush.
    [[nodiscard]] StepResult NameAs(const LockedDirectory& directory, const std::wstring& name);
    // Takes back what NameAs did: that name goes, and the file has the name it was opened by again.
    [[nodiscard]] StepResult TakeBackName();
    // Removes the name the file was opened by (for a link, the link), read-only or not. NotFound
    // when that name is gone or names another file by now: nothing of this file's is left there.
    [[nodiscard]] StepResult Remove();

  private:
    struct State;
    explicit SourceFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend class TemporaryFile;
};

// A new file in the locked directory, held by this object from its creation on: written, flushed,
// then renamed through the same handle, or removed. While it has its first name it is removed if
// the process is told to end (SIGTERM, SIGINT, SIGHUP), and removed when the object goes; once
// renamed, it stays.
class TemporaryFile {
  public:
    // Creates `name` in `directory`, which must not exist: TargetExists where something stands
    // there (a stranger's file), untouched.
    static std::variant<TemporaryFile, StepResult> Create(const LockedDirectory& directory,
                                                          const std::wstring& name);
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    // Removes the file if it still has its first name.
    ~TemporaryFile();

    // Writes every byte of `source` (false on an error or a short count); gives the file its
    // access (the mode on POSIX, the read-only attribute on Windows; true, changing nothing, where
    // the file system keeps no modes), after which it can still be written and named; writes its
    // bytes through to stable storage.
    [[nodiscard]] bool CopyFrom(SourceFile& source);
    [[nodiscard]] bool TakeAccessOf(const SourceFile& source);
    [[nodiscard]] bool Flush();
    // Gives the file the name `name` in its directory through the handle that holds it, in one
    // atomic step that never replaces a file standing there. Not durable until the directory's
    // Flush. The file stays held. From its first name, BothNames does not happen: a first name
    // that could not be removed is left as a temporary, which the next run removes.
    [[nodiscard]] StepResult RenameTo(const std::wstring& name);
    // Gives the file the name `name` in its directory in place of `replaced`, the file opened
    // there, read-only or not, in one atomic step, as long as the name still stands for it: never
    // in place of another file (Failed), and never where nothing stands any more (NotFound).
    // Windows, which cannot replace an open file, lets go of `replaced` first. Otherwise as
    // RenameTo.
    [[nodiscard]] StepResult RenameInPlaceOf(const std::wstring& name, SourceFile& replaced);
    // Removes the file under the name it has now; the object names nothing afterwards.
    [[nodiscard]] StepResult Remove();

  private:
    struct State;
    explicit TemporaryFile(std::unique_ptr<State> state);
    void RemoveIfStillTemporary();
    std::unique_ptr<State> state_;
};

// Makes the renames and removals made in `directory` so far durable, as LockedDirectory::Flush
// does: for the directory of a download or of a bad module. True too where the run may not open
// that directory (a drop directory it may write but not read, a volume's root): its names are then
// as durable as the system makes them, and none of them is the module's.
[[nodiscard]] bool FlushDirectory(const std::wstring& directory);

// ---- Windows --------------------------------------------------------------------------------

// The steps that another program holds up (a scanner, a backup agent, the program that downloaded
// the file) are tried again for about this long in all over the run; POSIX has no such holds.
constexpr int kHeldStepPatienceMilliseconds = 1000;

// What a name is, from its attributes and reparse tag as Windows gives them: a reparse point is a
// link only when its tag is a name surrogate (a symbolic link, a mount point); any other (a cloud
// placeholder, a deduplicated or compressed file) is a file whose filter supplies its bytes.
// Decided apart from the calls, so that every combination can be tested.
enum class WindowsName { File, Link, Directory };
WindowsName KindOfWindowsName(std::uint32_t attributes, std::uint32_t reparseTag);
// A full path marked as one the file calls take whole past 260 characters: "\\?\C:\...",
// "\\?\UNC\server\share\..."; one marked so already, or a device's, as it is.
std::wstring MarkedWhole(const std::wstring& full);

// ---- Test seam --------------------------------------------------------------------------------

// Every call to the system that the steps and the listings make is told here first, by its own
// name ("open", "renameat2", "CreateFileW"), so that a test can make it fail or end the process
// there, as SQLite's OS layers let its tests do. Nothing is set in the shipped program.
struct SystemCallVerdict {
    int error = 0;            // nonzero: the call fails with this errno value or Win32 error code
    bool shortCount = false;  // a read finds the file ended; a write writes less than asked
    bool noCount = false;     // a copy copies nothing, as at the end of its source
};
using SystemCallHook = SystemCallVerdict (*)(const char* call);
void SetSystemCallHook(SystemCallHook hook);

// Each operation that changed a name or a file's data, reported once it succeeded, so that a test
// can work out what a power cut at any point of a run may leave. `kind` is one of "create",
// "write" (`path` got the data of `other`), "flush", "rename" and "rename-replacing" (`path` took
// the name `other`), "link" (`path` got the second name `other`), "unlink" and "flushdir".
using OperationHook = void (*)(const char* kind, const std::wstring& path,
                               const std::wstring& other);
void SetOperationHook(OperationHook hook);

// Named points of a run at which a test can stop the program; nothing unless a hook is set.
using StopPointHook = void (*)(const char* point);
void SetStopPointHook(StopPointHook hook);
void ReachedStopPoint(const char* point);

// Reached once the directory's lock is taken, and the first time another run is found holding it.
inline constexpr char kStopDirectoryLocked[] = "directory-locked";
inline constexpr char kStopLockAwaited[] = "lock-awaited";

// How long LockedDirectory::Lock waits, instead of kDirectoryLockPatienceMilliseconds.
void SetDirectoryLockPatience(int milliseconds);

// ---- Time -------------------------------------------------------------------------------------

// The FILETIME scale: 100-nanosecond intervals since 1 January 1601, 00:00 UTC. The clock, in UTC,
// on it; -1, 0 or 1 as `first` is earlier than, equal to or later than `second`.
constexpr std::uint64_t kFileTimeTicksPerDay = 864000000000ULL;
std::uint64_t CurrentFileTime();
int CompareFileTimes(std::uint64_t first, std::uint64_t second);

}  // namespace platform

namespace Zorvik::Core {

// Calls `mainRoutine` with the process's argument count and a vector of that many UTF-8 texts
// (followed by a null entry), keeps them valid during the call, and returns its result unchanged.
int EntryWrapper(std::function<int(int, char**)> mainRoutine);

}  // namespace Zorvik::Core
