// What Quaverlintock needs of the operating system, in the program's own terms.
//
// One backend implements these declarations per OS (PlatformPosix.cpp, PlatformWin32.cpp); CMake
// picks the one that is built, so no caller ever asks which OS it runs on. Paths and other texts
// are wide-character strings here: UTF-16 on Windows, UTF-32 on Linux, where the backend turns them
// into UTF-8 bytes for the system calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// ---- Text -------------------------------------------------------------------------------------

// Both conversions replace malformed input (bad UTF-8, unpaired surrogates, values beyond U+10FFFF)
// with U+FFFD instead of refusing it, and keep embedded NUL characters.
std::wstring WideFromUtf8(const std::string& utf8);
std::string Utf8FromWide(const std::wstring& wide);

// ---- Environment ------------------------------------------------------------------------------

// The variable's value, or nothing when it is absent.
std::optional<std::wstring> GetEnvironment(const std::wstring& name);

// Puts "NAME=value" into the process environment. The environment keeps its own copy, so the
// caller may release its text right after the call. Returns false when the system refused it.
bool PutEnvironment(const std::wstring& assignment);

// The name of the account the process runs as, taken from the system; empty when it is unknown.
std::wstring AccountName();

// ---- Process ----------------------------------------------------------------------------------

// The process's command-line arguments as the system passed them, entry 0 naming the program,
// each converted to UTF-8.
std::vector<std::string> ProcessArguments();

// The full path of the running executable file.
std::wstring ExecutablePath();

// The file name of `path` without its directory and without its extension (the part from the
// last dot of the file name on); a name without a dot is kept whole.
std::wstring ModuleBaseNameOf(const std::wstring& path);

// Makes the GUI library start without a display or window system, whatever the caller's
// environment says about one: the program never opens a window.
void PrepareWindowlessApplication();

// ---- Directories and files --------------------------------------------------------------------

// The separator between the components of a path.
wchar_t PathSeparator();

// True when a directory stands at `path`.
bool IsDirectory(const std::wstring& path);

enum class MakeDirectoryResult {
    Created,        // the directory and any missing parents were made
    AlreadyExists,  // something (a directory or not) already stands at the path
    Failed,
};

// Makes the directory at `path` together with every missing parent.
MakeDirectoryResult MakeDirectoryTree(const std::wstring& path);

// One entry of a directory listing. `creationTime` is on the FILETIME scale (below).
struct DirectoryEntry {
    std::wstring name;
    std::uint64_t creationTime = 0;
};

// What the listing does with an entry once `visit` has seen it.
enum class EntryAction { Keep, Delete };

// Calls `visit` for each entry of `directory` itself (which ends with a separator) whose name
// begins with `namePrefix`, files and subdirectories alike, one at a time in the order the system
// lists them. An entry that `visit` answers with Delete is deleted there and then, before the
// next one is listed; the delete refuses a directory and a read-only file, which stay, as Windows
// refuses them. Lists nothing when the directory cannot be read.
void ForEachEntryWithPrefix(const std::wstring& directory, const std::wstring& namePrefix,
                            const std::function<EntryAction(const DirectoryEntry&)>& visit);

// Which file is which: the volume and the file's number on it.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity& other) const {
        return volume == other.volume && file == other.file;
    }
};

// What one step on the module's path came to.
enum class StepResult {
    Done,
    NotFound,      // nothing stands at the path
    TargetExists,  // something already stands at the new name; nothing changed
    CrossDevice,   // the two names lie on different file systems (drives); nothing changed
    TargetInUse,   // Windows: another program has the name to be replaced open, sharing its
                   // deletion; the file can be removed, but not replaced in one step
    Failed,        // any other failure; nothing changed
};

// Whether something stands at `path`, a symbolic link counting as what it names.
enum class Presence {
    Present,
    Absent,
    Unknown,  // the system could not tell (an I/O error, say): neither present nor absent
};
Presence Probe(const std::wstring& path);

// A file to be moved, opened once: examined, read, renamed and removed through this one object,
// so that every step acts on the very file that was looked at. Opening never waits on a named pipe
// or a device and never reads from one. Closed when the object goes.
class SourceFile {
  public:
    enum class Kind {
        Regular,        // a regular file
        LinkToRegular,  // a symbolic link to a regular file: what it names is read; the link
                        // itself is what is removed
        NotRegular,     // a directory, a named pipe, a device, a socket, or a link to one
        Missing,        // nothing at the path, or a link that names nothing
        Failed,         // the system would not open or examine it
    };

    static SourceFile Open(const std::wstring& path);
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&& other) noexcept;
    ~SourceFile();

    Kind kind() const;
    std::uint64_t size() const;
    // The file that is read (for a link, the file it names).
    FileIdentity identity() const;
    // What the name it was opened by stands for: the file, or for a link the link itself.
    FileIdentity nameIdentity() const;

    // Gives a regular file the name `to` in one atomic step that never replaces an existing `to`:
    // the very file that was opened. The object goes on naming it under its new name.
    StepResult RenameTo(const std::wstring& to);
    // Removes the name the file was opened by (for a link, the link), read-only or not, as long as
    // it still names what was opened.
    StepResult Remove();
    // Lets go of the file, so that its name can be replaced; the object names nothing afterwards.
    void Close();

  private:
    struct Impl;  // the backend's own objects
    struct ImplDeleter {
        void operator()(Impl* impl) const;
    };
    explicit SourceFile(Impl* impl);
    std::unique_ptr<Impl, ImplDeleter> impl_;
    friend class TemporaryFile;
};

