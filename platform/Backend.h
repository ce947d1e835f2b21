// What lies between the portable part of the platform layer (Files.cpp, DirectoryLock.cpp,
// Seam.cpp) and each OS's backend (FilesPosix.cpp, FilesWin32.cpp): errors as the program reads
// them, owned OS objects, names, and the primitives each backend provides, saying only how its OS
// does a thing. Every decision the two would share is made above them. Included by the platform
// layer and by the tests of what lies here, never by its callers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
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
    CrossDevice,  // the names lie on different file systems (drives)
    Unsupported,  // the file system cannot do this at all: the next best way is to be taken
    Held,         // another program or run holds the file for the moment
    InUse,        // Windows: open in another program that shares its deletion: it can be removed,
                  // but not replaced
    Interrupted,  // a signal came first: the same call again
    Denied,       // the right to do it was refused
    BothNames,    // a rename that could be neither completed nor taken back
    Failed,       // any other: an I/O error, a full disk, ...
};
StepResult StepResultOf(Error error);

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

// One system call: the name the test seam knows it by, and what its failures mean besides Failed.
using Meanings = std::initializer_list<std::pair<long, Error>>;
struct SystemCall {
    const char* name;
    Meanings meanings;
};
// What `code` means for `call`: its own reading, else the backend's `usual` one, else Failed.
Error MeaningOf(const SystemCall& call, long code, Meanings usual);

// An OS object with one owner, released by `Traits::Free` when the owner goes or takes another
// (as Chromium's ScopedGeneric).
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

// A descriptor (POSIX) or a handle (Windows). What closing reports changes nothing: every write
// was flushed and checked before.
using Native = std::intptr_t;
struct NativeTraits {
    static Native Invalid();
    static bool IsValid(Native native);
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

enum class NameKind { File, Directory, Link, Other };
// What a look at an open file finds. `access`: the mode bits (POSIX), the attributes (Windows).
struct Look {
    NameKind kind = NameKind::Other;
    FileIdentity identity;
    std::uint64_t size = 0;
    std::uint32_t access = 0;
};

// The portable part's readings that a backend needs too (Files.cpp): whether a flush left the
// names as durable as the file system makes them; and whether a name still stands for a file
// (None), for nothing (NotFound) or for another file (Exists), or cannot be told (Failed).
bool FlushedAsFarAsItCan(Error flushed);
Error StillStandsFor(const Place& place, const FileIdentity& identity);

// The test seam (Seam.cpp): its verdict on the call `name`, made right before it; and the report of
// an operation that has just succeeded.
SystemCallVerdict AskSeam(const char* name);
bool OperationsReported();
void ReportOperation(const char* kind, const std::wstring& path,
                     const std::wstring& other = std::wstring());

// Pauses that double from `first` up to `longest` (DirectoryLock.cpp).
class DoublingPause {
  public:
    DoublingPause(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : next_(first), longest_(longest) {}
    std::chrono::milliseconds Next() { return std::exchange(next_, std::min(next_ * 2, longest_)); }

  private:
    std::chrono::milliseconds next_;
    std::chrono::milliseconds longest_;
};

// The clock the wait for the lock reads and its pause between tries: the system's, or a test's.
struct WaitClock {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration)> pause;
};
const WaitClock& SystemWaitClock();

// What one try at the directory's lock came to; the wait's outcome, Held once the patience ran out.
enum class LockTry { Taken, Held, Failed };
LockTry WaitForLock(const std::function<LockTry()>& tryOnce,
                    const WaitClock& clock = SystemWaitClock());

// ---- What each backend provides -----------------------------------------------------------------

// Looks: what stands at a name (the name itself, or with `follow` what a link there names); which
// file the name itself stands for; what an open file is.
Answer<NameKind> KindAt(const Place& place, bool follow);
Answer<FileIdentity> IdentityAt(const Place& place);
Answer<Look> LookAtOpen(Native file);

// A directory, opened to be locked; the flush of one (by `open`, or opened here where that holds
// nothing: Unsupported where the file system cannot flush a directory); and its entries whose names
// begin with `prefix`, as the system lists them, each named as it can be named again, with its
// creation time (FILETIME scale; the last status change where a file system keeps none).
Answer<Handle> OpenDirectory(const std::wstring& path);
Error FlushDirectoryAt(const std::wstring& path, Native open);
struct Listed {
    Native listing;  // what the entry may be acted on relative to (POSIX)
    std::wstring name;
    std::uint64_t creationTime = 0;
    NameKind kind = NameKind::Other;
    bool readOnly = false;
};
void ForEachEntry(const Place& directory, const std::wstring& prefix,
                  const std::function<void(const Listed&)>& visit);

// The lock of `directory`, and the lock file where its way needs one: one try at it, and letting go
// (leaving no lock file that is still the one it held).
struct LockHold {
    Handle directory;
    std::wstring path;
    Handle lockFile;
    FileIdentity lockFileIdentity;
    int way = 0;  // the backend's note of the way it took
};
LockTry TryLock(LockHold& hold);
void ReleaseLock(LockHold& hold);

// Names: removed, read-only or not, waiting out other programs' holds where `patient`; renamed in
// one step that never replaces (the next best way where the file system has none).
Error RemoveName(const Place& place, bool patient);
Error RenameNoReplace(const Place& from, const Place& to);

// A file to be moved: its name examined without reading it (the name itself; what a link names),
// then opened for reading (and, where the backend does so, for naming and removal through it);
// given a new name through the open file (`oldNameStays`: a second name on POSIX, a rename on
// Windows; Unsupported where it cannot have a second name); its name removed as that file's.
struct Examined {
    Handle name;    // what the backend holds of the name itself
    Handle linked;  // what it holds of what a link names, where it needs that
    Look named;     // the name itself: the file, or for a link the link
    Look target;    // what it names: `named` for a file
};
Answer<Examined> ExamineName(const Place& place);
Answer<Handle> OpenForReading(const Place& place, const Examined& examined);
Error NameOpenFile(const Place& place, Native data, const Place& to, bool* oldNameStays);
Error RemoveOpenedName(const Place& place, Examined& examined, Native data);

// A new file that must not exist, held from its creation on (on POSIX removed should the process
// be told to end while it has that name); read, written, copied without taking the bytes through
// the process (Unsupported where the system cannot), given a source's access, flushed, renamed
// through its handle without replacing, put in place of the file at `to` (`letGo` of that file
// first where the system will not replace an open file; `stillThere` asked again after each wait;
// InUse where another program holds it sharing its deletion), and removed.
Answer<Handle> CreateNew(const Place& place);
Answer<std::size_t> Read(Native file, char* buffer, std::size_t count);
Answer<std::size_t> Write(Native file, const char* buffer, std::size_t count);
Answer<std::size_t> CopyRange(Native from, Native to, std::size_t count);
Error TakeAccess(Native file, const Look& source);
Error FlushFile(Native file);
Error RenameOpen(Native file, const Place& from, const Place& to);
Error ReplaceOpen(Native file, const Place& from, const Place& to,
                  const std::function<void()>& letGo, const std::function<Error()>& stillThere);
Error RemoveOpen(Native file, const Place& place, const Look& access);

}  // namespace platform
