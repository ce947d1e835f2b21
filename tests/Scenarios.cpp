#include "Scenarios.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <regex>

#include "TestSystem.h"

// The three sizes must stay different: Describe and Fingerprint tell contents apart by size alone.
// Scenarios() copies these arrays on its first call, so it must not be called while another file's
// globals are still being initialised.
const QByteArray kModule = ModuleBytes("module", 200000);
const QByteArray kBad = ModuleBytes("bad", 5000);
const QByteArray kDecoy = ModuleBytes("decoy", 150000);

namespace {

// Null means there is no file; an empty array that is not null gives "0 bytes".
std::string SizeOf(const QByteArray& bytes) {
    return bytes.isNull() ? "nothing" : std::to_string(bytes.size()) + " bytes";
}

// RecordsTrueTo asks this for nonzero codes only. A code without a case asks for kChanged as an
// error, so it matches no run that records kChanged only as information.
const char* RecordOf(int exitCode) {
    switch (exitCode) {
        case 4:
            return kNotMoved;
        case 5:
            return kBoth;
        case 6:
            return kMissing;
        case 7:
            return kInstallFailed;
        case 8:
            return kUninstallFailed;
        default:
            return kChanged;
    }
}

}  // namespace

// u8path reads the bytes as UTF-8 on every platform; a path built from a plain narrow string would
// go through the code page on Windows.
std::filesystem::path FsPath(const QString& path) { return std::filesystem::u8path(Native(path)); }

// The file moved aside is named only when there is one, so a state without it reads, for example,
// "{ name (200000 bytes) } download: nothing".
std::string Describe(const State& state) {
    std::string text = "{";
    for (const auto& [name, bytes] : state.modules) {
        text += " " + name + " (" + SizeOf(bytes) + ")";
    }
    text += " } download: " + SizeOf(state.download);
    return state.aside.isNull() ? text : text + ", moved aside: " + SizeOf(state.aside);
}

// Built once and alive until the program ends, so pointers to its entries stay good. An exit code
// missing from a scenario's outcomes is not allowed for it, and a code with several states accepts
// any one of them.
const std::vector<Scenario>& Scenarios() {
    using D = Scenario::Download;
    const QByteArray gone;
    // In "Install", code 0 wants the module under kActive and code 7 wants it still under kParked.
    // The list with both names is not an outcome by itself: Outcomes() adds it under 5 where
    // renames take two steps.
    static const std::vector<Scenario> all = {
        {"Install",
         {{kParked, kModule}},
         D::None,
         {"--switch"},
         {{0, {{{{kActive, kModule}}}}}, {7, {{{{kParked, kModule}}}}}},
         {},
         {{{{kParked, kModule}, {kActive, kModule}}}}},
        // Where neither name can be looked at, the run cannot tell which way it would have gone,
        // and fails as an install: nothing changed, and the caller retries. Any other failure is
        // the uninstall's.
        {"Uninstall",
         {{kActive, kModule}},
         D::None,
         {"--switch"},
         {{0, {{{{kParked, kModule}}}}},
          {7, {{{{kActive, kModule}}}}},
          {8, {{{{kActive, kModule}}}}}},
         {},
         {{{{kParked, kModule}, {kActive, kModule}}}},
         {7}},
        // The download gets the parked name before it loses its own: a run ended in between, or
        // one whose download could keep its name, leaves both; the module is placed, and the
        // download is a spare copy outside the directory.
        {"PlacementOnTheSameFileSystem",
         {},
         D::Beside,
         {},
         {{0, {{{{kParked, kModule}}, gone}, {{{kParked, kModule}}, kModule}}},
          {4, {{{}, kModule}}}},
         {{{{kParked, kModule}}, kModule}}},
        {"PlacementFromAnotherFileSystemThenASwitch",
         {},
         D::Far,
         {"--switch"},
         {{0, {{{{kActive, kModule}}, gone}}},
          {4, {{{}, kModule}}},
          {7, {{{{kParked, kModule}}, gone}, {{{kParked, kModule}}, kModule}}}},
         {{{{kParked, kModule}}, kModule}},
         {{{{kParked, kModule}, {kActive, kModule}}, gone}}},
        {"BadModuleRemovalThenASwitch",
         {{kParked, kModule}, {kActive, kBad}},
         D::None,
         {"--bad_dll", kActive, "--switch"},
         {{0, {{{{kActive, kModule}}}}},
          {5, {{{{kParked, kModule}, {kActive, kBad}}}}},
          {7, {{{{kParked, kModule}}}, {{{kParked, kModule}, {kActive, kBad}}}}},
          {8, {{{{kParked, kModule}, {kActive, kBad}}}}}},
         {},
         {{{{kParked, kModule}, {kActive, kModule}}}}},
        // A removal that fails or does not last never fails the run.
        {"BadModuleRemovalAlone",
         {{kParked, kModule}, {kActive, kBad}},
         D::None,
         {"--bad_dll", kActive},
         {{0, {{{{kParked, kModule}}}, {{{kParked, kModule}, {kActive, kBad}}}}}},
         {}},
    };
    return all;
}

