// What Quaverlintock needs of the operating system, in the program's own terms.
//
// One backend implements these declarations per OS (PlatformPosix.cpp, PlatformWin32.cpp); CMake
// picks the one that is built, so no caller ever asks which OS it runs on. Paths and other texts
// are wide-character strings here: UTF-16 on Windows, UTF-32 on Linux, where the backend turns them
// into UTF-8 bytes for the system calls.
#pragma once

#include <cstdint>
#include <functional>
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

enum class FileKind {
    Regular,       // a regular file
    SymbolicLink,  // a symbolic link (on Windows a reparse point), whatever it points at
    Other,         // a directory, a named pipe, a device, a socket
    Missing,       // nothing, or nothing that can be opened
};

// Which file is which: the volume and the file's number on it.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity& other) const {
        return volume == other.volume && file == other.file;
    }
};

// Opens what stands at `path` itself, not following a final symbolic link and never waiting on a
// named pipe or a device, and tells what it is, together with its identity when it is regular.
FileKind ExamineFile(const std::wstring& path, FileIdentity* identity = nullptr);

enum class CopyResult {
    Moved,           // `to` names a complete, durable copy of `from`, and `from` is gone
    TemporaryTaken,  // something already stands at `temporary`; nothing was done
    Failed,          // `from` stays, and nothing new stands at `to` or at `temporary`
};

// Moves the file `from` to the new name `to` by copying it. Every byte goes into the new file
// `temporary` beside `to`, which is flushed to stable storage and then takes the name `to` in one
// step that never replaces an existing `to`; only then is `from` removed. When `from` cannot be
// removed, the copy under `to` is taken back. `from` must open as a regular file (a symbolic link
// to one counts as that file); a directory, a named pipe or a device is refused without waiting
// on it, and so is an empty file.
//
// The temporary is held for as long as it exists, so that RemoveAbandonedTemporaries of another
// run leaves it alone. If the process is told to end (SIGTERM, SIGINT, SIGHUP) meanwhile, it first
// removes the temporary, or once `to` stands removes `from` instead: the move is either undone or
// completed, and never leaves two names on one module's bytes.
CopyResult MoveByCopy(const std::wstring& from, const std::wstring& temporary,
                      const std::wstring& to);

// Removes each entry of `directory` (which ends with a separator) for which `isTemporary` holds
// that is a regular file no running MoveByCopy holds: the temporaries of runs that ended before
// they could remove them. Nothing else is touched.
void RemoveAbandonedTemporaries(const std::wstring& directory, const std::wstring& namePrefix,
                                const std::function<bool(const std::wstring&)>& isTemporary);

enum class MoveResult {
    Moved,         // `to` now names the file, durably
    TargetExists,  // something stands at `to`; nothing changed
    CrossDevice,   // the two paths lie on different file systems; nothing changed
    Failed,        // any other failure; nothing changed
};

// Gives the file at `from` the name `to` in one atomic step that never replaces an existing `to`,
// and makes the new name durable before returning Moved.
MoveResult MoveFileNoReplace(const std::wstring& from, const std::wstring& to);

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
