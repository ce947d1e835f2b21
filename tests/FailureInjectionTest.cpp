// Every system call on the module's path made to fail, and the process ended at each one, for each
// kind of run, as SQLite's I/O-error and crash tests do: one call fails with each failure it can
// report; from one call on, every call fails (a disk that has died); one call fails and then each
// later one fails once (a failure, then a failure of what undoes it); the process ends before each
// call; another program swaps the download before each call, alone and with a later failure.
// After every run the exit code must be one the run may end with and true to the directory, the
// module whole under one name with its access (or the download whole where it was), the records
// those of the exit code and no other, no temporary left but by an ended process or a removal that
// failed, and the caller's documented next step must get out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AppDirectory.h"
#include "ProgramRun.h"
#include "Scenarios.h"
#include "TestSystem.h"
#include "switcher/MoveFileByCopy.h"

namespace {

std::vector<std::string> Fields(const std::string& operation) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = operation.find('\t', start);
        fields.push_back(operation.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// The directory part of a path as the program wrote it, with one kind of separator.
std::string DirectoryPart(std::string path, bool whole = false) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return whole ? path : path.substr(0, path.rfind('/'));
}

bool NamesAModule(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string name = path.substr(path.rfind('/') + 1);
    return name == kParked || name == kActive;
}

// True when, by its `fault`th failed call, the run had given a module a new name that no flush of
// its directory has made durable yet: a flush that fails then leaves a name that might not last.
bool AModuleNameWaitsForAFlush(const SeamReport& report, std::size_t fault) {
    std::set<std::string> waiting;  // the directories of such names
    for (std::size_t i = 0; i < report.operationsBeforeFault[fault]; ++i) {
        const std::vector<std::string> fields = Fields(report.operations[i]);
        const std::string& kind = fields[0];
        if ((kind == "rename" || kind == "link") && fields.size() > 2 && NamesAModule(fields[2])) {
            waiting.insert(DirectoryPart(fields[2]));
        } else if (kind == "flushdir" && fields.size() > 1) {
            waiting.erase(DirectoryPart(fields[1], true));
        }
    }
    return !waiting.empty();
}

bool AnyFailed(const SeamReport& report, bool (*which)(const std::string&)) {
    return std::any_of(report.faults.begin(), report.faults.end(),
                       [&](const SeamReport::Call& call) { return which(call.name); });
}

// Every failure the run met said the file system cannot do a thing, that a new name is taken, or
// that a file is held for a moment: the run must end as if it had met none.
bool OnlyAnotherWay(const SeamReport& report) {
    return std::all_of(
        report.faults.begin(), report.faults.end(),
        [](const SeamReport::Call& call) { return call.cannot || call.retried || call.waited; });
}

class FailureInjection : public ScenarioTest {
  protected:
    void SetUp() override {
        ScenarioTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // A run with nothing done to it: how many calls it makes, when it examines the download,
        // and how it ends.
        clean_ = RunSeamed({});
        ASSERT_TRUE(Outcomes().count(last_.exitCode)) << last_.output;
        cleanCode_ = last_.exitCode;
        cleanState_ = Now();
        ASSERT_GT(clean_.calls, 0) << last_.output;
    }

    // Runs `seam` and checks what the run left; false once too many runs failed to end well.
    bool Try(const std::map<std::string, std::string>& seam, const char* mode) {
        const SeamReport report = RunSeamed(seam);
        ++runs_;
        std::string why;
        if (!EndedWell(report, &why)) {
            ++failures_;
            ADD_FAILURE() << mode << ": " << why << " (" << Seam(seam) << "): exit code "
                          << last_.exitCode << ", signal " << last_.signal << ", "
                          << Describe(Now()) << ", " << Temporaries().size() << " temporaries\n"
                          << last_.output;
        }
        return failures_ < kFailuresShown;
    }

    void Report(const char* mode) {
        std::cout << mode << ": " << GetParam().name << ": calls reached: " << clean_.calls
                  << ", runs: " << runs_ << ", not ending well: " << failures_ << "\n";
        RecordProperty("calls", static_cast<int>(clean_.calls));
        RecordProperty("runs", runs_);
    }

    static std::string Seam(const std::map<std::string, std::string>& seam) {
        std::string text;
        for (const auto& [name, value] : seam) {
            text += (text.empty() ? "" : " ") + name + "=" + value;
        }
        return text;
    }