SeamReport ReadSeamReport(const std::string& output) {
    SeamReport report;
    const std::regex line(
        "seam: (fault|end|swap) ([0-9]+) (\\S+)([^\n]*)|seam: calls ([0-9]+)|"
        "seam: point (\\S+) ([0-9]+)|seam: op\t([^\r\n]*)|seam: call ([0-9]+) ([^\r\n]+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& match = *it;
        if (match[1].matched) {
            SeamReport::Call call{std::stol(match[2]), match[3],
                                  match[4].str().find("cannot") != std::string::npos,
                                  match[4].str().find("retried") != std::string::npos,
                                  match[4].str().find("waited") != std::string::npos};
            if (match[1] == "fault") {
                report.faults.push_back(call);
                report.operationsBeforeFault.push_back(report.operations.size());
            } else if (match[1] == "end") {
                report.end = call;
            } else {
                report.swap = call;
                const std::string what = match[4].str();
                using Swap = SeamReport::Swap;
                report.swapped = what.find("done") != std::string::npos      ? Swap::Done
                                 : what.find("arrived") != std::string::npos ? Swap::Arrived
                                 : what.find("half") != std::string::npos    ? Swap::Half
                                                                             : Swap::Refused;
            }
        } else if (match[5].matched) {
            report.calls = std::stol(match[5]);
        } else if (match[6].matched) {
            report.points.emplace(match[6], std::stol(match[7]));
        } else if (match[8].matched) {
            report.operations.push_back(match[8]);
        } else {
            report.names[std::stol(match[9])] = match[10];
        }
    }
    return report;
}

// Only the start has to match, so a call that carries more text after the name counts too.
bool IsFlush(const std::string& call) {
    return call.rfind("fsync", 0) == 0 || call.rfind("FlushFileBuffers", 0) == 0;
}

// The names of both platforms are listed together, so callers need no platform check. The whole
// name must match, unlike in IsFlush.
bool IsLook(const std::string& call) { return call == "fstatat" || call == "GetFileAttributesW"; }

bool IsRemoval(const std::string& call) {
    // On Windows a read-only file's removal begins with clearing that attribute.
    return call == "unlinkat" || call == "SetFileInformationByHandle(FileDispositionInfo)" ||
           call == "SetFileInformationByHandle(FileBasicInfo)";
}

// Keeps a pointer to the scenario, which must outlive this object's use of it. Returns false only
// when a Far download finds no path on another file system; a scenario without a download leaves
// download_ empty, and the other methods test for that.
bool ScenarioDirectory::Begin(const Scenario& scenario, std::string* why) {
    scenario_ = &scenario;
    if (scenario.download == Scenario::Download::Far) {
        download_ = PathOnAnotherFileSystem(".dll", why);
        if (download_.isEmpty()) {
            return false;
        }
    } else if (scenario.download == Scenario::Download::Beside) {
        EXPECT_TRUE(downloads_.isValid());
        download_ = downloads_.path() + QStringLiteral("/download.dll");
    }
    // What read-only access looks like is learnt from a real file treated as Prepare treats its
    // own, and AccessKept compares against it.
    const QString probe = downloads_.path() + QStringLiteral("/read-only");
    EXPECT_TRUE(WriteFile(probe, "x"));
    MakeReadOnly(FsPath(probe));
    readOnly_ = AccessOf(FsPath(probe));
    renames_ = WayOfNoReplaceRename(FsPath(app_.path()));
    return true;
}

