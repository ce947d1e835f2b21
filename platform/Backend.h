// What lies between the portable part of the platform layer (Files.cpp, DirectoryLock.cpp,
// Seam.cpp) and the backend of each OS (FilesPosix.cpp, FilesWin32.cpp): the errors as the program
// reads them, owned OS objects, names in a directory, and the primitives each backend provides,
// saying only how its OS does a thing. Every decision the two would share is made above them.
// Included by the platform layer and by the tests of what lies here, never by its callers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/Platform.h"

namespace platform {

// What a failed system call means to the program. Each backend reads its system's answer (errno,
// GetLastError) once, right where the call is made, and turns it into one of these there.
enum class Error {
    None,
    NotFound,     // nothing at the name, or no directory on the way to it
    Exists,       // a name that was to be new is taken
    CrossDevice,  // the names lie on different file systems (drives), or cannot be joined there
    Unsupported,  // the file system cannot do this at all: the next best way is to be taken
    Held,         // another program or run holds the file for the moment
    InUse,        // Windows: open in another program that shares its deletion: the file can be
                  // removed, but not replaced
    Interrupted,  // a signal came first: the same call again
    Denied,       // the right to do it was refused
    BothNames,    // a rename that could be neither completed nor taken back: the file stands under
                  // its old and its new name
    Failed,       // any other: an I/O error, a full disk, ...
};

// A value, or why there is none.
template <typename T>
struct Answer {
    T value{};
    Error error = Error::None;
    explicit operator bool() const { return error == Error::None; }
};
template <typename T>
Answer<T> Refused(Error error) {
    Answer<T> answer;
    answer.error = error;
    return answer;
}

// What a step came to, from the error that ended it.
StepResult StepResultOf(Error error);

// An OS object with one owner, released by `Traits::Free` when the owner goes or takes another
// (as Chromium's ScopedGeneric). `Traits` also names the value that holds nothing.
template <typename T, typename Traits>
class ScopedGeneric {
  public:
    ScopedGeneric() : value_(Traits::Invalid()) {}
    explicit ScopedGeneric(T value) : value_(value) {}
    ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
    ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ScopedGeneric(const ScopedGeneric&) = delete;
    ScopedGeneric& operator=(const ScopedGeneric&) = delete;
    ~ScopedGeneric() { reset(); }

    T get() const { return value_; }
    bool valid() const { return Traits::IsValid(value_); }
    // Takes `value` on; the one it held is released, unless it is that very value.
    void reset(T value = Traits::Invalid()) {
        if (value != value_ && valid()) {
            Traits::Free(value_);
        }
        value_ = value;
    }
    T release() { return std::exchange(value_, Traits::Invalid()); }