    // The number of calls a run with `seam` makes.
    long CallsOf(const std::map<std::string, std::string>& seam) {
        const SeamReport report = RunSeamed(seam);
        ++runs_;
        return std::max(report.calls, 0L);
    }

    SeamReport clean_;
    int cleanCode_ = -1;
    State cleanState_;
    int runs_ = 1;
    int failures_ = 0;

  private:
    static constexpr int kFailuresShown = 5;

    bool EndedWell(const SeamReport& report, std::string* why) {
        // A file system that cannot lock a directory: the next runs take the lock file's way too.
        const bool cannotLock = std::any_of(
            report.faults.begin(), report.faults.end(),
            [](const auto& call) { return call.cannot && call.name == DirectoryLockCall(); });
        nextStepsCannot_ =
            cannotLock ? std::optional<std::string>(DirectoryLockCall()) : std::nullopt;
        if (report.end) {
            return EndedRunIsKnown(why) && NextStepGetsOut(std::nullopt, why);
        }
        const std::map<int, std::vector<State>> outcomes = Outcomes();
        const auto outcome = outcomes.find(last_.exitCode);
        if (last_.signal != 0 || report.calls < 0 || outcome == outcomes.end()) {
            *why = "no exit code allowed here";
            return false;
        }
        if (GetParam().onlyWhereALookFailed.count(last_.exitCode) && !AnyFailed(report, &IsLook)) {
            *why = "an exit code that only a failed look may lead to, where none failed";
            return false;
        }
        if (!LockedOnlyAsItShould(report, why) ||
            !TrueToTheDirectory(report, outcome->second, why) || !Tidy(report, why) ||
            !WithoutFailedFlushSuccess(report, why)) {
            return false;
        }
        if (!RecordsTrueTo(last_.exitCode)) {
            *why = "the records are not those of the exit code";
            return false;
        }
        return NextStepGetsOut(last_.exitCode, why);
    }

    // What the states of a run may look like once the download was swapped for the decoy: the
    // run examines one file or the other, never a mix. A swap before the examination is over may
    // hand the run the decoy as its download; one after it never does.
    std::vector<State> SwappedStates(const SeamReport& report, const std::vector<State>& states) {
        const auto examined = clean_.points.find(kStopSourceExamined);
        const bool mayHaveExaminedTheDecoy =
            examined != clean_.points.end() && report.swap->index <= examined->second;
        // POSIX removes a name by name: a file that takes the download's name in the moment
        // between the look at it and its removal goes instead. Only a swap right before the
        // removal, once the download was examined, lands there.
        const bool removedInTheMoment = report.swap->name == "unlinkat" && !mayHaveExaminedTheDecoy;
        std::vector<State> swapped;
        for (const State& state : states) {
            if (report.swapped == SeamReport::Swap::Arrived) {
                if (const std::optional<State> arrived = Arrived(state)) {
                    swapped.push_back(*arrived);
                }
                continue;
            }
            State moved = Swapped(state, false);
            if (report.swapped == SeamReport::Swap::Half) {
                moved.download = QByteArray();  // moved aside, and nothing took its name
                swapped.push_back(moved);
                continue;
            }
            swapped.push_back(moved);
            if (removedInTheMoment && state.download.isNull()) {
                moved.download = QByteArray();
                swapped.push_back(moved);
            }
            if (mayHaveExaminedTheDecoy) {
                swapped.push_back(Swapped(state, true));
            }
        }
        return swapped;
    }

    bool TrueToTheDirectory(const SeamReport& report, const std::vector<State>& outcome,
                            std::string* why) {
        const bool swapped = report.swap && report.swapped != SeamReport::Swap::Refused;
        if (!OneOf(Now(), swapped ? SwappedStates(report, outcome) : outcome)) {
            *why = "the exit code is not true to the directory";
            return false;
        }
        // An answer that says the file system cannot do a thing, or that a name is taken, leads
        // the run another way, to the same end.
        if (!report.faults.empty() && OnlyAnotherWay(report) &&
            (last_.exitCode != cleanCode_ ||
             !OneOf(Now(), swapped ? SwappedStates(report, {cleanState_})
                                   : std::vector<State>{cleanState_}))) {
            *why = "a run led another way did not end as a run without the failure";
            return false;
        }
        if (AccessMayBeLost(report) || AccessKept()) {
            return true;
        }
        *why = "a module lost its access";
        return false;
    }