// A new file, held by this object from its creation on, so that RemoveAbandonedTemporaries of
// another run never takes it away: written, flushed, then kept under another name through the same
// handle, or discarded. While it has its first name it is removed if the process is told to end
// (SIGTERM, SIGINT, SIGHUP), and discarded when the object goes; once kept, it stays.
class TemporaryFile {
  public:
    // Creates the file `path`, which must not exist: TargetExists when something stands there
    // (another run's temporary, or a stranger's), and nothing is touched then.
    static TemporaryFile Create(const std::wstring& path, StepResult* result);
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    ~TemporaryFile();

    // Writes every byte of `source`; false on an error or a short count.
    bool CopyFrom(SourceFile& source);
    // Gives the file the access of `source`: its mode on POSIX, its read-only attribute on
    // Windows. The file can still be written and named through this object afterwards.
    bool TakeAccessOf(const SourceFile& source);
    // Writes the file's bytes through to stable storage.
    bool Flush();
    // Gives the file the name `name` through the handle that holds it, in one atomic step that
    // never replaces a file standing there. Not durable until FlushDirectory. The file stays held,
    // and once kept it is never discarded but by Discard.
    StepResult Keep(const std::wstring& name);
    // Gives the file the name `name` in place of the file `replaced` that stands there, read-only
    // or not, in one atomic step: never in place of another file, and never where nothing stands
    // any more (NotFound). Otherwise as Keep.
    StepResult KeepInPlaceOf(const std::wstring& name, const FileIdentity& replaced);
    // True when `other` holds exactly the bytes of this file.
    bool HasTheBytesOf(SourceFile& other);
    // Removes the file under the name it has now, through the handle that holds it.
    bool Discard();

  private:
    struct Impl;  // the backend's own objects
    struct ImplDeleter {
        void operator()(Impl* impl) const;
    };
    explicit TemporaryFile(Impl* impl);
    std::unique_ptr<Impl, ImplDeleter> impl_;
    bool kept_ = false;  // it has been given a name of its own
};

// Makes the renames and removals made in `directory` so far durable; false when the system could
// not flush them.
bool FlushDirectory(const std::wstring& directory);

// Gives the file at `from` the name `to` in one atomic step that never replaces an existing `to`.
// Not durable until FlushDirectory.
StepResult RenameNoReplace(const std::wstring& from, const std::wstring& to);

// Removes the file at `path`, read-only or not. Not durable until FlushDirectory.
StepResult RemoveFile(const std::wstring& path);

// Removes each entry of `directory` (which ends with a separator) whose name begins with
// `namePrefix` and for which `isTemporary` holds that is a regular file no TemporaryFile holds:
// the temporaries of runs that ended before they could remove them. Nothing else is touched.
void RemoveAbandonedTemporaries(const std::wstring& directory, const std::wstring& namePrefix,
                                const std::function<bool(const std::wstring&)>& isTemporary);

// On Windows the steps of a move that another program holds up (a scanner, a backup agent, the
// program that downloaded the file) are tried again for about this long before they count as
// failed; POSIX has no such holds.
constexpr int kHeldStepPatienceMilliseconds = 1000;

// ---- Test seam --------------------------------------------------------------------------------

// Every call to the system that the operations above and the directory listing make goes through
// here first, so that a test can make any one of them fail or end the process there, the way
// SQLite's OS layers let its I/O-error and crash tests do. Nothing is set in the shipped program.
struct SystemCallVerdict {
    int error = 0;            // nonzero: the call fails with this errno value or Win32 error code
    bool shortCount = false;  // a read finds the file ended; a write writes less than asked
};
// Told the system's own name of each call ("open", "renameat2", "CreateFileW") before it is made.
using SystemCallHook = SystemCallVerdict (*)(const char* call);
void SetSystemCallHook(SystemCallHook hook);

// Named points of a move at which a test can stop the program, to end it there or to run another
// program against it; called by the move itself, and doing nothing unless a hook is set.
using StopPointHook = void (*)(const char* point);
void SetStopPointHook(StopPointHook hook);
void ReachedStopPoint(const char* point);

// ---- Time -------------------------------------------------------------------------------------

// The FILETIME scale: 100-nanosecond intervals since 1 January 1601, 00:00 UTC.
constexpr std::uint64_t kFileTimeTicksPerDay = 864000000000ULL;

// The system clock, in UTC, on the FILETIME scale.
std::uint64_t CurrentFileTime();

// -1 when `first` is earlier than `second`, 0 when they are equal, 1 when it is later.
int CompareFileTimes(std::uint64_t first, std::uint64_t second);

}  // namespace platform

namespace Zorvik::Core {

// Calls `mainRoutine` with the process's argument count and a vector of that many UTF-8 texts
// (followed by a null entry), keeps them valid during the call, and returns its result unchanged.
int EntryWrapper(std::function<int(int, char**)> mainRoutine);

}  // namespace Zorvik::Core