// Works on a copy, so the shared table stays as it is. Where a rename is a link followed by a
// removal, a run can stop with both names present, which is code 5. "Install" gains that code
// here, while "BadModuleRemovalThenASwitch" already has it and gets a second state.
std::map<int, std::vector<State>> ScenarioDirectory::Outcomes() const {
    std::map<int, std::vector<State>> outcomes = scenario_->outcomes;
    if (renames_ == NoReplaceRename::LinkThenRemove && !scenario_->bothNames.empty()) {
        std::vector<State>& both = outcomes[5];
        both.insert(both.end(), scenario_->bothNames.begin(), scenario_->bothNames.end());
    }
    return outcomes;
}

// Every state a run may leave, even one cut short: untouched, midway or finished. Duplicates do no
// harm, since OneOf only searches; in "Install" the state before is also the outcome for 7.
std::vector<State> ScenarioDirectory::Known() const {
    std::vector<State> known = scenario_->midway;
    known.push_back(Before());
    // The states of two-step renames come with the outcomes, under 5.
    for (const auto& [code, states] : Outcomes()) {
        known.insert(known.end(), states.begin(), states.end());
    }
    return known;
}

// Write access comes back first because Windows refuses to delete a read-only file. Some of these
// files may never have existed, so errors are dropped. A Far download lies outside downloads_ and
// has to be removed by name.
void ScenarioDirectory::TearDown() {
    if (!download_.isEmpty()) {
        for (const QString& path : {download_, Decoy(), Aside()}) {
            std::error_code ignored;
            std::filesystem::permissions(FsPath(path), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
            QFile::remove(path);
        }
    }
    Clear();
    std::error_code ignored;
    std::filesystem::permissions(FsPath(downloads_.path() + QStringLiteral("/read-only")),
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
}

// Every run starts from the same files, whatever the last one left, including a file moved aside.
// ASSERT_TRUE returns from this method only, and needs it to stay void.
void ScenarioDirectory::Prepare() {
    Clear();
    for (const auto& [name, bytes] : scenario_->before) {
        const QString path = Path(QString::fromStdString(name));
        ASSERT_TRUE(WriteFile(path, bytes));
        MakeReadOnly(FsPath(path));
    }
    if (!download_.isEmpty()) {
        std::error_code ignored;
        std::filesystem::permissions(FsPath(Aside()), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ignored);
        QFile::remove(Aside());
        for (const auto& [path, bytes] : {std::pair{download_, kModule}, {Decoy(), kDecoy}}) {
            std::error_code ignored;
            std::filesystem::permissions(FsPath(path), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
            QFile::remove(path);
            ASSERT_TRUE(WriteFile(path, bytes));
            MakeReadOnly(FsPath(path));
        }
    }
}

// The download comes first, then the scenario's own arguments:
// "PlacementFromAnotherFileSystemThenASwitch" gives --downloaded_module, the path and --switch.
std::vector<std::string> ScenarioDirectory::Arguments() const {
    std::vector<std::string> arguments;
    if (!download_.isEmpty()) {
        arguments = {"--downloaded_module", Native(download_)};
    }
    for (const std::string& argument : scenario_->arguments) {
        // The bad module is named by its path in the application directory.
        arguments.push_back(argument == kActive ? Native(Path(kActive)) : argument);
    }
    return arguments;
}

SeamReport ScenarioDirectory::RunSeamed(const std::map<std::string, std::string>& seam) {
    Prepare();
    RunOptions options;
    options.arguments = Arguments();
    options.environment = {{"LOCALAPPDATA", std::nullopt}, {"QUAVERLINTOCK_RECORD", "1"}};
    // insert keeps keys that are already there, so a seam cannot replace the two settings above.
    options.environment.insert(seam.begin(), seam.end());
    last_ = RunProgram(ProgramPath(), options);
    // The records are read from the output in this kind of run; RecordsTrueTo looks for them in
    // last_.records.
    last_.records = last_.output;
    return ReadSeamReport(last_.output);
}

// Temporaries are left out, so a state can equal one from the table even when some remain;
// Fingerprint and NextStepGetsOut look at them separately. A download that cannot be opened counts
// as absent.
State ScenarioDirectory::Now() const {
    State state;
    for (const std::string& name : Entries()) {
        if (!Temporaries().count(name)) {
            state.modules[name] = Contents(name.c_str());
        }
    }
    QFile download(download_);
    if (!download_.isEmpty() && download.open(QIODevice::ReadOnly)) {
        state.download = download.readAll();
    }
    QFile aside(Aside());
    if (!download_.isEmpty() && aside.open(QIODevice::ReadOnly)) {
        state.aside = aside.readAll();
    }
    return state;
}

State ScenarioDirectory::Before() const {
    return State{scenario_->before, download_.isEmpty() ? QByteArray() : kModule};
}

bool ScenarioDirectory::OneOf(const State& now, const std::vector<State>& states) {
    return std::find(states.begin(), states.end(), now) != states.end();
}

// Turns an expected state into the one for a run whose download was replaced by the decoy.
// Replaced before the examination, the decoy is what gets placed: a parked module with the
// download gone becomes a parked decoy, download still gone. Replaced afterwards, the module is
// placed and the decoy stays at the download's path. Either way the real module is the file moved
// aside.
State ScenarioDirectory::Swapped(const State& state, bool beforeExamination) {
    State swapped = state;
    if (beforeExamination) {
        for (auto& [name, bytes] : swapped.modules) {
            bytes = bytes == kModule ? kDecoy : bytes;
        }
        swapped.download = state.download.isNull() ? QByteArray() : kDecoy;
    } else {
        swapped.download = kDecoy;  // never removed: it is not the file that was examined
    }
    swapped.aside = kModule;
    return swapped;
}

std::optional<State> ScenarioDirectory::Arrived(const State& state) {
    if (!state.download.isNull()) {
        return std::nullopt;
    }
    State arrived = state;
    arrived.download = kDecoy;
    return arrived;
}

bool ScenarioDirectory::AccessKept() const {
    for (const std::string& name : Entries()) {
        if (!Temporaries().count(name) &&
            AccessOf(FsPath(Path(QString::fromStdString(name)))) != readOnly_) {
            return false;
        }
    }
    return true;
}

// Success needs no errors, and kChanged exactly when --switch was passed, so a placement alone
// must not record it. A failure needs exactly one error, the one for its code, and no kChanged:
// code 7 wants kInstallFailed and nothing else.
bool ScenarioDirectory::RecordsTrueTo(int exitCode) const {
    const bool switched = std::count(scenario_->arguments.begin(), scenario_->arguments.end(),
                                     std::string("--switch")) > 0;
    const std::vector<std::string> errors = RecordTexts(last_.records, 'E');
    const std::vector<std::string> infos = RecordTexts(last_.records, 'I');
    const bool changed = std::count(infos.begin(), infos.end(), kChanged) > 0;
    if (exitCode == 0) {
        return errors.empty() && changed == switched;
    }
    return errors == std::vector<std::string>{RecordOf(exitCode)} && !changed;
}

// A run without an exit code becomes -1 and takes the default branch, as does any code without a
// case.
std::vector<std::string> ScenarioDirectory::NextStep(std::optional<int> exitCode) const {
    switch (exitCode.value_or(-1)) {
        case 4:
            return Arguments();  // nothing was placed: the same call again
        case 5:
            return {"--bad_dll", Native(Path(kActive)), "--switch"};
        case 6:
            return {"--downloaded_module", Native(download_), "--switch"};
        case 7:
        case 8:
            return {"--switch"};
        default:
            // A run that did not answer: called again if nothing was done, otherwise switched.
            return Now() == Before() ? Arguments() : std::vector<std::string>{"--switch"};
    }
}

// Names of temporaries are left out and only their sizes count, so two directories that differ
// just in those names are taken as the same.
std::string ScenarioDirectory::Fingerprint(std::optional<int> exitCode) const {
    std::string key =
        (exitCode ? std::to_string(*exitCode) : std::string("none")) + " " + Describe(Now());
    for (const std::string& name : Temporaries()) {
        key += " temporary (" + SizeOf(Contents(name.c_str())) + ")";
    }
    return key;
}

// Goes on from the directory as it stands, without Prepare, and overwrites last_, so check the
// first run's records before calling this. The followed_ set spares repeated work: a start seen
// before returns true at once, its result having been given the first time.
bool ScenarioDirectory::NextStepGetsOut(std::optional<int> exitCode, std::string* why) {
    if (exitCode == 0 || !followed_.insert(Fingerprint(exitCode)).second) {
        return true;  // done, or followed from this very directory before
    }
    // Access that a second failure took away (see AccessKept) is not given back by a next step.
    const bool accessKept = AccessKept();
    std::string steps;
    std::set<std::string> seen;
    // Each documented action in turn, until the run ends well; never back where it was.
    for (std::optional<int> code = exitCode; seen.insert(Fingerprint(code)).second;) {
        RunOptions options;
        options.arguments = NextStep(code);
        options.environment = {{"LOCALAPPDATA", std::nullopt}};
        if (nextStepsCannot_) {
            options.environment["QUAVERLINTOCK_CANNOT"] = *nextStepsCannot_;
        }
        last_ = RunProgram(ProgramPath(), options);
        code = last_.exitCode;
        steps += " -> " + std::to_string(last_.exitCode) + " " + Describe(Now());
        const State after = Now();
        // The decoy is accepted because a swapped download may rightly have been placed; a lone
        // bad module is not.
        const bool oneName =
            after.modules.size() == 1 &&
            (after.modules.begin()->second == kModule || after.modules.begin()->second == kDecoy);
        if (last_.exitCode == 0) {
            // Exit code 0 is not enough: one good module, no temporaries, and access still as it
            // was if it was so at the start. Otherwise the break reports a failure.
            if (oneName && Temporaries().empty() && (!accessKept || AccessKept())) {
                return true;
            }
            break;
        }
        // A code outside the known set has no documented action to follow.
        if (!kExitCodes.count(last_.exitCode)) {
            break;
        }
    }
    *why = "the next steps did not get out:" + steps + ", " + std::to_string(Temporaries().size()) +
           " temporaries\n" + last_.output;
    return false;
}

std::vector<Scenario> ScenariosWithADownload() {
    std::vector<Scenario> some;
    for (const Scenario& scenario : Scenarios()) {
        if (scenario.download != Scenario::Download::None) {
            some.push_back(scenario);
        }
    }
    return some;
}

std::vector<Scenario> InParts(const std::vector<Scenario>& scenarios, int parts) {
    static std::deque<std::string> names;  // the names outlive every test that uses them
    std::vector<Scenario> inParts;
    for (const Scenario& scenario : scenarios) {
        for (int index = 0; index < parts; ++index) {
            Scenario one = scenario;
            one.part = {index, parts};
            names.push_back(scenario.name + one.part.Name());
            one.name = names.back().c_str();
            inParts.push_back(one);
        }
    }
    return inParts;
}

// GoogleTest finds this overload by its argument type and prints the name in messages, where it
// would otherwise dump the object's bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The name becomes part of the test's name, so scenario names must be unique and hold only
// letters, digits and underscores.
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// A skip here keeps the test body from running, but TearDown still runs; it copes because
// download_ is then empty.
void ScenarioTest::SetUp() {
    ScenarioDirectory::SetUp();
    std::string why;
    if (!Begin(GetParam(), &why)) {
        GTEST_SKIP() << "no second file system to download from: " << why;
    }
}