    // Where the file system keeps no modes, the copy has what the mount gives every file. Windows
    // clears a file's read-only attribute before it removes or replaces it, and puts it back when
    // that step fails, opening the file again to do so; should that fail as well, the file stays
    // with its bytes, but writable.
    static bool AccessMayBeLost(const SeamReport& report) {
        for (std::size_t i = 0; i < report.faults.size(); ++i) {
            const SeamReport::Call& call = report.faults[i];
            const bool reopenAfterARefusal =
                i > 0 && call.name == "CreateFileW" &&
                report.faults[i - 1].name == "SetFileInformationByHandle(FileRenameInfo)" &&
                call.index == report.faults[i - 1].index + 1;
            if ((call.cannot && call.name == "fchmod") || reopenAfterARefusal ||
                (i > 0 && call.name == "SetFileInformationByHandle(FileBasicInfo)")) {
                return true;
            }
        }
        return false;
    }

    // No temporary stays but where a removal failed, and no lock file but where the run took the
    // lock file's way and could not lock it (the lock file is made before it is locked, and stays
    // when that fails) or could not tell, as it let go, that it was still the file it locked. The
    // next run removes either.
    bool Tidy(const SeamReport& report, std::string* why) {
        std::set<std::string> left = Temporaries();
        const bool lockFileWay = report.faults.size() >= 2 && report.faults[0].cannot &&
                                 report.faults[0].name == DirectoryLockCall();
        const bool lockFileKept =
            lockFileWay && (report.points.count(platform::kStopDirectoryLocked) == 0 ||
                            ReleasesLookFailed(report));
        if (lockFileKept) {
            left.erase(platform::Utf8FromWide(platform::kLockFileName));
        }
        if (!left.empty() && !AnyFailed(report, &IsRemoval)) {
            *why = "a temporary was left";
            return false;
        }
        return true;
    }

    // The look with which a run lets go of its lock file, its last look, failed.
    static bool ReleasesLookFailed(const SeamReport& report) {
        long last = 0;
        for (const auto& [index, name] : report.names) {
            last = IsLook(name) ? index : last;
        }
        return std::any_of(report.faults.begin(), report.faults.end(),
                           [&](const SeamReport::Call& call) { return call.index == last; });
    }

    // A single flush that fails after a module got a new name has that name taken back (or, where
    // that is no longer possible, stops the run before anything further changes): it is never a
    // success. (Where another program took the download's name meanwhile, the name cannot be
    // given back, and the module stays placed.)
    bool WithoutFailedFlushSuccess(const SeamReport& report, std::string* why) {
        if (report.faults.size() == 1 && !report.swap && IsFlush(report.faults[0].name) &&
            !report.faults[0].cannot && AModuleNameWaitsForAFlush(report, 0) &&
            last_.exitCode == 0) {
            *why = "a failed flush of a module's new name ended as a success";
            return false;
        }
        return true;
    }

    // No other run holds the directory here: the run awaits its lock only where a failure said it
    // was held, and a failure while it takes the lock (one that says it is held aside) fails it
    // closed, never letting it change the directory unlocked.
    static bool LockedOnlyAsItShould(const SeamReport& report, std::string* why) {
        const bool toldHeld = std::any_of(report.faults.begin(), report.faults.end(),
                                          [](const SeamReport::Call& call) { return call.waited; });
        if (report.points.count(platform::kStopLockAwaited) && !toldHeld) {
            *why = "the run waited for a lock that no run held";
            return false;
        }
        const auto locked = report.points.find(platform::kStopDirectoryLocked);
        const bool failedOpen =
            locked != report.points.end() &&
            std::any_of(report.faults.begin(), report.faults.end(), [&](const auto& call) {
                return call.index <= locked->second && !call.cannot && !call.retried &&
                       !call.waited;
            });
        if (failedOpen) {
            *why = "a failure while the run took its lock let it in";
            return false;
        }
        return true;
    }

