// Every system call on the module's path made to fail in turn, and the process ended at each one,
// for each kind of run: afterwards the exit code must tell the truth about the directory, the
// module must be whole under one name (or the download still where it was), no temporary may be
// left but by an ended process or a removal that itself failed, and the next run must clear that
// up and switch. The seamed program (SeamedProgram.cpp) makes the Nth call fail with each failure
// that call can report, for N = 1, 2, ... until a run makes no Nth call, then ends the process
// right before each of those calls, as SQLite's I/O-error and crash tests do.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "AppDirectory.h"
#include "ProgramRun.h"
#include "TestSystem.h"
#include "switcher/MoveFileByCopy.h"

namespace {

// What the seamed program said of its run.
struct SeamReport {
    std::string kind;  // "fault", "no fault", "end", "swap", or empty when the call was not reached
    long call = 0;
    std::string name;
    long calls = -1;                     // the calls it made, when it returned
    std::map<std::string, long> points;  // the points of the move it passed, and when
};

SeamReport ReadSeamReport(const std::string& output) {
    SeamReport report;
    std::smatch match;
    if (std::regex_search(output, match,
                          std::regex("seam: (fault|no fault|end|swap) ([0-9]+) (\\S+)"))) {
        report.kind = match[1];
        report.call = std::stol(match[2]);
        report.name = match[3];
    }
    if (std::regex_search(output, match, std::regex("seam: calls ([0-9]+)"))) {
        report.calls = std::stol(match[1]);
    }
    const std::regex point("seam: point (\\S+) ([0-9]+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), point);
         it != std::sregex_iterator(); ++it) {
        report.points.emplace((*it)[1], std::stol((*it)[2]));
    }
    return report;
}

// The calls that make earlier steps durable.
bool IsFlush(const std::string& call) { return call == "fsync" || call == "FlushFileBuffers"; }

// The calls that remove a file; when one of them fails, what it was to remove may stay.
bool IsRemoval(const std::string& call) {
    return call == "unlinkat" || call == "DeleteFileW" ||
           call == "SetFileInformationByHandle(FileDispositionInfo)";
}

using Modules = std::map<std::string, QByteArray>;

// What the application directory holds besides the program, and whether the download is still
// where it was, whole.
struct State {
    Modules modules;
    bool downloadStays = false;
    bool operator==(const State& other) const {
        return modules == other.modules && downloadStays == other.downloadStays;
    }
};

std::string Describe(const State& state) {
    std::string text = "{";
    for (const auto& [name, bytes] : state.modules) {
        text += " " + name + "(" + std::to_string(bytes.size()) + " bytes)";
    }
    return text + (state.downloadStays ? " } download stays" : " } download gone");
}

// One kind of run: the directory before it, its command line, and what each exit code it may end
// with says the directory holds.
struct Scenario {
    Modules before;
    enum class Download { None, Beside, Far } download = Download::None;
    std::vector<std::string> arguments;  // after the download's option, if any
    std::map<int, State> outcomes;
    // States a run ended part-way may leave besides those, the one before it and the outcomes.
    std::vector<State> midway;
};

const QByteArray kModule = ModuleBytes("module", 200000);
const QByteArray kBad = ModuleBytes("bad", 5000);
const QByteArray kDecoy = ModuleBytes("decoy", 150000);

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

class FailureInjection : public SeamedAppDirectory {
  protected:
    void Prove(const Scenario& scenario) {
        scenario_ = &scenario;
        if (scenario.download == Scenario::Download::Far) {
            std::string why;
            download_ = PathOnAnotherFileSystem(".dll", &why);
            if (download_.isEmpty()) {
                GTEST_SKIP() << "no second file system to download from: " << why;
            }
        } else if (scenario.download == Scenario::Download::Beside) {
            ASSERT_TRUE(downloads_.isValid());
            download_ = downloads_.path() + QStringLiteral("/download.dll");
        }

        // A run with nothing done to it: when it examines the download.
        const SeamReport clean = RunSeamed({});
        ASSERT_EQ(last_.exitCode, 0) << last_.output;
        long calls = 0;
        int runs = 1;
        // Each call in turn fails with each failure it can report.
        for (long call = 1;; ++call) {
            SeamReport report;
            for (std::size_t fault = 0;; ++fault) {
                report = RunSeamed(
                    {{"QUAVERLINTOCK_FAULT", std::to_string(call) + ":" + std::to_string(fault)}});
                ++runs;
                if (report.kind != "fault") {
                    break;
                }
                CheckFailedRun(report, fault);
                if (failures_ > kFailuresShown) {
                    return;
                }
            }
            if (report.kind.empty()) {
                // Not reached: a run that returned having made fewer calls.
                ASSERT_TRUE(report.calls >= 0 && report.calls < call)
                    << "call " << call << ": the run neither reached it nor returned\n"
                    << last_.output;
                calls = call - 1;
                break;
            }
        }
        ASSERT_GT(calls, 0);
        // The process ended right before each call.
        for (long call = 1; call <= calls; ++call) {
            const SeamReport report = RunSeamed({{"QUAVERLINTOCK_END_AT", std::to_string(call)}});
            ++runs;
            CheckEndedRun(report);
            ++runs;
            if (failures_ > kFailuresShown) {
                return;
            }
        }
        // Another program puts a file of its own in the download's place right before each call.
        if (!download_.isEmpty()) {
            const auto examined = clean.points.find(kStopSourceExamined);
            ASSERT_NE(examined, clean.points.end()) << last_.output;
            for (long call = 1; call <= calls; ++call) {
                const SeamReport report =
                    RunSeamed({{"QUAVERLINTOCK_SWAP_AT", std::to_string(call)},
                               {"QUAVERLINTOCK_SWAP_FROM", Native(Decoy())},
                               {"QUAVERLINTOCK_SWAP_TO", Native(download_)}});
                ++runs;
                CheckSwappedRun(report, call > examined->second);
                if (failures_ > kFailuresShown) {
                    return;
                }
            }
        }
        std::cout << "calls reached: " << calls << ", runs: " << runs
                  << ", not ending well: " << failures_ << "\n";
        RecordProperty("calls", static_cast<int>(calls));
        RecordProperty("runs", runs);
    }

