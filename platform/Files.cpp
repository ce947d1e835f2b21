// The steps on module files, the same on every OS and made of each backend's primitives: what a
// look means, the locked directory and what may be removed from it, the source and temporary
// files, and the copy.
#include <iterator>
#include <vector>

#include "platform/Backend.h"
#include "platform/Platform.h"

namespace platform {

StepResult StepResultOf(Error error) {
    using S = StepResult;
    // In the order of Error's values.
    constexpr S kResults[] = {S::Done,   S::NotFound,  S::TargetExists, S::CrossDevice,
                              S::Failed, S::Failed,    S::TargetInUse,  S::Failed,
                              S::Failed, S::BothNames, S::Failed};
    static_assert(std::size(kResults) == static_cast<std::size_t>(Error::Failed) + 1);
    return kResults[static_cast<std::size_t>(error)];
}

int CompareFileTimes(std::uint64_t first, std::uint64_t second) {
    return first < second ? -1 : (first > second ? 1 : 0);
}

Place Anywhere(const std::wstring& path) { return {NativeTraits::Invalid(), std::wstring(), path}; }

// A file system that cannot flush a directory keeps its names as durable as it makes them, as
// PostgreSQL's fsync_fname and SQLite read that answer.
bool FlushedAsFarAsItCan(Error flushed) {
    return flushed == Error::None || flushed == Error::Unsupported;
}

Error StillStandsFor(const Place& place, const FileIdentity& identity) {
    const Answer<FileIdentity> there = IdentityAt(place);
    if (!there) {
        return there.error == Error::NotFound ? Error::NotFound : Error::Failed;
    }
    return there.value == identity ? Error::None : Error::Exists;
}

namespace {

// The name itself first: a symbolic link takes its name whatever it names. A look that fails for
// another reason than that nothing is there (an I/O error, say) tells nothing either way.
Presence ProbeAt(const Place& place) {
    const Answer<NameKind> itself = KindAt(place, false);
    if (!itself) {
        return itself.error == Error::NotFound ? Presence::Absent : Presence::Unknown;
    }
    if (itself.value != NameKind::Link) {
        return Presence::Present;
    }
    // A link to nothing, or to a link that goes round in a circle, names no file.
    const Answer<NameKind> named = KindAt(place, true);
    return named ? Presence::Present
                 : (named.error == Error::NotFound ? Presence::LinkToNothing : Presence::Unknown);
}

}  // namespace

Presence Probe(const std::wstring& path) { return ProbeAt(Anywhere(path)); }

bool FlushDirectory(const std::wstring& directory) {
    const Error flushed = FlushDirectoryAt(directory, NativeTraits::Invalid());
    // A directory the run may write but not open (a drop directory, a volume's root) holds no name
    // of the module's: the application directory's names are what must last.
    return FlushedAsFarAsItCan(flushed) || flushed == Error::Denied;
}

void ForEachEntryWithPrefix(const std::wstring& directory, const std::wstring& namePrefix,
                            const std::function<EntryAction(const DirectoryEntry&)>& visit) {
    const std::wstring path = directory.substr(0, directory.find_last_not_of(L"\\/") + 1);
    ForEachEntry(Anywhere(path), namePrefix, [&](const Listed& listed) {
        // Decided, and deleted if so, before the next entry is listed. A directory is never
        // deleted, nor a read-only file: a log file made read-only is one its owner wants kept, as
        // Windows' own deletion keeps it.
        if (visit({listed.name, listed.creationTime}) == EntryAction::Delete &&
            listed.kind != NameKind::Directory && !listed.readOnly) {
            [[maybe_unused]] const Error removed =
                RemoveName({listed.listing, path, listed.name}, false);
        }
    });
}

// ---- LockedDirectory ----------------------------------------------------------------------------

struct LockedDirectory::State {
    ~State() { ReleaseLock(hold); }
    Place In(const std::wstring& name) const { return {hold.directory.get(), hold.path, name}; }
    LockHold hold;
};

LockedDirectory::LockedDirectory(std::unique_ptr<State> state) : state_(std::move(state)) {}
LockedDirectory::LockedDirectory(LockedDirectory&& other) noexcept = default;
LockedDirectory& LockedDirectory::operator=(LockedDirectory&& other) noexcept = default;
LockedDirectory::~LockedDirectory() = default;

std::variant<LockedDirectory, LockedDirectory::Refusal> LockedDirectory::Lock(
    const std::wstring& path) {
    auto state = std::make_unique<State>();
    Answer<Handle> directory = OpenDirectory(path);
    if (!directory) {
        return Refusal::Failed;
    }
    state->hold.directory = std::move(directory.value);
    state->hold.path = path;
    const LockTry locked = WaitForLock([&] { return TryLock(state->hold); });
    if (locked != LockTry::Taken) {
        return locked == LockTry::Held ? Refusal::Held : Refusal::Failed;
    }
    return LockedDirectory(std::move(state));
}

const std::wstring& LockedDirectory::path() const { return state_->hold.path; }

Presence LockedDirectory::Probe(const std::wstring& name) const {
    return ProbeAt(state_->In(name));
}

StepResult LockedDirectory::RenameNoReplace(const std::wstring& from,
                                            const std::wstring& to) const {
    return StepResultOf(platform::RenameNoReplace(state_->In(from), state_->In(to)));
}

bool LockedDirectory::Flush() const {
    return FlushedAsFarAsItCan(FlushDirectoryAt(state_->hold.path, state_->hold.directory.get()));
}

void LockedDirectory::RemoveAbandonedTemporaries(
    const std::function<bool(const std::wstring&)>& isTemporary) const {
    ForEachEntry(state_->In(L"."), std::wstring(), [&](const Listed& listed) {
        // Never waited on: what another program holds stays, and the next run removes it.
        if (listed.kind == NameKind::File && isTemporary(listed.name)) {
            const Place place{listed.listing, state_->hold.path, listed.name};
            [[maybe_unused]] const Error removed = RemoveName(place, false);
        }
    });
}

StepResult LockedDirectory::RemoveFile(const std::wstring& path) const {
    const Place place = Anywhere(path);
    const Answer<NameKind> kind = KindAt(place, false);
    if (!kind || kind.value == NameKind::Directory) {
        return kind ? StepResult::Failed : StepResultOf(kind.error);
    }
    // The lock file this run holds, by whatever path or name it is known, is no module: removed, it
    // would let another run in while this one still changes the directory. Where a look cannot
    // tell it from another file, the file stays too.
    const LockHold& hold = state_->hold;
    if (hold.lockFile.valid() && StillStandsFor(place, hold.lockFileIdentity) != Error::Exists) {
        return StepResult::Failed;
    }
    return StepResultOf(RemoveName(place, true));
}

// ---- SourceFile ---------------------------------------------------------------------------------

struct SourceFile::State {
    static SourceFile Opened(const Place& place);
    SourceFile::Kind Examine();

