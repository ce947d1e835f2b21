// Power cuts at every point of every kind of run, as SQLite's crash tests (and ALICE for any
// program) simulate them: the seamed program records what it changes in the application and the
// download directories during a clean run; for every point of it, every state a power cut may
// leave there under two models (names persisting in the order they were made, or in any
// combination since their directory's last flush; data not yet flushed lost either way) is built
// in the real directories. Each must hold the module whole under one name (or the download whole
// where it was), and the caller's next run must clear up and switch. And a run's outcome is
// durable before it ends well: every state a power cut right after its last operation leaves is
// that outcome.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AppDirectory.h"
#include "PowerCut.h"
#include "Scenarios.h"
#include "TestSystem.h"

namespace {

using powercut::CrashModel;
using powercut::FileState;
using powercut::Model;

QByteArray BytesOf(const FileState& file) {
    const QByteArray whole = file.content == "module" ? kModule
                             : file.content == "bad"  ? kBad
                                                      : QByteArray("");
    // Torn: some of what was being written, not all of it.
    return file.whole ? whole : whole.left(whole.size() / 2);
}

bool IsTemporaryName(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

class PowerCut : public ScenarioTest {
  protected:
    void SetUp() override {
        ScenarioTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        appDirectory_ = powercut::NormalDirectory(Native(app_.path()));
        if (!download_.isEmpty()) {
            downloadDirectory_ = powercut::Locate(Native(download_)).directory;
            downloadName_ = powercut::Locate(Native(download_)).name;
        }
    }

    // The tree before the run, in the model's terms.
    powercut::Labels TreeBefore() const {
        powercut::Labels labels;
        for (const auto& [name, bytes] : scenario_->before) {
            labels[appDirectory_][name] = bytes == kBad ? "bad" : "module";
        }
        if (!download_.isEmpty()) {
            labels[downloadDirectory_][downloadName_] = "module";
        }
        return labels;
    }

    // The trace of a run with `seam` (a clean one without), and its outcome.
    std::vector<powercut::Operation> Trace(const std::map<std::string, std::string>& seam = {}) {
        report_ = RunSeamed(seam);
        outcome_ = Now();
        std::vector<powercut::Operation> trace;
        for (const std::string& operation : report_.operations) {
            trace.push_back(*powercut::ParseRecordedLine("seam: op\t" + operation));
        }
        return trace;
    }

    // Builds every state a power cut at any point of `trace` may leave, under both models, and
    // checks each: a state a run may leave, from which the caller's next run gets out. What a cut
    // after the last operation leaves must be what the run said: `atTheEnd` tells.
    void CheckEveryCut(const std::vector<powercut::Operation>& trace,
                       const std::function<bool(const State&)>& atTheEnd, const std::string& what) {
        const CrashModel model(TreeBefore(), trace);
        std::set<powercut::State> states;
        std::size_t cuts = 0;
        for (std::size_t cut = 0; cut <= model.operations(); ++cut) {
            for (const Model kind : {Model::Ordered, Model::Weak}) {
                for (const powercut::State& state : model.StatesAfter(cut, kind)) {
                    ++cuts;
                    states.insert(state);
                    // Once the run has made its last change it is done, and what it said lasts.
                    if (cut == model.operations()) {
                        EXPECT_TRUE(atTheEnd(Seen(state)))
                            << what << ": not durable at the end: " << Describe(Seen(state))
                            << " against " << Describe(outcome_);
                    }
                }
            }
        }
        for (const powercut::State& state : states) {
            Build(state);
            const State seen = Now();
            EXPECT_TRUE(OneOf(seen, Known()))
                << what << ": no state a run may leave: " << Describe(seen);
            std::string why;
            EXPECT_TRUE(NextStepGetsOut(std::nullopt, &why)) << what << ": " << why;
        }
        operations_ += model.operations();
        cuts_ += cuts;
        built_ += states.size();
    }

    void Report(const char* mode) {
        std::cout << GetParam().name << ": " << mode << ": operations: " << operations_
                  << ", states at the cuts: " << cuts_ << ", distinct states built: " << built_
                  << "\n";
        RecordProperty("operations", static_cast<int>(operations_));
        RecordProperty("states", static_cast<int>(built_));
    }

    // A state of the model as the tests see a directory: the modules, temporaries aside, and what
    // stands at the download's path.
    State Seen(const powercut::State& state) const {
        State seen;
        for (const auto& [directory, names] : state) {
            for (const auto& [name, file] : names) {
                if (directory == appDirectory_ && !IsTemporaryName(name)) {
                    seen.modules[name] = BytesOf(file);
                } else if (directory == downloadDirectory_ && name == downloadName_) {
                    seen.download = BytesOf(file);
                }
            }
        }
        return seen;
    }

    // Builds `state` in the real directories: files read-only, as the modules are.
    void Build(const powercut::State& state) {
        Clear();
        if (!download_.isEmpty()) {
            std::error_code ignored;
            std::filesystem::permissions(FsPath(download_), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
            QFile::remove(download_);
        }
        for (const auto& [directory, names] : state) {
            ASSERT_TRUE(directory == appDirectory_ || directory == downloadDirectory_) << directory;
            const QString base =
                directory == appDirectory_ ? app_.path() : QFileInfo(download_).path();
            for (const auto& [name, file] : names) {
                const QString path = base + QLatin1Char('/') + QString::fromStdString(name);
                ASSERT_TRUE(WriteFile(path, BytesOf(file)));
                MakeReadOnly(FsPath(path));
            }
        }
    }

    std::string appDirectory_;
    std::string downloadDirectory_;
    std::string downloadName_;
    SeamReport report_;
    State outcome_;
    std::size_t operations_ = 0;
    std::size_t cuts_ = 0;
    std::size_t built_ = 0;
};

TEST_P(PowerCut, AtAnyPointLeavesTheModuleWholeAndTheNextRunGetsOut) {
    const std::vector<powercut::Operation> trace = Trace();
    ASSERT_EQ(last_.exitCode, 0) << last_.output;
    ASSERT_FALSE(trace.empty()) << last_.output;
    const State outcome = outcome_;
    CheckEveryCut(
        trace, [&](const State& seen) { return seen == outcome; }, "a clean run");
    Report("a clean run");
}

// A flush that fails has its step taken back, and that is made durable in turn: a power cut at
// any point of such a run, its end included, leaves what its exit code says, or on the way there
// a state the next run gets out of.
TEST_P(PowerCut, AtAnyPointAfterAFailedFlushAndItsUndo) {
    const SeamReport clean = RunSeamed({});
    int flushes = 0;
    for (const auto& [call, name] : clean.names) {
        if (!IsFlush(name)) {
            continue;
        }
        ++flushes;
        const std::string fault = std::to_string(call) + ":io";
        const std::vector<powercut::Operation> trace = Trace({{"QUAVERLINTOCK_FAULT", fault}});
        const std::map<int, std::vector<State>> outcomes = Outcomes();
        const auto allowed = outcomes.find(last_.exitCode);
        ASSERT_NE(allowed, outcomes.end()) << fault << ": exit code " << last_.exitCode;
        CheckEveryCut(
            trace, [&](const State& seen) { return OneOf(seen, allowed->second); },
            "flush " + fault + ", exit code " + std::to_string(last_.exitCode));
    }
    EXPECT_GT(flushes, 0);
    Report("a failed flush and its undo");
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerCut, ::testing::ValuesIn(Scenarios()), ScenarioName);

}  // namespace