    bool EndedRunIsKnown(std::string* why) {
        if (kExitCodes.count(last_.exitCode)) {
            *why = "the process did not end there";
            return false;
        }
        if (!OneOf(Now(), Known())) {
            *why = "the directory is in no state a run may leave";
            return false;
        }
        return true;
    }
};

// The Nth call fails with each failure it can report, for every N the run reaches.
TEST_P(FailureInjection, EachCallFailsWithEachOfItsFailures) {
    for (long call = 1; call <= clean_.calls; ++call) {
        for (std::size_t fault = 0;; ++fault) {
            const std::string seam = std::to_string(call) + ":" + std::to_string(fault);
            if (!Try({{"QUAVERLINTOCK_FAULT", seam}}, "failure")) {
                return;
            }
            if (ReadSeamReport(last_.output).faults.empty()) {
                break;  // the call has no more failures to report
            }
        }
    }
    Report("each call failed with each of its failures");
}

// From the Nth call on every call fails: a disk that dies mid-run, undo and all.
TEST_P(FailureInjection, ADiskThatDiesAtAnyCall) {
    for (long call = 1; call <= clean_.calls; ++call) {
        if (!Try({{"QUAVERLINTOCK_FAULT_FROM", std::to_string(call)}}, "persistent")) {
            return;
        }
    }
    Report("from a call on every call failed");
}

// The Nth call fails, and then each later call that run makes fails once: the failure of what
// undoes the first. The first fails with the disk's I/O error, and also with each answer of its
// that leads the run another way (a file system that cannot do a thing, a name that is taken),
// since those ways have undoes of their own.
class FailurePairs : public FailureInjection {};

TEST_P(FailurePairs, AFailureAndThenAFailureOfWhatFollows) {
    for (long first = 1; first <= clean_.calls; ++first) {
        if (!GetParam().part.Has(first)) {
            continue;
        }
        std::vector<std::string> firsts = {"io"};
        const std::vector<Fault> faults = FaultsOf(clean_.names[first]);
        for (std::size_t fault = 0; fault < faults.size(); ++fault) {
            if (faults[fault].cannot || faults[fault].retried) {
                firsts.push_back(std::to_string(fault));
            }
        }
        for (const std::string& how : firsts) {
            const std::string failed = std::to_string(first) + ":" + how;
            const long calls = CallsOf({{"QUAVERLINTOCK_FAULT", failed}});
            for (long second = first + 1; second <= calls; ++second) {
                if (!Try({{"QUAVERLINTOCK_FAULT", failed + "," + std::to_string(second) + ":io"}},
                         "pair")) {
                    return;
                }
            }
        }
    }
    Report("a failure and then each later one");
}

// The process ends right before each call.
TEST_P(FailureInjection, TheProcessEndsBeforeAnyCall) {
    for (long call = 1; call <= clean_.calls; ++call) {
        if (!Try({{"QUAVERLINTOCK_END_AT", std::to_string(call)}}, "ended")) {
            return;
        }
    }
    Report("the process ended before each call");
}

// Another program puts a file of its own in the download's place right before each call, and
// then, after it was examined, each later call fails once: what arrives in the application
// directory is the file that was examined, never the other.
class DownloadSwap : public FailureInjection {};

TEST_P(DownloadSwap, AloneAndWithAFailure) {
    const auto examined = clean_.points.find(kStopSourceExamined);
    ASSERT_NE(examined, clean_.points.end());
    const std::map<std::string, std::string> swap = {{"QUAVERLINTOCK_SWAP_FROM", Native(Decoy())},
                                                     {"QUAVERLINTOCK_SWAP_TO", Native(download_)}};
    for (long call = 1; call <= clean_.calls; ++call) {
        if (!GetParam().part.Has(call)) {
            continue;
        }
        std::map<std::string, std::string> seam = swap;
        seam["QUAVERLINTOCK_SWAP_AT"] = std::to_string(call);
        if (!Try(seam, "swapped")) {
            return;
        }
        // Before the examination a swap only hands the run another download.
        const long calls =
            call > examined->second ? std::max(ReadSeamReport(last_.output).calls, 0L) : 0;
        for (long failed = call; failed <= calls; ++failed) {
            seam["QUAVERLINTOCK_FAULT"] = std::to_string(failed) + ":io";
            if (!Try(seam, "swapped, then a failure")) {
                return;
            }
        }
    }
    Report("the download swapped, alone and with a failure");
}

INSTANTIATE_TEST_SUITE_P(Runs, FailureInjection, ::testing::ValuesIn(Scenarios()), ScenarioName);
// The longest modes in three parts each, so that more processors (or Wine servers) share them.
INSTANTIATE_TEST_SUITE_P(Runs, FailurePairs, ::testing::ValuesIn(InParts(Scenarios(), 3)),
                         ScenarioName);
INSTANTIATE_TEST_SUITE_P(Runs, DownloadSwap,
                         ::testing::ValuesIn(InParts(ScenariosWithADownload(), 3)), ScenarioName);

}  // namespace
