// What a directory tree may hold after a power cut in the middle of a run, worked out from the
// operations the run made, as SQLite's crash tests and ALICE do: a pure model, standard library
// only, that touches no file. The seamed program records each operation that succeeded; this turns
// such a trace into every state the disk may come back with, for each point the power may go.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace powercut {

enum class Kind {
    Create,    // path: a new, empty file
    Write,     // path gets the data of the file named `to`; durable only once flushed
    Flush,     // the data of the file at path is durable
    Rename,    // path's file takes the name `to`, in place of whatever `to` named
    Link,      // path's file gets the second name `to`
    Unlink,    // the name path goes
    FlushDir,  // path is a directory: the names changed in it so far are durable
};

// One operation as the program made it, its paths as the program formed them (UTF-8; on Windows
// '/' and '\' mixed).
struct Operation {
    Operation() = default;
    Operation(Kind kind, std::string path, std::string to = {}, bool replace = false)
        : kind(kind), path(std::move(path)), to(std::move(to)), replace(replace) {}

    Kind kind = Kind::Create;
    std::string path;
    std::string to;        // Write: the source; Rename, Link: the second name
    bool replace = false;  // Rename: whether `to` could have named a file (only for diagnostics)
    bool operator==(const Operation& other) const;
};

std::ostream& operator<<(std::ostream& out, const Operation& operation);

// The operation a line of the seamed program's output records, or nothing when the line records
// none: "seam: op<TAB>kind<TAB>path[<TAB>to[<TAB>replace|noreplace]]". A line that starts like a
// record but does not parse throws std::invalid_argument, so that a changed seam is not read as an
// empty trace.
std::optional<Operation> ParseRecordedLine(std::string_view line);
// The line ParseRecordedLine reads back as `operation` (without a line end).
std::string RecordedLine(const Operation& operation);

// Where a path points: its directory (lexically normal, generic form, "." for a bare name) and its
// name there. Two spellings of one place give the same Location.
struct Location {
    std::string directory;
    std::string name;
    bool operator==(const Location& other) const;
    bool operator<(const Location& other) const;
};
std::ostream& operator<<(std::ostream& out, const Location& location);
Location Locate(std::string_view path);
// A directory's path in the form Location::directory gives it.
std::string NormalDirectory(std::string_view path);

// What a name holds after the cut: its file's content label and whether the data is whole. A torn
// file has the label of what was being written into it and may hold any part of it.
struct FileState {
    std::string content;
    bool whole = true;
    bool operator==(const FileState& other) const;
    bool operator<(const FileState& other) const;
};
std::ostream& operator<<(std::ostream& out, const FileState& file);

// A tree of names: directory (as Location::directory) -> name -> file. Directories that hold no
// name are left out, so that one state has one form.
using State = std::map<std::string, std::map<std::string, FileState>>;
// The tree before the run: directory -> name -> content label, all of it durable.
using Labels = std::map<std::string, std::map<std::string, std::string>>;

enum class Model {
    Ordered,  // names persist in the order they were made
    Weak,     // names changed since their directory's last flush persist in any combination
};

// A run's trace resolved against the tree before it.
class CrashModel {
  public:
    // Throws std::invalid_argument when an operation could not have succeeded on the tree as the
    // operations before it left it (a name that is not there, a name taken that must be free).
    CrashModel(const Labels& before, const std::vector<Operation>& trace);

    std::size_t operations() const { return operations_.size(); }

    // Every distinct state a power cut right after the first `cut` operations (0 ... operations())
    // may leave under `model`. Throws std::length_error rather than enumerate more than
    // 2^kMostUnsettled combinations of unsettled names or of unflushed files.
    std::set<State> StatesAfter(std::size_t cut, Model model) const;

    static constexpr std::size_t kMostUnsettled = 16;

  private:
    using FileId = std::size_t;
    using Names = std::map<Location, FileId>;
    struct Assignment {
        Location location;
        std::optional<FileId> file;  // nothing: the name goes
    };
    struct Resolved {
        Operation operation;
        std::vector<Assignment> assignments;  // in the order they apply
        std::set<std::string> changed;        // directories whose names it changed
        std::optional<FileId> written;        // Write: the file, given the label `label`
        std::optional<FileId> flushed;        // Flush: the file
        std::string label;
        std::string flushedDirectory;  // FlushDir
    };
    // The data of a file at the cut: a label, and whether it may be torn.
    struct Data {
        std::string label;
        bool mayBeTorn = false;
    };

    Resolved Resolve(const Operation& operation);
    std::vector<Assignment> NameChanges(const Operation& operation) const;
    FileId Existing(const std::string& path) const;
    void RequireFree(const std::string& path) const;
    void Apply(const std::vector<Assignment>& assignments, Names& names) const;
    bool Settled(std::size_t index, std::size_t cut) const;
    bool ChangesNames(std::size_t index) const;
    std::vector<Names> OrderedNames(std::size_t cut) const;
    std::vector<Names> WeakNames(std::size_t cut) const;
    std::vector<Data> DataAt(std::size_t cut) const;
    void AddStates(const Names& names, const std::vector<Data>& data, std::set<State>& out) const;

    Names initial_;
    std::vector<std::string> startLabels_;  // each file's durable label: before the run, or empty
    // The names and labels as the run saw them, while the trace is resolved.
    Names volatile_;
    std::vector<std::string> currentLabels_;
    std::vector<Resolved> operations_;
};

}  // namespace powercut