    void TearDown() override {
        if (!download_.isEmpty()) {
            QFile::remove(download_);
            QFile::remove(Decoy());
        }
    }

  private:
    static constexpr int kFailuresShown = 5;

    void Prepare() {
        Clear();
        for (const auto& [name, bytes] : scenario_->before) {
            ASSERT_TRUE(WriteFile(Path(QString::fromStdString(name)), bytes));
        }
        if (!download_.isEmpty()) {
            ASSERT_TRUE(WriteFile(download_, kModule));
            ASSERT_TRUE(WriteFile(Decoy(), kDecoy));
        }
    }

    // A file beside the download that a swap puts in its place.
    QString Decoy() const { return download_ + QStringLiteral(".decoy"); }

    std::vector<std::string> Arguments() const {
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

    SeamReport RunSeamed(const std::map<std::string, std::string>& seam) {
        Prepare();
        RunOptions options;
        options.arguments = Arguments();
        // Without a log directory the records go to standard error, beside the seam's report.
        options.environment = {{"LOCALAPPDATA", std::nullopt}};
        options.environment.insert(seam.begin(), seam.end());
        last_ = RunProgram(ProgramPath(), options);
        last_.records = last_.output;
        return ReadSeamReport(last_.output);
    }

    State Now() const {
        State state;
        for (const std::string& name : Entries()) {
            if (!Temporaries().count(name)) {
                state.modules[name] = Contents(name.c_str());
            }
        }
        QFile download(download_);
        state.downloadStays = !download_.isEmpty() && download.open(QIODevice::ReadOnly) &&
                              download.readAll() == kModule;
        return state;
    }

    State Before() const { return State{scenario_->before, !download_.isEmpty()}; }

    void Fail(const std::string& what, const SeamReport& report) {
        ++failures_;
        ADD_FAILURE() << what << " (call " << report.call << " " << report.name << ", "
                      << report.kind << "): exit code " << last_.exitCode << ", signal "
                      << last_.signal << ", " << Describe(Now()) << ", " << Temporaries().size()
                      << " temporaries\n"
                      << last_.output;
    }

    void CheckFailedRun(const SeamReport& report, std::size_t fault) {
        const std::string what = "failure " + std::to_string(fault + 1);
        const auto outcome = scenario_->outcomes.find(last_.exitCode);
        if (last_.signal != 0 || report.calls < 0 || outcome == scenario_->outcomes.end()) {
            return Fail(what + ": no exit code allowed here", report);
        }
        if (!(Now() == outcome->second)) {
            return Fail(what + ": the exit code is not true to the directory", report);
        }
        const bool recorded =
            last_.exitCode != 0 ||
            std::count(scenario_->arguments.begin(), scenario_->arguments.end(), "--switch") > 0;
        if (recorded && !HasRecord(last_, RecordOf(last_.exitCode))) {
            return Fail(what + ": the exit code's record is missing", report);
        }
        // A flush that fails has its step undone, or, where that is no longer possible, stops the
        // run before anything further changes: it is never a success here.
        if (IsFlush(report.name) && last_.exitCode == 0) {
            return Fail(what + ": a failed flush ended as a success", report);
        }
        if (!Temporaries().empty()) {
            if (!IsRemoval(report.name)) {
                return Fail(what + ": a temporary was left", report);
            }
            CheckNextRunClearsUp(report);
        }
    }

    void CheckEndedRun(const SeamReport& report) {
        if (report.kind != "end" || kExitCodes.count(last_.exitCode)) {
            return Fail("ended: the process did not end there", report);
        }
        const State now = Now();
        bool known = now == Before();
        for (const auto& [code, state] : scenario_->outcomes) {
            known = known || now == state;
        }
        for (const State& state : scenario_->midway) {
            known = known || now == state;
        }
        if (!known) {
            return Fail("ended: the directory is in no state a run may leave", report);
        }
        CheckNextRunClearsUp(report);
    }

    // What arrives in the application directory is the file that was examined: another file that
    // takes the download's name afterwards never does.
    void CheckSwappedRun(const SeamReport& report, bool afterExamination) {
        if (last_.signal != 0 || !scenario_->outcomes.count(last_.exitCode)) {
            return Fail("swapped: no exit code allowed here", report);
        }
        if (!Temporaries().empty()) {
            return Fail("swapped: a temporary was left", report);
        }
        for (const auto& [name, bytes] : Now().modules) {
            if (bytes != kModule && bytes != kDecoy) {
                return Fail("swapped: " + name + " holds neither file whole", report);
            }
            if (afterExamination && bytes == kDecoy) {
                return Fail("swapped: a file put in place of the examined one arrived", report);
            }
        }
    }

    // The next run, started as a caller would, clears up what was left and switches.
    void CheckNextRunClearsUp(const SeamReport& report) {
        const bool asBefore = Now() == Before();
        RunOptions options;
        options.arguments = asBefore ? Arguments() : std::vector<std::string>{"--switch"};
        options.environment = {{"LOCALAPPDATA", std::nullopt}};
        last_ = RunProgram(ProgramPath(), options);
        const State after = Now();
        const bool oneName = after.modules.size() == 1 && after.modules.begin()->second == kModule;
        if (last_.exitCode != 0 || !oneName || !Temporaries().empty()) {
            Fail("the next run did not clear up and switch", report);
        }
    }

    const Scenario* scenario_ = nullptr;
    QTemporaryDir downloads_;
    QString download_;
    RunResult last_;
    int failures_ = 0;
};

TEST_F(FailureInjection, Install) {
    Prove({{{kParked, kModule}},
           Scenario::Download::None,
           {"--switch"},
           {{0, {{{kActive, kModule}}}}, {7, {{{kParked, kModule}}}}},
           {}});
}

TEST_F(FailureInjection, Uninstall) {
    Prove({{{kActive, kModule}},
           Scenario::Download::None,
           {"--switch"},
           {{0, {{{kParked, kModule}}}}, {8, {{{kActive, kModule}}}}},
           {}});
}

TEST_F(FailureInjection, PlacementOnTheSameFileSystem) {
    Prove({{},
           Scenario::Download::Beside,
           {},
           {{0, {{{kParked, kModule}}, false}}, {4, {{}, true}}},
           {}});
}

TEST_F(FailureInjection, PlacementFromAnotherFileSystemThenASwitch) {
    Prove(
        {{},
         Scenario::Download::Far,
         {"--switch"},
         {{0, {{{kActive, kModule}}, false}}, {4, {{}, true}}, {7, {{{kParked, kModule}}, false}}},
         // Ended once the copy had its name but before the download was removed.
         {{{{kParked, kModule}}, true}}});
}

TEST_F(FailureInjection, BadModuleRemovalThenASwitch) {
    Prove({{{kParked, kModule}, {kActive, kBad}},
           Scenario::Download::None,
           {"--bad_dll", kActive, "--switch"},
           {{0, {{{kActive, kModule}}}},
            {5, {{{kParked, kModule}, {kActive, kBad}}}},
            {7, {{{kParked, kModule}}}}},
           {}});
}

}  // namespace
