// The kinds of run that the failure tests put through every failure, what each may leave in the
// application directory, and a fixture that prepares one, runs the seamed program on it and checks
// what it left: shared by the failure-injection and the power-cut tests.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppDirectory.h"
#include "ProgramRun.h"
#include "TestSystem.h"

// The module names in the application directory and their bytes.
using Modules = std::map<std::string, QByteArray>;

// What the application directory holds besides the program and temporaries, and what stands at the
// download's path (a null array: nothing).
struct State {
    Modules modules;
    QByteArray download = QByteArray();
    // What stands where another program moved the download aside (a null array: nothing).
    QByteArray aside = QByteArray();
    bool operator==(const State& other) const {
        return modules == other.modules && download == other.download && aside == other.aside;
    }
};

std::string Describe(const State& state);

extern const QByteArray kModule;  // the module, and the download, whole
extern const QByteArray kBad;     // a bad module the caller names
extern const QByteArray kDecoy;   // another program's file, put in the download's place

// One of the parts in which a long test goes through a run's calls, so that they run apart: the
// calls whose number modulo `of` is `index`.
struct Part {
    int index = 0;
    int of = 1;
    bool Has(long call) const { return call % of == index; }
    // "_Part<k>Of<n>", or nothing for a test in one part.
    std::string Name() const {
        return of == 1 ? "" : "_Part" + std::to_string(index + 1) + "Of" + std::to_string(of);
    }
};

// One kind of run: the directory before it (every file read-only, as installers leave them), its
// command line, and what each exit code it may end with says the directory holds.
struct Scenario {
    const char* name;
    Modules before;
    enum class Download { None, Beside, Far } download = Download::None;
    std::vector<std::string> arguments;  // after the download's option, if any
    std::map<int, std::vector<State>> outcomes;
    // States a run ended part-way may leave besides those and the one before it.
    std::vector<State> midway;
    // The module under both its names: where a rename that never replaces takes two steps (a link,
    // then the old name's removal: file systems without rename flags), a run ended between them
    // leaves this, and one that could neither complete nor undo them ends with 5.
    std::vector<State> bothNames = {};
    // Exit codes a run of this kind may end with only where a look at a module's name failed.
    std::set<int> onlyWhereALookFailed = {};
    // The long modes go through their calls in parts that run apart.
    Part part = {};
};

// The five kinds of run a caller makes, and a bad module's removal alone.
const std::vector<Scenario>& Scenarios();
std::vector<Scenario> ScenariosWithADownload();
// Each of `scenarios` in `parts` parts, named "<kind>_Part<k>Of<parts>".
std::vector<Scenario> InParts(const std::vector<Scenario>& scenarios, int parts);

// What the seamed program said of its run.
struct SeamReport {
    struct Call {
        long index = 0;
        std::string name;
        bool cannot = false;   // the answer said the file system cannot do the thing
        bool retried = false;  // the answer said a new name is taken, and another was tried
        bool waited = false;  // the answer said the file is held for the moment, and was waited out
    };
    std::vector<Call> faults;  // the calls made to fail, in order
    std::optional<Call> end;   // the call before which the process was ended
    std::optional<Call> swap;  // the call before which the download was swapped
    // What that came to: the download moved aside and the other file at its name; the other file
    // at a name where nothing stood any more; the download moved aside, and nothing at its name;
    // nothing done.
    enum class Swap { Done, Arrived, Half, Refused } swapped = Swap::Refused;
    long calls = -1;                      // the calls it made, when it returned
    std::map<long, std::string> names;    // each call's name, by its number
    std::map<std::string, long> points;   // the points of the move it passed, first time each
    std::vector<std::string> operations;  // the recorded operations, as the seam wrote them
    // The module-name operations before each failed call: its index in `operations`.
    std::vector<std::size_t> operationsBeforeFault;
};

SeamReport ReadSeamReport(const std::string& output);

// The calls that make earlier steps durable, and those that remove a file (or begin to).
bool IsFlush(const std::string& call);
bool IsRemoval(const std::string& call);
// The calls that look at what stands at a name.
bool IsLook(const std::string& call);

// An application directory with the seamed program, set up for one scenario.
class ScenarioDirectory : public SeamedAppDirectory {
  protected:
    void TearDown() override;

    // Takes the scenario on: the download's place, and the read-only access every module has.
    // False, saying why, when the system offers no second file system for it.
    bool Begin(const Scenario& scenario, std::string* why);

    // Puts the directory and the download as the scenario has them before a run.
    void Prepare();
    // Prepares, then runs the seamed program with the scenario's command line and `seam`; the
    // records go to standard error, beside the seam's report.
    SeamReport RunSeamed(const std::map<std::string, std::string>& seam);

    State Now() const;
    State Before() const;
    QString Decoy() const { return download_ + QStringLiteral(".decoy"); }
    std::vector<std::string> Arguments() const;

    // True when `now` is one of `states`, each module's bytes as there.
    static bool OneOf(const State& now, const std::vector<State>& states);
    // What the states of a run look like once the download was swapped for the decoy: before it
    // was examined, the decoy is the download; after, the decoy stands at the download's path.
    // Either way the download that was there stands whole where it was moved aside.
    static State Swapped(const State& state, bool beforeExamination);
    // What they look like once the decoy arrived at the download's name after the run had taken
    // the download away: the decoy stands there, untouched; nothing was moved aside. Nothing, for
    // a state in which the download is still at its name.
    static std::optional<State> Arrived(const State& state);
    QString Aside() const { return download_ + QStringLiteral(".aside"); }

    // What each exit code of the scenario says the directory holds, and every state a run may
    // leave, here: with the states of two-step renames where the file system makes them so.
    std::map<int, std::vector<State>> Outcomes() const;
    std::vector<State> Known() const;

    // Every module name in the directory keeps the read-only access of the module it holds.
    bool AccessKept() const;
    // The run wrote the record of its exit code and no other outcome's: a run that ends well
    // writes no ERROR record at all.
    bool RecordsTrueTo(int exitCode) const;

    // The caller's documented next steps after a run that ended with `exitCode` (or, for nothing,
    // after one that did not answer), from the directory as it is now, one after the other: they
    // must end with the module under one name and nothing else left, never coming back to where
    // they were. Runs that leave the same directory the same way are followed once; false with
    // `why` set when they did not get out.
    bool NextStepGetsOut(std::optional<int> exitCode, std::string* why);
    // A call that the file system answers "cannot do this" for the next steps as well, where the
    // run met such a file system: what it cannot do, it cannot for the next run either.
    std::optional<std::string> nextStepsCannot_;
    // The caller's documented action after a run that ended with `exitCode`.
    std::vector<std::string> NextStep(std::optional<int> exitCode) const;
    // The exit code and what the directory holds, temporaries included.
    std::string Fingerprint(std::optional<int> exitCode) const;

    const Scenario* scenario_ = nullptr;
    TestDirectory downloads_{QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX")};
    QString download_;
    int readOnly_ = -1;                                   // the access of a read-only file here
    NoReplaceRename renames_ = NoReplaceRename::OneStep;  // how one that never replaces is made
    RunResult last_;
    std::set<std::string> followed_;  // the directories a next step was tried from
};

// How a test names the scenario it runs.
void PrintTo(const Scenario& scenario, std::ostream* out);
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info);

// A path of the tests' own, as the C++ library takes it.
std::filesystem::path FsPath(const QString& path);

// A test run for each scenario it is given, skipped where the scenario needs a second file system
// and there is none.
class ScenarioTest : public ScenarioDirectory, public ::testing::WithParamInterface<Scenario> {
  protected:
    void SetUp() override;
};