    Place opened;  // the name it was opened by
    Examined examined;
    Handle data;  // the file read
    Look read;
    SourceFile::Kind kind = SourceFile::Kind::Failed;
    std::optional<Place> newName;  // the name NameAs gave it, until taken back
    bool oldNameStays = true;      // whether NameAs left the name it was opened by
};

// Only a regular file is opened for reading, and only the very file that was looked at: one that
// has taken the name since is never read.
SourceFile::Kind SourceFile::State::Examine() {
    Answer<Examined> looked = ExamineName(opened);
    if (!looked) {
        return looked.error == Error::NotFound ? Kind::Missing : Kind::Failed;
    }
    examined = std::move(looked.value);
    if (examined.target.kind != NameKind::File) {
        return Kind::NotRegular;
    }
    Answer<Handle> file = OpenForReading(opened, examined);
    if (!file) {
        return file.error == Error::NotFound ? Kind::Missing : Kind::Failed;
    }
    data = std::move(file.value);
    const Answer<Look> what = LookAtOpen(data.get());
    if (!what || what.value.kind != NameKind::File) {
        return what ? Kind::NotRegular : Kind::Failed;
    }
    if (what.value.identity != examined.target.identity) {
        return Kind::Failed;
    }
    read = what.value;
    return examined.named.kind == NameKind::Link ? Kind::LinkToRegular : Kind::Regular;
}

SourceFile::SourceFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
SourceFile::SourceFile(SourceFile&& other) noexcept = default;
SourceFile& SourceFile::operator=(SourceFile&& other) noexcept = default;
SourceFile::~SourceFile() = default;

SourceFile SourceFile::State::Opened(const Place& place) {
    auto state = std::make_unique<State>();
    state->opened = place;
    state->kind = state->Examine();
    return SourceFile(std::move(state));
}

SourceFile SourceFile::Open(const std::wstring& path) { return State::Opened(Anywhere(path)); }

SourceFile SourceFile::Open(const LockedDirectory& directory, const std::wstring& name) {
    return State::Opened(directory.state_->In(name));
}

SourceFile::Kind SourceFile::kind() const { return state_ ? state_->kind : Kind::Failed; }
std::uint64_t SourceFile::size() const { return state_ ? state_->read.size : 0; }
FileIdentity SourceFile::nameIdentity() const {
    return state_ ? state_->examined.named.identity : FileIdentity{};
}

StepResult SourceFile::NameAs(const LockedDirectory& directory, const std::wstring& name) {
    if (kind() != Kind::Regular || state_->newName) {
        return StepResult::Failed;
    }
    const Place to = directory.state_->In(name);
    const Error named = NameOpenFile(state_->opened, state_->data.get(), to, &state_->oldNameStays);
    if (named == Error::None) {
        state_->newName = to;
    }
    // Where the file cannot have a second name (no hard links, or none to a file of another
    // owner), a rename by name could move a file that took the name since it was opened: the
    // caller copies the bytes of the open file instead, as across file systems.
    return named == Error::Unsupported ? StepResult::CrossDevice : StepResultOf(named);
}

StepResult SourceFile::TakeBackName() {
    if (!state_ || !state_->newName) {
        return StepResult::Failed;
    }
    const Error back = state_->oldNameStays
                           ? RemoveName(*state_->newName, true)
                           : RenameOpen(state_->data.get(), *state_->newName, state_->opened);
    if (back == Error::None) {
        state_->newName.reset();
    }
    return back == Error::None ? StepResult::Done : StepResult::Failed;
}

StepResult SourceFile::Remove() {
    const Kind what = kind();
    if (what != Kind::Regular && what != Kind::LinkToRegular) {
        return StepResult::Failed;
    }
    if (state_->newName && !state_->oldNameStays) {
        return StepResult::NotFound;  // its name went with the rename
    }
    // Never a file that another program has put under the name since.
    const Error still = StillStandsFor(state_->opened, state_->examined.named.identity);
    if (still != Error::None) {
        return still == Error::Failed ? StepResult::Failed : StepResult::NotFound;
    }
    const Error removed = RemoveOpenedName(state_->opened, state_->examined, state_->data.get());
    if (removed == Error::None) {
        state_.reset();  // the file goes when its last handle does
    }
    return removed == Error::NotFound || removed == Error::None ? StepResultOf(removed)
                                                                : StepResult::Failed;
}

// ---- TemporaryFile ------------------------------------------------------------------------------

struct TemporaryFile::State {
    Place To(const std::wstring& name) const {
        return {place.directory, place.directoryPath, name};
    }
    Place place;  // its name now
    Handle file;
    Look access;           // what TakeAccessOf gave it
    bool renamed = false;  // it has been given a name of its own
};

TemporaryFile::TemporaryFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept = default;

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        RemoveIfStillTemporary();
        state_ = std::move(other.state_);
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { RemoveIfStillTemporary(); }

// A temporary never outlives its run by the run's own doing. Its answer is not needed: a name of
// the temporary pattern never counts as a module, and one that stays is removed by the next run
// that changes the directory.
void TemporaryFile::RemoveIfStillTemporary() {
    if (state_ && !state_->renamed) {
        [[maybe_unused]] const StepResult removed = Remove();
    }
}

std::variant<TemporaryFile, StepResult> TemporaryFile::Create(const LockedDirectory& directory,
                                                              const std::wstring& name) {
    auto state = std::make_unique<State>();
    state->place = directory.state_->In(name);
    Answer<Handle> created = CreateNew(state->place);
    if (!created) {
        // A stranger's file under that name: never opened, and never ours to touch.
        return created.error == Error::Exists ? StepResult::TargetExists : StepResult::Failed;
    }
    state->file = std::move(created.value);
    return TemporaryFile(std::move(state));
}

namespace {

// Copies `remaining` bytes through a buffer; false on an error or when the source ends early. A
// short write is followed by the rest.
bool CopyThroughBuffer(Native from, Native to, std::uint64_t remaining) {
    std::vector<char> buffer(1 << 20);
    while (remaining > 0) {
        const Answer<std::size_t> got = Read(from, buffer.data(), buffer.size());
        if (got.error == Error::Interrupted) {
            continue;
        }
        if (!got || got.value == 0) {
            return false;  // an error, or the file ended early
        }
        for (std::size_t written = 0; written < got.value;) {
            const Answer<std::size_t> put = Write(to, buffer.data() + written, got.value - written);
            if (put.error == Error::Interrupted) {
                continue;
            }
            if (!put || put.value == 0) {
                return false;  // disk full, a file-size limit, an I/O error
            }
            written += put.value;
        }
        remaining -= std::min<std::uint64_t>(remaining, got.value);
    }
    return true;
}

// Copies `size` bytes; false on an error or a short count. The system copies without taking the
// bytes through this process where it can. A count of zero is never taken for the end: the file's
// size is known, and a file system that cannot copy that way may answer so; the buffer then goes
// on from where the system stopped, and a source that really ended early fails that copy.
bool CopyAll(Native from, Native to, std::uint64_t size) {
    for (std::uint64_t copied = 0; copied < size;) {
        const Answer<std::size_t> done = CopyRange(from, to, size - copied);
        if (done.error == Error::Interrupted) {
            continue;
        }
        if (!done && done.error != Error::Unsupported) {
            return false;
        }
        if (!done || done.value == 0) {
            return CopyThroughBuffer(from, to, size - copied);
        }
        copied += done.value;
    }
    return true;
}

}  // namespace

bool TemporaryFile::CopyFrom(SourceFile& source) {
    if (!state_ || !source.state_ || !source.state_->data.valid() ||
        !CopyAll(source.state_->data.get(), state_->file.get(), source.size())) {
        return false;
    }
    ReportOperation("write", state_->place.Path(), source.state_->opened.Path());
    return true;
}

bool TemporaryFile::TakeAccessOf(const SourceFile& source) {
    if (!state_ || !source.state_) {
        return false;
    }
    // Where the file system keeps no modes, the copy has the access the mount gives every file.
    const Error taken = TakeAccess(state_->file.get(), source.state_->read);
    if (taken == Error::None) {
        state_->access = source.state_->read;
    }
    return taken == Error::None || taken == Error::Unsupported;
}

bool TemporaryFile::Flush() {
    if (!state_ || FlushFile(state_->file.get()) != Error::None) {
        return false;
    }
    ReportOperation("flush", state_->place.Path());
    return true;
}

StepResult TemporaryFile::RenameTo(const std::wstring& name) {
    if (!state_) {
        return StepResult::Failed;
    }
    const Place to = state_->To(name);
    Error renamed = RenameOpen(state_->file.get(), state_->place, to);
    if (renamed == Error::BothNames && !state_->renamed) {
        renamed = Error::None;  // the first name stays beside, a temporary like any other
    }
    if (renamed == Error::None) {
        state_->place = to;
        state_->renamed = true;
    }
    return StepResultOf(renamed);
}

StepResult TemporaryFile::RenameInPlaceOf(const std::wstring& name, SourceFile& replaced) {
    if (!state_ || state_->renamed || !replaced.state_) {
        return StepResult::Failed;
    }
    const Place to = state_->To(name);
    // The name is looked at while this run still holds the file it stood for, so that its number
    // is its own; under the directory's lock no run of this program changes it before the rename.
    const FileIdentity identity = replaced.state_->examined.named.identity;
    const auto stillThere = [&] { return StillStandsFor(to, identity); };
    Error replacing = stillThere();
    if (replacing == Error::None) {
        replacing = ReplaceOpen(
            state_->file.get(), state_->place, to, [&] { replaced.state_.reset(); }, stillThere);
    }
    if (replacing == Error::None) {
        state_->place = to;
        state_->renamed = true;
    }
    return replacing == Error::Exists ? StepResult::Failed : StepResultOf(replacing);
}

StepResult TemporaryFile::Remove() {
    if (!state_) {
        return StepResult::Failed;
    }
    const Error removed = RemoveOpen(state_->file.get(), state_->place, state_->access);
    state_.reset();
    return StepResultOf(removed);
}

}  // namespace platform