  private:
    T value_;
};

// A descriptor (POSIX) or a handle (Windows), as the backend defines it.
using Native = std::intptr_t;
struct NativeTraits {
    static Native Invalid();
    static bool IsValid(Native native);
    // What closing reports changes nothing: every write was flushed and checked before.
    static void Free(Native native);
};
using Handle = ScopedGeneric<Native, NativeTraits>;

// A name: in a directory, which the POSIX backend acts relative to (`directory` open) and the
// Windows one by its path; or anywhere, by its whole path (`directoryPath` empty).
struct Place {
    Native directory = -1;
    std::wstring directoryPath;
    std::wstring name;
    std::wstring Path() const {
        return directoryPath.empty() ? name : directoryPath + PathSeparator() + name;
    }
};
Place Anywhere(const std::wstring& path);

// What a look at a name or an open file finds.
enum class NameKind { File, Directory, Link, Other };
struct Look {
    NameKind kind = NameKind::Other;
    FileIdentity identity;
    std::uint64_t size = 0;
    // POSIX: the mode bits; Windows: the attributes.
    std::uint32_t access = 0;
};

// The portable part's own readings (Files.cpp), for the backends that need them too.
//
// Whether a flush of a directory left its names as durable as the file system makes them: done,
// or the file system cannot flush a directory at all.
bool FlushedAsFarAsItCan(Error flushed);
// None while the name still stands for `identity`; NotFound when nothing stands there, Exists when
// another file does; Failed when it cannot be told.
Error StillStandsFor(const Place& place, const FileIdentity& identity);

// ---- The test seam (Seam.cpp) -------------------------------------------------------------------

// What the seam says of the call `name` before it is made: error 0 lets it be made.
SystemCallVerdict AskSeam(const char* name);
// Tells the seam's operation hook, if one is set, of an operation that has just succeeded.
void ReportOperation(const char* kind, const std::wstring& path,
                     const std::wstring& other = std::wstring());

// ---- Waiting (DirectoryLock.cpp) ----------------------------------------------------------------

// Pauses that double from `first` up to `longest`: waits that cost little when short, and look
// often enough when long.
class DoublingPause {
  public:
    DoublingPause(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : next_(first), longest_(longest) {}
    std::chrono::milliseconds Next() { return std::exchange(next_, std::min(next_ * 2, longest_)); }

  private:
    std::chrono::milliseconds next_;
    std::chrono::milliseconds longest_;
};

// The clock the wait for the lock reads, and the pause it makes between tries: the system's, or a
// test's own, which moves only as far as the wait pauses.
struct WaitClock {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration)> pause;
};
const WaitClock& SystemWaitClock();

// What one try to take the application directory's lock came to.
enum class LockTry {
    Taken,
    Held,    // another run holds it: try again
    Failed,  // it cannot be had
};

// Tries `tryOnce` until the lock is taken or cannot be had, or the patience runs out.
LockTry WaitForLock(const std::function<LockTry()>& tryOnce,
                    const WaitClock& clock = SystemWaitClock());

// ---- What each backend provides -----------------------------------------------------------------

// What stands at `place`: the name itself, or with `follow` what a link there names.
Answer<NameKind> KindAt(const Place& place, bool follow);
// Which file the name `place` itself stands for.
Answer<FileIdentity> IdentityAt(const Place& place);
// What an open file is.
Answer<Look> LookAtOpen(Native file);

// A directory, opened to be locked and acted in.
Answer<Handle> OpenDirectory(const std::wstring& path);
// Makes the names changed in the directory at `path` (open as `open`, or opened here when that
// holds nothing) durable. Unsupported where the file system cannot flush a directory at all.
Error FlushDirectoryAt(const std::wstring& path, Native open);
// Calls `visit` with each name in `directory`, in the order the system lists them; lists nothing
// when it cannot be read. A name is handed on only as it can be named again.
void ForEachName(const Place& directory, const std::function<void(const std::wstring&)>& visit);
// One entry of a listing: where it is, when it was created (FILETIME scale), what it is.
struct Listed {
    Place place;
    std::uint64_t creationTime = 0;
    NameKind kind = NameKind::Other;
    bool readOnly = false;
};
// Calls `visit` with each entry of `directory` itself (ending with a separator) whose name
// begins with `prefix`, one at a time, as the system lists them; lists nothing when it cannot be
// read. Where a file system keeps no creation time, the last status change stands in for it: never
// earlier than the creation, so that nothing is taken for older than it is.
void ForEachEntry(const std::wstring& directory, const std::wstring& prefix,
                  const std::function<void(const Listed&)>& visit);

// The lock on a directory, and the lock file where the file system has none for a directory:
// what the backend holds while a run has it.
struct LockHold {
    Handle directory;
    std::wstring path;
    Handle lockFile;
    FileIdentity lockFileIdentity;
    int way = 0;  // the backend's note of the way it took
};
// One try at the lock of `hold.directory`.
LockTry TryLock(LockHold& hold);
// Lets go of the lock, leaving no lock file that is still the one it held.
void ReleaseLock(LockHold& hold);

// Removes the name `place`, read-only or not, waiting out other programs' holds where `patient`.
Error RemoveName(const Place& place, bool patient);
// Gives `from` the name `to` in one atomic step that never replaces an existing `to`; the next
// best way where the file system has no such step.
Error RenameNoReplace(const Place& from, const Place& to);

// A file to be moved, examined without reading it: the name itself, and what a link names.
struct Examined {
    Handle name;    // what the backend holds of the name itself, to act on it later
    Handle linked;  // what it holds of what a link names, where it needs that
    Look named;     // the name itself: the file, or for a link the link
    Look target;    // what it names: the same as `named` for a file
};
Answer<Examined> ExamineName(const Place& place);
// Opens what `examined` names for reading, and for naming and removing where the backend does
// that through the file; a file that is no longer what was examined is the caller's to refuse.
Answer<Handle> OpenForReading(const Place& place, const Examined& examined);
// Gives the open file `data` (opened by `place`) the name `to`, never replacing a file there.
// `oldNameStays` says whether its name at `place` stays (POSIX: a second name) or went with it
// (Windows: a rename through the handle). Unsupported where it cannot get a second name.
Error NameOpenFile(const Place& place, Native data, const Place& to, bool* oldNameStays);
// Removes the name `place` that the examined file was opened by, as the file it was opened as.
Error RemoveOpenedName(const Place& place, Examined& examined, Native data);

// A new file that must not exist, held from its creation on; on POSIX removed should the process be
// told to end while it has this name.
Answer<Handle> CreateNew(const Place& place);
Answer<std::size_t> Read(Native file, char* buffer, std::size_t count);
Answer<std::size_t> Write(Native file, const char* buffer, std::size_t count);
// Copies up to `count` bytes without taking them through the process; Unsupported where it
// cannot (Windows always).
Answer<std::size_t> CopyRange(Native from, Native to, std::size_t count);
// Gives the file the access a source had (`Look::access`, `Look::readOnly`).
Error TakeAccess(Native file, const Look& source);
Error FlushFile(Native file);
// Renames the open file `file` at `from` to `to`, never replacing a file there, through the handle
// where the backend renames that way; on POSIX what an end signal removes follows the name.
Error RenameOpen(Native file, const Place& from, const Place& to);
// Gives the open file `file` at `from` the name `to` in place of the file standing there, found
// still to be the one that is meant: the backend calls `letGo` first where its system will not
// replace an open file, and asks `stillThere` again before each try after a wait. InUse where
// another program holds that file sharing its deletion.
Error ReplaceOpen(Native file, const Place& from, const Place& to,
                  const std::function<void()>& letGo, const std::function<Error()>& stillThere);
// Removes the open file `file` at `place` through its handle where the backend can; `access` is
// what TakeAccess gave it.
Error RemoveOpen(Native file, const Place& place, const Look& access);

}  // namespace platform
