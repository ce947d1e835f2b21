/*
 * Works out which file trees a power cut could leave behind after a recorded sequence of file
 * operations. Recorded lines are parsed into operations, and the CrashModel constructor replays
 * them in order against the starting names, fixing each one's effect as assignments of names to
 * numbered files. StatesAfter then takes the first operations up to a cut, builds the trees of
 * names that may have survived under the chosen model, and combines each with the possible torn or
 * whole data. File numbers index the label vectors, so names and contents are tracked separately
 * and a file keeps its data through renames and links.
 */
#include "PowerCut.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <tuple>

namespace powercut {

namespace {

namespace fs = std::filesystem;

// The trailing tab belongs to the prefix, so what follows it starts directly with the kind's name.
constexpr std::string_view kRecordPrefix = "seam: op\t";

struct KindName {
    Kind kind;
    std::string_view name;
    std::size_t fields;  // after the kind
};

// Parsing and printing both read this table, so the two directions agree on names and field
// counts. Rename's three fields are the old path, the new path and the replace mode.
constexpr std::array<KindName, 7> kKinds = {{
    {Kind::Create, "create", 1},
    {Kind::Write, "write", 2},
    {Kind::Flush, "flush", 1},
    {Kind::Rename, "rename", 3},
    {Kind::Link, "link", 2},
    {Kind::Unlink, "unlink", 1},
    {Kind::FlushDir, "flushdir", 1},
}};

const KindName& NameOf(Kind kind) {
    for (const KindName& entry : kKinds) {
        if (entry.kind == kind) {
            return entry;
        }
    }
    throw std::invalid_argument("an operation of no known kind");
}

// The views point into the caller's text, which must outlive them. There is at least one field
// even for empty text, so fields[0] can be read without a check; "create\ta" gives "create" and
// "a".
std::vector<std::string_view> SplitAtTabs(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = text.find('\t', start);
        fields.push_back(text.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

Operation OperationOf(const std::vector<std::string_view>& fields) {
    for (const KindName& entry : kKinds) {
        if (fields[0] != entry.name) {
            continue;
        }
        // Later indexing relies on this check: every kind in the table has at least one field, so
        // fields[1] exists, and a rename that passes has fields[3].
        if (fields.size() != entry.fields + 1) {
            throw std::invalid_argument("wrong number of fields for " + std::string(entry.name));
        }
        Operation operation{entry.kind, std::string(fields[1]), {}, false};
        if (entry.fields >= 2) {
            operation.to = std::string(fields[2]);
        }
        if (entry.kind == Kind::Rename) {
            if (fields[3] != "replace" && fields[3] != "noreplace") {
                throw std::invalid_argument("a rename is either replace or noreplace");
            }
            operation.replace = fields[3] == "replace";
        }
        // Starts at 1 because field 0 has already matched a kind's name.
        for (std::size_t i = 1; i < fields.size(); ++i) {
            if (fields[i].empty()) {
                throw std::invalid_argument("an empty field");
            }
        }
        return operation;
    }
    throw std::invalid_argument("no operation is called " + std::string(fields[0]));
}

// The program's paths are UTF-8; on Windows a path made from a narrow string would be read in the
// ANSI code page instead.
fs::path PathOf(std::string_view text) { return fs::u8path(text.begin(), text.end()); }

// Gives one spelling per directory, since directories are compared as strings. "app/" becomes
// "app", "/" stays "/", and the empty parent of a bare file name becomes ".".
std::string DirectoryForm(fs::path directory) {
    // "app/" and "app" are one directory; a root keeps its separator.
    if (!directory.has_filename() && directory.has_relative_path()) {
        directory = directory.parent_path();
    }
    const std::string form = directory.generic_u8string();
    return form.empty() ? "." : form;
}

}  // namespace

bool Operation::operator==(const Operation& other) const {
    return std::tie(kind, path, to, replace) ==
           std::tie(other.kind, other.path, other.to, other.replace);
}

std::ostream& operator<<(std::ostream& out, const Operation& operation) {
    return out << RecordedLine(operation).substr(kRecordPrefix.size());
}

// Returns nothing for a line without the prefix, so other output can be passed through, but throws
// for a line that has the prefix and is malformed.
std::optional<Operation> ParseRecordedLine(std::string_view line) {
    // Output read through a Windows pipe may keep its carriage return.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    if (line.substr(0, kRecordPrefix.size()) != kRecordPrefix) {
        return std::nullopt;
    }
    const std::vector<std::string_view> fields = SplitAtTabs(line.substr(kRecordPrefix.size()));
    try {
        return OperationOf(fields);
    } catch (const std::invalid_argument& error) {
        // Rethrown with the whole line added, since the inner message tells only which rule was
        // broken.
        throw std::invalid_argument("not a recorded operation (" + std::string(error.what()) +
                                    "): " + std::string(line));
    }
}

// The reverse of ParseRecordedLine, without a line ending. A replacing rename of a to b gives the
// prefix followed by "rename", "a", "b" and "replace", parted by tabs.
std::string RecordedLine(const Operation& operation) {
    const KindName& entry = NameOf(operation.kind);
    std::string line = std::string(kRecordPrefix) + std::string(entry.name) + "\t" + operation.path;
    if (entry.fields >= 2) {
        line += "\t" + operation.to;
    }
    if (operation.kind == Kind::Rename) {
        line += operation.replace ? "\treplace" : "\tnoreplace";
    }
    return line;
}

bool Location::operator==(const Location& other) const {
    return std::tie(directory, name) == std::tie(other.directory, other.name);
}

bool Location::operator<(const Location& other) const {
    return std::tie(directory, name) < std::tie(other.directory, other.name);
}

std::ostream& operator<<(std::ostream& out, const Location& location) {
    return out << location.directory << " : " << location.name;
}

// Splits a path into directory and name after a purely textual normalization that never looks at
// the disk: "app/../x" becomes "." and "x". A path ending in a separator, such as "app/", has an
// empty file name and is refused.
Location Locate(std::string_view path) {
    const fs::path normal = PathOf(path).lexically_normal();
    const std::string name = normal.filename().u8string();
    if (name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("names no file: " + std::string(path));
    }
    return {DirectoryForm(normal.parent_path()), name};
}

std::string NormalDirectory(std::string_view path) {
    return DirectoryForm(PathOf(path).lexically_normal());
}

bool FileState::operator==(const FileState& other) const {
    return std::tie(content, whole) == std::tie(other.content, other.whole);
}

// Needed because states are kept in a std::set, whose ordering reaches down to the single files.
// With equal content, torn sorts before whole.
bool FileState::operator<(const FileState& other) const {
    return std::tie(content, whole) < std::tie(other.content, other.whole);
}

std::ostream& operator<<(std::ostream& out, const FileState& file) {
    return out << '"' << file.content << '"' << (file.whole ? "" : " (torn)");
}

CrashModel::CrashModel(const Labels& before, const std::vector<Operation>& trace) {
    for (const auto& [directory, names] : before) {
        for (const auto& [name, label] : names) {
            const Location location{NormalDirectory(directory), name};
            // A file's number is its index in startLabels_, so the label must be pushed right
            // after. Directories are normalized first, which makes "app" and "app/" holding the
            // same name a duplicate.
            if (!initial_.emplace(location, startLabels_.size()).second) {
                throw std::invalid_argument("one name given twice: " + directory + " " + name);
            }
            startLabels_.push_back(label);
        }
    }
    // These two follow the trace as if no cut happened; initial_ stays untouched as the base from
    // which the surviving names are rebuilt.
    volatile_ = initial_;
    currentLabels_ = startLabels_;
    for (const Operation& operation : trace) {
        try {
            operations_.push_back(Resolve(operation));
        } catch (const std::invalid_argument& error) {
            // operations_ holds the operations accepted so far, so its size is the zero-based
            // index of the failing one.
            throw std::invalid_argument("operation " + std::to_string(operations_.size()) + " (" +
                                        RecordedLine(operation) + "): " + error.what());
        }
        // Applied only after resolving, because Resolve must see the names as they were before the
        // operation.
        Apply(operations_.back().assignments, volatile_);
    }
}

CrashModel::FileId CrashModel::Existing(const std::string& path) const {
    const auto found = volatile_.find(Locate(path));
    if (found == volatile_.end()) {
        throw std::invalid_argument(path + " names no file at this point");
    }
    return found->second;
}

// The effect of one operation, fixed by the names and labels as they stood when it was made.
CrashModel::Resolved CrashModel::Resolve(const Operation& operation) {
    // NameChanges must run before the switch below: for a create it takes the current size of
    // startLabels_ as the new file's number, and the switch then appends that entry.
    Resolved resolved{operation, NameChanges(operation), {}, {}, {}, {}, {}};
    for (const Assignment& assignment : resolved.assignments) {
        // A rename between two directories puts both here, so both must be flushed before it
        // counts as settled.
        resolved.changed.insert(assignment.location.directory);
    }
    switch (operation.kind) {
        case Kind::Create:
            startLabels_.emplace_back();
            currentLabels_.emplace_back();
            break;
        case Kind::Write:
            resolved.written = Existing(operation.path);
            // For a write, the second path names the file whose current label is copied. The label
            // is stored now, so later writes to that source do not alter this one.
            resolved.label = currentLabels_[Existing(operation.to)];
            // Lets a later write that copies from this file pick up the new label: after writing a
            // from b, writing c from a gives c the label of b.
            currentLabels_[*resolved.written] = resolved.label;
            break;
        case Kind::Flush:
            resolved.flushed = Existing(operation.path);
            break;
        case Kind::FlushDir:
            resolved.flushedDirectory = NormalDirectory(operation.path);
            break;
        default:
            break;
    }
    return resolved;
}

// The names an operation sets, in the order they apply.
std::vector<CrashModel::Assignment> CrashModel::NameChanges(const Operation& operation) const {
    switch (operation.kind) {
        case Kind::Create:
            RequireFree(operation.path);
            return {{Locate(operation.path), startLabels_.size()}};
        case Kind::Rename:
            // A rename onto itself finds its target taken by the very file being moved, so the
            // check is skipped for it.
            if (!operation.replace && !(Locate(operation.to) == Locate(operation.path))) {
                RequireFree(operation.to);
            }
            // The old name goes first, so that a rename onto itself keeps the file.
            return {{Locate(operation.path), std::nullopt},
                    {Locate(operation.to), Existing(operation.path)}};
        case Kind::Link:
            RequireFree(operation.to);
            return {{Locate(operation.to), Existing(operation.path)}};
        case Kind::Unlink:
            // Called only for its exception when the name does not exist.
            Existing(operation.path);
            return {{Locate(operation.path), std::nullopt}};
        default:
            return {};
    }
}

void CrashModel::RequireFree(const std::string& path) const {
    if (volatile_.count(Locate(path))) {
        throw std::invalid_argument(path + " is taken, but the operation needs it free");
    }
}

// Assignments carry file numbers, not old paths, so one still works when an earlier operation was
// left out: with a create of a dropped, a kept rename of a to b still sets b. Erasing an absent
// name does nothing.
void CrashModel::Apply(const std::vector<Assignment>& assignments, Names& names) const {
    for (const Assignment& assignment : assignments) {
        if (assignment.file) {
            names[assignment.location] = *assignment.file;
        } else {
            names.erase(assignment.location);
        }
    }
}

bool CrashModel::ChangesNames(std::size_t index) const {
    return !operations_[index].changed.empty();
}

// Settled: every directory the operation changed was flushed after it, before the cut.
bool CrashModel::Settled(std::size_t index, std::size_t cut) const {
    // With no changed directories the loop is skipped and the answer is true, so callers ask
    // ChangesNames first.
    for (const std::string& directory : operations_[index].changed) {
        bool flushed = false;
        for (std::size_t later = index + 1; later < cut && !flushed; ++later) {
            flushed = operations_[later].operation.kind == Kind::FlushDir &&
                      operations_[later].flushedDirectory == directory;
        }
        if (!flushed) {
            return false;
        }
    }
    return true;
}

// A prefix of the operations, at least up to the last settled one.
std::vector<CrashModel::Names> CrashModel::OrderedNames(std::size_t cut) const {
    // A count of operations, not an index. For create app/a, flushdir app, create app/b and a cut
    // of 3, operation 0 is settled and shortest is 1. Unsettled operations before the last settled
    // one are kept too, which is where this differs from WeakNames.
    std::size_t shortest = 0;
    for (std::size_t index = 0; index < cut; ++index) {
        if (ChangesNames(index) && Settled(index, cut)) {
            shortest = index + 1;
        }
    }
    Names names = initial_;
    for (std::size_t index = 0; index < shortest; ++index) {
        Apply(operations_[index].assignments, names);
    }
    // The shortest prefix is itself a possible outcome. Operations that change no names add
    // repeated trees, which the set in StatesAfter merges.
    std::vector<Names> prefixes{names};
    for (std::size_t index = shortest; index < cut; ++index) {
        Apply(operations_[index].assignments, names);
        prefixes.push_back(names);
    }
    return prefixes;
}

// The settled operations, and any subset of the unsettled ones, in their order.
std::vector<CrashModel::Names> CrashModel::WeakNames(std::size_t cut) const {
    std::vector<std::size_t> unsettled;
    for (std::size_t index = 0; index < cut; ++index) {
        if (ChangesNames(index) && !Settled(index, cut)) {
            unsettled.push_back(index);
        }
    }
    // The loop below doubles with each unsettled operation. The limit must also stay below the
    // width of unsigned long, which is 32 bits on Windows, for the shift to be valid.
    if (unsettled.size() > kMostUnsettled) {
        throw std::length_error(std::to_string(unsettled.size()) +
                                " unsettled operations are too many to combine");
    }
    std::vector<Names> combinations;
    for (unsigned long chosen = 0; chosen < (1ul << unsettled.size()); ++chosen) {
        Names names = initial_;
        for (std::size_t index = 0, next = 0; index < cut; ++index) {
            const bool isUnsettled = next < unsettled.size() && unsettled[next] == index;
            // Bit n of chosen decides the nth unsettled operation, and next advances only when one
            // is met. With operations 0 and 2 unsettled and chosen 2, operation 0 is skipped while
            // 1 and 2 are applied.
            if (!isUnsettled || (chosen >> next++ & 1ul)) {
                Apply(operations_[index].assignments, names);
            }
        }
        combinations.push_back(names);
    }
    return combinations;
}

// Each file's data at the cut: the last write decides, and it may be torn unless the file was
// flushed after it.
std::vector<CrashModel::Data> CrashModel::DataAt(std::size_t cut) const {
    std::vector<Data> data;
    // Covers files created anywhere in the trace, even after the cut, so that every file number is
    // a valid index.
    for (const std::string& label : startLabels_) {
        data.push_back({label, false});
    }
    for (std::size_t index = 0; index < cut; ++index) {
        const Resolved& resolved = operations_[index];
        if (resolved.written) {
            data[*resolved.written] = {resolved.label, true};
        }
        if (resolved.flushed) {
            data[*resolved.flushed].mayBeTorn = false;
        }
    }
    return data;
}

// The states of one tree of names: each file that may be torn is whole in some and torn in others,
// under all of its names at once.
void CrashModel::AddStates(const Names& names, const std::vector<Data>& data,
                           std::set<State>& out) const {
    std::vector<FileId> tearable;
    for (const auto& [location, file] : names) {
        // A file with two links is listed once; otherwise it would take two bits and could appear
        // both torn and whole in one state.
        if (data[file].mayBeTorn &&
            std::find(tearable.begin(), tearable.end(), file) == tearable.end()) {
            tearable.push_back(file);
        }
    }
    if (tearable.size() > kMostUnsettled) {
        throw std::length_error(std::to_string(tearable.size()) +
                                " unflushed files are too many to combine");
    }
    // Each bit tears one file: with two tearable files, torn runs from 0 to 3, and 1 tears only
    // the first. With none, the loop still runs once and adds the one whole state.
    for (unsigned long torn = 0; torn < (1ul << tearable.size()); ++torn) {
        State state;
        for (const auto& [location, file] : names) {
            const auto position = std::find(tearable.begin(), tearable.end(), file);
            const bool isTorn =
                position != tearable.end() && (torn >> (position - tearable.begin()) & 1ul);
            state[location.directory][location.name] = {data[file].label, !isTorn};
        }
        out.insert(state);
    }
}

// The cut is the number of operations made before the power fails: 0 gives the starting tree, and
// the length of the trace is the largest allowed.
std::set<State> CrashModel::StatesAfter(std::size_t cut, Model model) const {
    if (cut > operations_.size()) {
        throw std::out_of_range("a cut after operation " + std::to_string(cut) + " of " +
                                std::to_string(operations_.size()));
    }
    // Computed once, since data depends on the cut alone; the model only decides which names
    // survive.
    const std::vector<Data> data = DataAt(cut);
    std::set<State> states;
    for (const Names& names : model == Model::Ordered ? OrderedNames(cut) : WeakNames(cut)) {
        AddStates(names, data, states);
    }
    return states;
}

}  // namespace powercut
