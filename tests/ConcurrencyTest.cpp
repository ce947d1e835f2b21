// Runs at the same moment on one application directory. Each waits for the run that holds the
// directory, and then goes through as it would have on its own: the outcome of any interleaving
// is that of the same runs one after the other, in the order they took the lock. Proven as the
// failure tests prove failures: the first run is stopped at each named point of its run, and
// before each of its system calls, while a second run (and at the points, a third) is started
// against it; and eight runs of mixed kinds are started at once. Each run writes down under the
// lock that it took it; the expected exit codes, records and directory, byte for byte, are those
// of the same runs made one after the other in that order.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppDirectory.h"
#include "ProgramRun.h"
#include "Scenarios.h"
#include "TestSystem.h"
#include "platform/Platform.h"
#include "switcher/MoveFileByCopy.h"

namespace {

// A kind of run: the directory it is made for, its command line after its download's option, if
// it has one, and whether a run that was ended before it could clear up left a temporary there.
struct Kind {
    const char* name;
    Modules before;
    Scenario::Download download;
    std::vector<std::string> arguments;
    bool leftover = false;
};

const std::vector<Kind>& Kinds() {
    using D = Scenario::Download;
    static const std::vector<Kind> kinds = {
        {"Install", {{kParked, kModule}}, D::None, {"--switch"}},
        {"Uninstall", {{kActive, kModule}}, D::None, {"--switch"}},
        {"PlacementOnTheSameFileSystem", {}, D::Beside, {}},
        {"PlacementFromAnotherFileSystemThenASwitch", {}, D::Far, {"--switch"}},
        {"BadModuleRemovalThenASwitch",
         {{kParked, kModule}, {kActive, kBad}},
         D::None,
         {"--bad_dll", kActive, "--switch"}},
        {"CleanUpOfALeftover", {{kActive, kModule}}, D::None, {"--switch"}, true},
    };
    return kinds;
}

const Kind& KindNamed(const std::string& name) {
    for (const Kind& kind : Kinds()) {
        if (name == kind.name) {
            return kind;
        }
    }
    throw std::invalid_argument(name);
}

// What a temporary that a run ended mid-copy leaves looks like.
constexpr char kLeftover[] = "opengl32.dll.Lf7x2Q.part";

// What one run said: its exit code and its records.
struct Said {
    int exitCode = -1;
    std::vector<std::string> infos;
    std::vector<std::string> errors;
    bool operator==(const Said& other) const {
        return exitCode == other.exitCode && infos == other.infos && errors == other.errors;
    }
};

// The application directory byte for byte, with whatever a run left there, and each run's
// download (a null array: nothing at its path).
struct Snapshot {
    std::map<std::string, QByteArray> entries;
    std::vector<QByteArray> downloads;
    bool operator==(const Snapshot& other) const {
        return entries == other.entries && downloads == other.downloads;
    }
};

// What a group of runs came to: what each said, by its place in the group, and the directory.
struct Ending {
    std::vector<Said> said;
    Snapshot after;
    bool operator==(const Ending& other) const {
        return said == other.said && after == other.after;
    }
};

std::string Describe(const Ending& ending) {
    std::string text;
    for (std::size_t run = 0; run < ending.said.size(); ++run) {
        const Said& said = ending.said[run];
        text += "run " + std::to_string(run) + ": " + std::to_string(said.exitCode);
        for (const std::string& error : said.errors) {
            text += " E \"" + error + "\"";
        }
        text += " (" + std::to_string(said.infos.size()) + " infos); ";
    }
    for (const auto& [name, bytes] : ending.after.entries) {
        text += name + " (" + std::to_string(bytes.size()) + " bytes) ";
    }
    for (std::size_t run = 0; run < ending.after.downloads.size(); ++run) {
        const QByteArray& download = ending.after.downloads[run];
        text += "download " + std::to_string(run) + ": " +
                (download.isNull() ? "nothing " : std::to_string(download.size()) + " bytes ");
    }
    return text;
}

// Where the first run of a group is kept while the others start: at a named point, or right
// before one of its system calls.
struct Hold {
    const char* point = nullptr;
    long call = 0;
    std::string Describe() const {
        return point != nullptr ? std::string("at ") + point
                                : "before call " + std::to_string(call);
    }
};

class RunsAtOnce : public SeamedAppDirectory {
  protected:
    // Takes on a group of runs, the first of which is made for the directory they start from.
    // False, saying why, when one needs a second file system and there is none.
    bool Begin(std::vector<const Kind*> group, std::string* why) {
        group_ = std::move(group);
        downloads_.clear();
        serial_.clear();
        for (std::size_t run = 0; run < group_.size(); ++run) {
            const std::string suffix = "-" + std::to_string(run) + ".dll";
            QString download;
            if (group_[run]->download == Scenario::Download::Beside) {
                download = downloadDirectory_.path() + QStringLiteral("/download") +
                           QString::fromStdString(suffix);
            } else if (group_[run]->download == Scenario::Download::Far) {
                download = PathOnAnotherFileSystem(suffix.c_str(), why);
                if (download.isEmpty()) {
                    return false;
                }
            }
            downloads_.push_back(download);
        }
        return true;
    }

    void TearDown() override {
        for (const QString& download : downloads_) {
            if (!download.isEmpty()) {
                QFile::remove(download);
            }
        }
        QFile::remove(LockOrderFile());
    }

    // The directory the group starts from, and each run's download, its own bytes.
    void Prepare() {
        Clear();
        for (const auto& [name, bytes] : group_.front()->before) {
            Put(name.c_str(), bytes);
        }
        for (std::size_t run = 0; run < group_.size(); ++run) {
            if (group_[run]->leftover) {
                Put(kLeftover, kModule.left(5000));
            }
            if (!downloads_[run].isEmpty()) {
                QFile::remove(downloads_[run]);
                ASSERT_TRUE(WriteFile(downloads_[run], DownloadBytes(run)));
            }
        }
        QFile::remove(LockOrderFile());
    }

    static QByteArray DownloadBytes(std::size_t run) {
        return ModuleBytes(("download " + std::to_string(run)).c_str(), 150000);
    }

    QString LockOrderFile() const { return downloadDirectory_.path() + QStringLiteral("/order"); }

    RunOptions OptionsOf(std::size_t run) const {
        RunOptions options;
        if (!downloads_[run].isEmpty()) {
            options.arguments = {"--downloaded_module", Native(downloads_[run])};
        }
        for (const std::string& argument : group_[run]->arguments) {
            options.arguments.push_back(argument == kActive ? Native(Path(kActive)) : argument);
        }
        options.environment = {{"LOCALAPPDATA", std::nullopt},
                               {"QUAVERLINTOCK_LOCK_ORDER", Native(LockOrderFile())},
                               {"QUAVERLINTOCK_TAG", std::to_string(run)}};
        options.environment.insert(environment_.begin(), environment_.end());
        return options;
    }

    // The program that run `run` is started as: the one in the application directory, unless a
    // test named another path to it.
    std::string ProgramOf(std::size_t run) const {
        const auto other = programs_.find(run);
        return other != programs_.end() ? other->second : ProgramPath();
    }

    static Said SaidBy(const RunResult& result) {
        return {result.exitCode, RecordTexts(result.output, 'I'), RecordTexts(result.output, 'E')};
    }

    Snapshot Now() const {
        Snapshot snapshot;
        for (const std::string& name : Entries()) {
            snapshot.entries[name] = Contents(name.c_str());
        }
        for (const QString& download : downloads_) {
            QFile file(download);
            snapshot.downloads.push_back(!download.isEmpty() && file.open(QIODevice::ReadOnly)
                                             ? file.readAll()
                                             : QByteArray());
        }
        return snapshot;
    }

    // The order in which the runs took the lock, as they wrote it down under it.
    std::vector<std::size_t> LockOrder() const {
        std::vector<std::size_t> order;
        std::ifstream file(FsPath(LockOrderFile()));
        for (std::string line; std::getline(file, line);) {
            order.push_back(std::stoul(line));
        }
        return order;
    }

    // The runs of the group made one after the other in `order`, from the directory they start
    // from: what each said, and what the directory holds after the last.
    const Ending& Serially(const std::vector<std::size_t>& order) {
        auto known = serial_.find(order);
        if (known != serial_.end()) {
            return known->second;
        }
        Prepare();
        Ending ending;
        ending.said.resize(group_.size());
        for (const std::size_t run : order) {
            ending.said[run] = SaidBy(RunProgram(ProgramOf(run), OptionsOf(run)));
        }
        ending.after = Now();
        return serial_.emplace(order, ending).first->second;
    }

    // The first run of the group on its own: the points it passes and the calls it makes.
    SeamReport Alone() {
        Prepare();
        return ReadSeamReport(RunProgram(ProgramPath(), OptionsOf(0)).output);
    }

    // Starts the first run of the group kept as `hold` says; once it stands there (or has ended),
    // the next, which stops where it first finds the lock held, and so on; once the last stands
    // or has ended, lets them all go on in the order they were started.
    std::vector<RunResult> RunWhileTheFirstIsHeld(const Hold& hold) {
        const std::size_t runs = group_.size();
        std::vector<RunOptions> options;
        std::vector<std::unique_ptr<StopPoint>> stops;
        for (std::size_t run = 0; run < runs; ++run) {
            options.push_back(OptionsOf(run));
            if (run > 0) {
                stops.push_back(
                    std::make_unique<StopPoint>(platform::kStopLockAwaited, options[run]));
            } else if (hold.point != nullptr) {
                stops.push_back(std::make_unique<StopPoint>(hold.point, options[run]));
            } else {
                stops.push_back(std::make_unique<StopPoint>(hold.call, options[run]));
            }
        }
        std::vector<RunResult> results(runs);
        std::vector<int> pids(runs, 0);
        std::vector<bool> stopped(runs, false);
        bool resumed = false;
        // Once, by the last run that started, or by an earlier one where a later could not start.
        const auto resumeAll = [&] {
            if (std::exchange(resumed, true)) {
                return;
            }
            if (whileAllStand_) {
                whileAllStand_(stopped);
            }
            for (std::size_t each = 0; each < runs; ++each) {
                if (stopped[each]) {
                    stops[each]->Resume(pids[each]);
                }
            }
        };
        std::function<void(std::size_t)> start = [&](std::size_t run) {
            options[run].whileRunning = [&, run](int pid) {
                pids[run] = pid;
                stopped[run] = stops[run]->AwaitReached(pid);
                if (run + 1 < runs) {
                    start(run + 1);
                }
                resumeAll();
            };
            results[run] = RunProgram(ProgramOf(run), options[run]);
        };
        Prepare();
        start(0);
        return results;
    }

    // What the runs came to must be what the same runs made one after the other in the order they
    // took the lock come to. False once too many cases failed to, to keep the report short.
    bool EndsAsOneAfterTheOther(const std::vector<RunResult>& results, const std::string& what) {
        ++cases_;
        Ending ending;
        for (const RunResult& result : results) {
            ending.said.push_back(SaidBy(result));
        }
        ending.after = Now();
        std::vector<std::size_t> order = LockOrder();
        std::string why;
        if (std::set<std::size_t>(order.begin(), order.end()).size() != results.size() ||
            order.size() != results.size()) {
            why = "not every run took the lock once";
        } else if (const Ending& serial = Serially(order); !(ending == serial)) {
            why = "the outcome is not that of the runs one after the other\n  at once:  " +
                  Describe(ending) + "\n  serially: " + Describe(serial);
        }
        if (why.empty()) {
            return true;
        }
        std::string orderText;
        for (const std::size_t run : order) {
            orderText += std::to_string(run) + " ";
        }
        ADD_FAILURE() << what << ": " << why << "\n  lock order: " << orderText << "\n"
                      << results.front().output;
        for (std::size_t run = 1; run < results.size(); ++run) {
            ADD_FAILURE() << "run " << run << ":\n" << results[run].output;
        }
        return ++failures_ < kFailuresShown;
    }

    std::string GroupName() const {
        std::string name;
        for (const Kind* kind : group_) {
            name += (name.empty() ? "" : ", ") + std::string(kind->name);
        }
        return name;
    }

    std::vector<const Kind*> group_;
    std::vector<QString> downloads_;
    TestDirectory downloadDirectory_{QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX")};
    std::map<std::vector<std::size_t>, Ending> serial_;
    // What a test sets for every run of its groups, the path a run is started by, and what it
    // checks while every run stands where it was told (which did stand, by run).
    std::map<std::string, std::optional<std::string>> environment_;
    std::map<std::size_t, std::string> programs_;
    std::function<void(const std::vector<bool>&)> whileAllStand_;
    int cases_ = 0;
    int failures_ = 0;
    static constexpr int kFailuresShown = 5;
};

// The first run of a group, and the way the directory is locked: the directory itself, or a lock
// file where the file system cannot lock a directory. The test that pauses it before each of its
// calls goes through them in parts.
struct FirstRun {
    Kind kind;
    bool byALockFile;
    Part part = {};
};

void PrintTo(const FirstRun& first, std::ostream* out) {
    *out << first.kind.name << (first.byALockFile ? " by a lock file" : "") << first.part.Name();
}

class WithTheFirstOfEachKind : public RunsAtOnce, public ::testing::WithParamInterface<FirstRun> {
  protected:
    void SetUp() override {
        RunsAtOnce::SetUp();
        if (GetParam().byALockFile) {
            environment_["QUAVERLINTOCK_CANNOT"] = DirectoryLockCall();
        }
    }

    bool HeldEndsAsOneAfterTheOther(const Hold& hold) {
        return EndsAsOneAfterTheOther(RunWhileTheFirstIsHeld(hold),
                                      GroupName() + ", the first " + hold.Describe());
    }

    // The first run held at each point it passes on its own, in turn.
    bool HeldAtEachPointEachEndsAsOneAfterTheOther() {
        for (const auto& [point, calls] : Alone().points) {
            if (!HeldEndsAsOneAfterTheOther(Hold{point.c_str()})) {
                return false;
            }
        }
        return true;
    }

    // Calls `each` with every group of the first run's kind and `others` more, each kind in turn
    // second and the kinds after it after that; skips a group that needs a second file system
    // where there is none, saying so once.
    void ForEachGroup(std::size_t others, const std::function<bool()>& each) {
        const std::vector<Kind>& kinds = Kinds();
        std::string skipped;
        for (std::size_t second = 0; second < kinds.size(); ++second) {
            std::vector<const Kind*> group = {&KindNamed(GetParam().kind.name)};
            for (std::size_t more = 0; more < others; ++more) {
                group.push_back(&kinds[(second + more) % kinds.size()]);
            }
            std::string why;
            if (!Begin(group, &why)) {
                skipped = why;
                continue;
            }
            if (!each()) {
                return;
            }
        }
        std::cout << GetParam().kind.name << ": cases: " << cases_
                  << ", not as one after the other: " << failures_
                  << (skipped.empty() ? ""
                                      : "; left out for want of a second file "
                                        "system: " +
                                            skipped)
                  << "\n";
        if (cases_ == 0) {
            GTEST_SKIP() << "no second file system to download from: " << skipped;
        }
    }
};

TEST_P(WithTheFirstOfEachKind, ASecondRunStartedWhileTheFirstStandsAtEachPoint) {
    ForEachGroup(1, [&] { return HeldAtEachPointEachEndsAsOneAfterTheOther(); });
}

TEST_P(WithTheFirstOfEachKind, TwoMoreRunsStartedWhileTheFirstStandsAtEachPoint) {
    ForEachGroup(2, [&] { return HeldAtEachPointEachEndsAsOneAfterTheOther(); });
}

std::vector<FirstRun> FirstRuns(int parts) {
    std::vector<FirstRun> runs;
    for (const bool byALockFile : {false, true}) {
        for (const Kind& kind : Kinds()) {
            for (int index = 0; index < parts; ++index) {
                runs.push_back({kind, byALockFile, {index, parts}});
            }
        }
    }
    return runs;
}

std::string FirstRunName(const ::testing::TestParamInfo<FirstRun>& info) {
    const FirstRun& first = info.param;
    return std::string(first.kind.name) + (first.byALockFile ? "_ByALockFile" : "") +
           first.part.Name();
}

INSTANTIATE_TEST_SUITE_P(Concurrency, WithTheFirstOfEachKind, ::testing::ValuesIn(FirstRuns(1)),
                         FirstRunName);
class WithTheFirstOfEachKindInParts : public WithTheFirstOfEachKind {};

TEST_P(WithTheFirstOfEachKindInParts, ASecondRunStartedWhileTheFirstIsPausedBeforeEachCall) {
    ForEachGroup(1, [&] {
        const long calls = Alone().calls;
        EXPECT_GT(calls, 0);
        for (long call = 1; call <= calls; ++call) {
            if (!GetParam().part.Has(call)) {
                continue;
            }
            Hold hold;
            hold.call = call;
            if (!HeldEndsAsOneAfterTheOther(hold)) {
                return false;
            }
        }
        return true;
    });
}

// Its calls in three parts, so that more processors (or Wine servers) share them.
INSTANTIATE_TEST_SUITE_P(Concurrency, WithTheFirstOfEachKindInParts,
                         ::testing::ValuesIn(FirstRuns(3)), FirstRunName);

// Eight runs of mixed kinds started at once, in a few rounds of different mixes: whatever order
// they take the lock in, they end as they would one after the other in that order.
TEST_F(RunsAtOnce, EightRunsOfMixedKindsAtOnceEndAsOneAfterTheOther) {
    const std::vector<Kind>& kinds = Kinds();
    int rounds = 0;
    std::string skipped;
    for (std::size_t first = 0; first < kinds.size(); ++first) {
        std::vector<const Kind*> group;
        for (std::size_t run = 0; run < 8; ++run) {
            group.push_back(&kinds[(first + run) % kinds.size()]);
        }
        if (!Begin(group, &skipped)) {
            continue;
        }
        Prepare();
        std::vector<RunResult> results(group.size());
        std::vector<std::thread> launches;
        for (std::size_t run = 0; run < group.size(); ++run) {
            launches.emplace_back([this, &results, run] {
                results[run] = RunProgram(ProgramPath(), OptionsOf(run));
            });
        }
        for (std::thread& launch : launches) {
            launch.join();
        }
        ++rounds;
        if (!EndsAsOneAfterTheOther(results, GroupName())) {
            break;
        }
    }
    if (rounds == 0) {
        GTEST_SKIP() << "no second file system to download from: " << skipped;
    }
    std::cout << "rounds of eight runs: " << rounds << "\n";
}

// Stops `holder` right after it took the lock, calls `whileHeld` with it standing there, then lets
// it go on, unless `whileHeld` ended it; what the holder said.
RunResult HoldTheLockWhile(const std::string& program, RunOptions holder,
                           const std::function<void(int pid)>& whileHeld) {
    StopPoint locked(platform::kStopDirectoryLocked, holder);
    holder.whileRunning = [&](int pid) {
        const bool reached = locked.AwaitReached(pid);
        EXPECT_TRUE(reached);
        if (reached) {
            whileHeld(pid);
            locked.Resume(pid);
        }
    };
    return RunProgram(program, holder);
}

// The lock itself. Free, a run takes it at once; held, another run waits for it and goes through
// once it is let go; held past the patience, that run changes nothing and ends with the failure of
// what it was asked to do and that failure's record alone; its holder killed, it is free at once;
// where the file system refuses it, a lock file keeps runs apart just the same; and one directory
// reached by two paths is one lock.
TEST_F(RunsAtOnce, TheLockTable) {
    const Kind badModuleAlone = {"BadModuleRemovalAlone",
                                 {{kParked, kModule}, {kActive, kBad}},
                                 Scenario::Download::None,
                                 {"--bad_dll", kActive}};
    const struct {
        const Kind& holder;
        const Kind& other;
        int exitCode;
        const char* record;  // ERROR, or none
    } pastThePatience[] = {
        {KindNamed("Install"), KindNamed("Install"), 7, kInstallFailed},
        {KindNamed("Uninstall"), KindNamed("Uninstall"), 8, kUninstallFailed},
        {KindNamed("Install"), KindNamed("PlacementOnTheSameFileSystem"), 4, kNotMoved},
        {KindNamed("BadModuleRemovalThenASwitch"), KindNamed("BadModuleRemovalThenASwitch"), 7,
         kInstallFailed},
        {badModuleAlone, badModuleAlone, 0, nullptr},
    };
    std::string why;
    for (const auto& row : pastThePatience) {
        SCOPED_TRACE(std::string("held past the patience: ") + row.holder.name + ", then " +
                     row.other.name);
        ASSERT_TRUE(Begin({&row.holder, &row.other}, &why)) << why;
        Prepare();
        const Snapshot before = Now();
        RunOptions other = OptionsOf(1);
        other.environment["QUAVERLINTOCK_LOCK_PATIENCE"] = "300";
        Said refused;
        Snapshot whileHeld;
        const RunResult holder = HoldTheLockWhile(ProgramPath(), OptionsOf(0), [&](int) {
            refused = SaidBy(RunProgram(ProgramPath(), other));
            whileHeld = Now();
            // The holder's own lock file, where the lock is one (Windows).
            whileHeld.entries.erase(platform::Utf8FromWide(platform::kLockFileName));
        });
        EXPECT_EQ(refused.exitCode, row.exitCode);
        EXPECT_EQ(refused.errors, row.record != nullptr ? std::vector<std::string>{row.record}
                                                        : std::vector<std::string>{});
        EXPECT_EQ(refused.infos, (std::vector<std::string>{kParsingStarted, kParsed}));
        EXPECT_TRUE(whileHeld == before) << "the run that did not get the lock changed something";
        const Ending alone = Serially({0});
        EXPECT_TRUE(SaidBy(holder) == alone.said[0]) << holder.output;
    }

    {
        SCOPED_TRACE("free, and held and let go within the patience");
        ASSERT_TRUE(Begin({&KindNamed("Install"), &KindNamed("Uninstall")}, &why)) << why;
        EXPECT_EQ(Serially({0}).said[0].exitCode, 0);
        whileAllStand_ = [](const std::vector<bool>& stood) {
            EXPECT_TRUE(stood[1]) << "the second run did not wait";
        };
        EXPECT_TRUE(EndsAsOneAfterTheOther(RunWhileTheFirstIsHeld({platform::kStopDirectoryLocked}),
                                           "let go"));
        whileAllStand_ = nullptr;
    }

    {
        SCOPED_TRACE("its holder killed");
        ASSERT_TRUE(Begin({&KindNamed("Install"), &KindNamed("Install")}, &why)) << why;
        Prepare();
        Said next;
        const RunResult holder = HoldTheLockWhile(ProgramPath(), OptionsOf(0), [&](int pid) {
            ASSERT_TRUE(EndProgram(pid, true));
            // Collected only later, but the system let go of its lock as it ended; were it held
            // still, the next run would not wait the program's whole patience to say so.
            RunOptions options = OptionsOf(1);
            options.environment["QUAVERLINTOCK_LOCK_PATIENCE"] = "10000";
            next = SaidBy(RunProgram(ProgramPath(), options));
        });
        const Snapshot after = Now();
        EXPECT_FALSE(kExitCodes.count(holder.exitCode)) << holder.output;
        EXPECT_TRUE(next == Serially({1}).said[1]) << next.exitCode;
        EXPECT_TRUE(after == Serially({1}).after);
    }

    {
        SCOPED_TRACE("refused by the file system: a lock file instead");
        ASSERT_TRUE(Begin({&KindNamed("Install"), &KindNamed("Uninstall")}, &why)) << why;
        environment_["QUAVERLINTOCK_CANNOT"] = DirectoryLockCall();
        const std::string lockFile = platform::Utf8FromWide(platform::kLockFileName);
        whileAllStand_ = [&](const std::vector<bool>& stood) {
            EXPECT_TRUE(stood[1]) << "the second run did not wait";
            EXPECT_EQ(Entries().count(lockFile), 1u);
        };
        EXPECT_TRUE(EndsAsOneAfterTheOther(RunWhileTheFirstIsHeld({platform::kStopDirectoryLocked}),
                                           "the lock file's way"));
        whileAllStand_ = nullptr;
        // Its holder ended forcibly leaves it, as a power cut does; the next run clears it.
        Prepare();
        const RunResult killed =
            HoldTheLockWhile(ProgramPath(), OptionsOf(0), [&](int pid) { EndProgram(pid, true); });
        EXPECT_FALSE(kExitCodes.count(killed.exitCode));
        const Said next = SaidBy(RunProgram(ProgramPath(), OptionsOf(1)));
        EXPECT_TRUE(next == Serially({1}).said[1]) << next.exitCode;
        EXPECT_TRUE(Now() == Serially({1}).after);
        environment_.clear();
    }

    {
        // On Windows the file is the lock, and a power cut can leave it: the next run clears it.
        // Where a directory can be locked no run takes the lock file's way: one that stands
        // there is no lock and nothing of the run's, and stays as it is.
        SCOPED_TRACE("a lock file left standing is no lock");
        ASSERT_TRUE(Begin({&KindNamed("Install")}, &why)) << why;
        Prepare();
        const std::string lockFile = platform::Utf8FromWide(platform::kLockFileName);
        Put(lockFile.c_str(), "");
        const Said said = SaidBy(RunProgram(ProgramPath(), OptionsOf(0)));
        EXPECT_EQ(said.exitCode, 0);
        Snapshot after = Now();
        EXPECT_EQ(after.entries.count(lockFile), platform::PathSeparator() == L'\\' ? 0u : 1u);
        after.entries.erase(lockFile);
        EXPECT_TRUE(after == Serially({0}).after);
    }

    {
        SCOPED_TRACE("one directory by two paths");
        const SecondPath second(FsPath(app_.path()));
        if (!second.path()) {
            GTEST_SKIP() << "the other rows passed; one directory by two paths was left out: "
                         << second.why();
        }
        ASSERT_TRUE(Begin({&KindNamed("Install"), &KindNamed("Uninstall")}, &why)) << why;
        programs_[1] = (*second.path() / FsPath(ProgramName())).u8string();
        whileAllStand_ = [](const std::vector<bool>& stood) {
            EXPECT_TRUE(stood[1]) << "the run by the second path did not wait";
        };
        EXPECT_TRUE(EndsAsOneAfterTheOther(RunWhileTheFirstIsHeld({platform::kStopDirectoryLocked}),
                                           "by two paths"));
        whileAllStand_ = nullptr;
        programs_.clear();
    }
}

// A run of the seamed program on a thread of its own, stopped where it is told, until the test lets
// it go on; ended forcibly should the test leave it standing.
class Launched {
  public:
    Launched(const std::string& program, RunOptions options, const std::vector<std::string>& points,
             long call = 0)
        : stop_(points, call, options) {
        auto started = std::make_shared<std::promise<int>>();
        auto told = std::make_shared<std::atomic<bool>>(false);
        pid_ = started->get_future().share();
        options.whileRunning = [started, told](int pid) {
            if (!told->exchange(true)) {
                started->set_value(pid);
            }
        };
        thread_ = std::thread([this, program, options, started, told] {
            result_ = RunProgram(program, options);
            if (!told->exchange(true)) {
                started->set_value(0);  // it never started
            }
        });
    }
    ~Launched() {
        if (thread_.joinable()) {
            if (pid_.get() > 0) {
                EndProgram(pid_.get(), true);
            }
            thread_.join();
        }
    }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    // True once it stands at its next stop; false when it ended before.
    bool AwaitStop() { return pid_.get() > 0 && stop_.AwaitReached(pid_.get()); }
    void Resume() { stop_.Resume(pid_.get()); }
    RunResult Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return result_;
    }

  private:
    StopPoint stop_;
    std::shared_future<int> pid_;
    RunResult result_;
    std::thread thread_;
};

// The lock changing hands, the way a directory is locked (the directory itself, or a lock file
// where the file system cannot lock a directory) for the parameter: a run that comes for it at any
// moment of the holder's letting go, or is held at any call of its own tries meanwhile, ends up
// the only holder; a third run that comes while it holds the lock waits for it.
class LockHandOver : public RunsAtOnce, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        RunsAtOnce::SetUp();
        if (GetParam()) {
            environment_["QUAVERLINTOCK_CANNOT"] = DirectoryLockCall();
        }
        std::string why;
        ASSERT_TRUE(
            Begin({&KindNamed("Install"), &KindNamed("Uninstall"), &KindNamed("Install")}, &why))
            << why;
    }

    // The second run holds the lock, standing where it took it, and the first has ended: the third
    // must wait; then all go on, and end as one after the other.
    bool ThirdWaitsForTheSecond(Launched& first, Launched& second, const std::string& what) {
        std::vector<RunResult> results(3);
        results[0] = first.Join();
        Launched third(ProgramPath(), OptionsOf(2), {platform::kStopLockAwaited});
        const bool waited = third.AwaitStop();
        second.Resume();
        results[1] = second.Join();
        if (waited) {
            third.Resume();
        }
        results[2] = third.Join();
        EXPECT_TRUE(waited) << what << ": a third run took the lock while the second held it\n"
                            << results[2].output;
        return EndsAsOneAfterTheOther(results, what) && waited;
    }

    // The holder stopped right before its call `call`, once it has the lock: a second run comes.
    bool HolderStoppedBefore(long call) {
        Prepare();
        Launched first(ProgramPath(), OptionsOf(0), {}, call);
        if (!first.AwaitStop()) {
            ADD_FAILURE() << "the holder did not come to its call " << call;
            return false;
        }
        Launched second(ProgramPath(), OptionsOf(1),
                        {platform::kStopLockAwaited, platform::kStopDirectoryLocked});
        EXPECT_TRUE(second.AwaitStop());
        const std::vector<std::size_t> order = LockOrder();
        const bool secondHolds = std::count(order.begin(), order.end(), 1u) > 0;
        first.Resume();
        if (!secondHolds) {
            first.Join();
            second.Resume();
            EXPECT_TRUE(second.AwaitStop()) << "the second run never took the lock";
        }
        return ThirdWaitsForTheSecond(first, second,
                                      "the holder stopped before its call " + std::to_string(call));
    }

    // The second run stopped right before its call `call`, trying for the lock that the first
    // holds; the first then lets go.
    bool SecondStoppedBefore(long call) {
        Prepare();
        Launched first(ProgramPath(), OptionsOf(0), {platform::kStopDirectoryLocked});
        EXPECT_TRUE(first.AwaitStop());
        Launched second(ProgramPath(), OptionsOf(1), {platform::kStopDirectoryLocked}, call);
        EXPECT_TRUE(second.AwaitStop());
        first.Resume();
        first.Join();
        second.Resume();
        EXPECT_TRUE(second.AwaitStop()) << "the second run never took the lock";
        return ThirdWaitsForTheSecond(first, second,
                                      "the second stopped before its call " + std::to_string(call));
    }

    // The calls of the first run from the lock on, and those of the second run's first two tries
    // for a lock the first holds.
    std::pair<long, long> HolderCallsFrom() {
        const SeamReport alone = Alone();
        return {alone.points.at(platform::kStopDirectoryLocked) + 1, alone.calls};
    }
    long CallsOfTwoTries() {
        Prepare();
        Launched first(ProgramPath(), OptionsOf(0), {platform::kStopDirectoryLocked});
        EXPECT_TRUE(first.AwaitStop());
        Launched second(ProgramPath(), OptionsOf(1), {platform::kStopLockAwaited});
        EXPECT_TRUE(second.AwaitStop());
        second.Resume();
        first.Resume();
        first.Join();
        const SeamReport report = ReadSeamReport(second.Join().output);
        // The directory is opened once, before the first try.
        return 2 * report.points.at(platform::kStopLockAwaited) - 1;
    }
};

TEST_P(LockHandOver, ASecondRunComingAtEachCallOfTheHoldersLettingGoIsTheOnlyHolder) {
    const auto [from, to] = HolderCallsFrom();
    for (long call = from; call <= to; ++call) {
        if (!HolderStoppedBefore(call)) {
            return;
        }
    }
    std::cout << "calls of the holder: " << to - from + 1 << "\n";
}

TEST_P(LockHandOver, ASecondRunStoppedAtEachCallOfItsTriesWhileTheHolderLetsGoIsTheOnlyHolder) {
    const long calls = CallsOfTwoTries();
    for (long call = 1; call <= calls; ++call) {
        if (!SecondStoppedBefore(call)) {
            return;
        }
    }
    std::cout << "calls of two tries: " << calls << "\n";
}

INSTANTIATE_TEST_SUITE_P(Concurrency, LockHandOver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ALockFile" : "TheDirectoryItself";
                         });

// What stands at the lock file's name, where the lock is a file (Windows always; POSIX where the
// file system cannot lock a directory). Only a lock another run holds is waited for: a directory
// there, a file this user may not open, or a symbolic link, ends the run at once with the failure
// of what it was asked, having changed nothing. The holder removes only the very file it locked,
// whatever was put at the name meanwhile, and a bad module's removal that names the held lock file,
// by any path, removes nothing: the other runs still wait.
TEST_F(RunsAtOnce,
       WhatStandsAtTheLockFilesNameIsWaitedForOnlyWhereItIsALockAnotherRunHolds_WineLetsRootWrite) {
    environment_["QUAVERLINTOCK_CANNOT"] = DirectoryLockCall();
    const std::string lockFile = platform::Utf8FromWide(platform::kLockFileName);
    std::string why;
    ASSERT_TRUE(Begin({&KindNamed("Install"), &KindNamed("Uninstall")}, &why)) << why;
    // A link there is never followed: what it names is not made, locked or deleted.
    const QString named = downloadDirectory_.path() + QStringLiteral("/named-by-the-link");
    enum What { kDirectory, kReadOnlyFile, kLink };
    for (const What what : {kDirectory, kReadOnlyFile, kLink}) {
        SCOPED_TRACE(what == kDirectory      ? "a directory"
                     : what == kReadOnlyFile ? "a file that may not be opened"
                                             : "a symbolic link");
        if (what == kReadOnlyFile && RunningUnderWine()) {
            // Windows refuses to open a read-only file for writing; Wine, run as root, opens it.
            std::cout << "a read-only lock file left out under Wine\n";
            continue;
        }
        Prepare();
        std::error_code noLinks;
        if (what == kDirectory) {
            ASSERT_TRUE(QDir().mkpath(Path(lockFile.c_str())));
        } else if (what == kReadOnlyFile) {
            Put(lockFile.c_str(), "left");
            MakeReadOnly(FsPath(Path(lockFile.c_str())));
        } else {
            std::filesystem::create_symlink(FsPath(named), FsPath(Path(lockFile.c_str())), noLinks);
            if (noLinks) {
                std::cout << "no symbolic links here: " << noLinks.message() << "\n";
                continue;
            }
        }
        // Here the lock file is removed at release, not deleted on close: a link there stays too.
        const Snapshot before = Now();
        RunOptions options = OptionsOf(0);
        options.unprivileged = what == kReadOnlyFile && RunningAsRoot();  // root opens any file
        const RunResult result = RunProgram(ProgramPath(), options);
        EXPECT_EQ(result.exitCode, 7) << result.output;
        EXPECT_EQ(RecordTexts(result.output, 'E'), std::vector<std::string>{kInstallFailed});
        EXPECT_EQ(ReadSeamReport(result.output).points.count(platform::kStopLockAwaited), 0u)
            << "waited for what is no lock";
        EXPECT_TRUE(Now() == before);
        EXPECT_FALSE(QFileInfo::exists(named));
        QFile::remove(named);
        QFile::remove(Path(lockFile.c_str()));
        QDir(Path(lockFile.c_str())).removeRecursively();
        Clear();
    }

    {
        SCOPED_TRACE("a stranger's file put at the name while the lock is held");
        Prepare();
        const QString aside = Path("held-lock-file");
        bool replaced = false;
        const RunResult holder = HoldTheLockWhile(ProgramPath(), OptionsOf(0), [&](int) {
            replaced = QFile::rename(Path(lockFile.c_str()), aside);
            if (replaced) {
                Put(lockFile.c_str(), "a stranger's");
            }
        });
        EXPECT_EQ(holder.exitCode, 0) << holder.output;
        // Windows keeps a file that is open without sharing from being renamed.
        EXPECT_EQ(replaced, platform::PathSeparator() == L'/');
        EXPECT_EQ(Contents(lockFile.c_str()), replaced ? QByteArray("a stranger's") : QByteArray());
        QFile::remove(aside);
        QFile::remove(Path(lockFile.c_str()));
    }

    {
        SCOPED_TRACE("a bad module's removal that names the held lock file");
        Prepare();
        RunOptions first = OptionsOf(0);
        const std::string sep(1, static_cast<char>(platform::PathSeparator()));
        first.arguments = {"--bad_dll", Native(app_.path()) + sep + "." + sep + lockFile,
                           "--switch"};
        Launched holder(ProgramPath(), first, {kStopSourceExamined});
        ASSERT_TRUE(holder.AwaitStop());
        Launched other(ProgramPath(), OptionsOf(1), {platform::kStopLockAwaited});
        const bool waited = other.AwaitStop();
        EXPECT_TRUE(waited) << "the other run did not wait";
        holder.Resume();
        EXPECT_EQ(holder.Join().exitCode, 0);
        if (waited) {
            other.Resume();
        }
        EXPECT_EQ(other.Join().exitCode, 0);
        EXPECT_EQ(Entries(), std::set<std::string>{kParked});
        EXPECT_TRUE(Contents(kParked) == kModule);
    }

    if (platform::PathSeparator() == L'/') {
        // The held lock file under another name of its own (a hard link), named as the bad
        // module: it stays, and so where the look that would tell it from another file fails.
        SCOPED_TRACE("a bad module's removal that names the held lock file by another name");
        const auto runWithAnAlias = [&](const RunOptions& options) {
            Prepare();
            QFile::remove(Path("alias.dll"));
            return HoldTheLockWhile(ProgramPath(), options, [&](int) {
                std::error_code error;
                std::filesystem::create_hard_link(FsPath(Path(lockFile.c_str())),
                                                  FsPath(Path("alias.dll")), error);
                ASSERT_FALSE(error) << error.message();
            });
        };
        RunOptions options = OptionsOf(0);
        options.arguments = {"--bad_dll", Native(Path("alias.dll")), "--switch"};
        options.environment["QUAVERLINTOCK_RECORD"] = "1";
        // The removal's two looks are the first calls once the lock is taken.
        const SeamReport clean = ReadSeamReport(runWithAnAlias(options).output);
        const long look = clean.points.at(platform::kStopDirectoryLocked) + 2;
        ASSERT_EQ(clean.names.at(look), "fstatat");
        for (const bool lookFails : {false, true}) {
            if (lookFails) {
                options.environment["QUAVERLINTOCK_FAULT"] = std::to_string(look) + ":io";
            }
            const RunResult holder = runWithAnAlias(options);
            EXPECT_EQ(holder.exitCode, 0) << holder.output;
            EXPECT_EQ(Entries(), (std::set<std::string>{kActive, "alias.dll"})) << lookFails;
        }
        QFile::remove(Path("alias.dll"));
    }
}

// A run acts on the directory it locked, never through its path on whatever stands there later:
// on POSIX the directory may be renamed away, and another made in its place or none, and the run
// changes, and flushes, the one it locked; Windows keeps a directory that a run holds from being
// renamed at all.
TEST_F(RunsAtOnce, ADirectoryRenamedWhileARunHoldsItIsNeverChangedThroughItsOldPath) {
    std::string why;
    ASSERT_TRUE(Begin({&KindNamed("Install")}, &why)) << why;
    const std::filesystem::path path = FsPath(app_.path());
    const std::filesystem::path moved =
        path.parent_path() / (path.filename().u8string() + ".moved");
    for (const bool another : {true, false}) {
        SCOPED_TRACE(another ? "another directory at the path" : "nothing at the path");
        Prepare();
        std::error_code renamed;
        const RunResult holder = HoldTheLockWhile(ProgramPath(), OptionsOf(0), [&](int) {
            std::filesystem::rename(path, moved, renamed);
            if (!renamed && another) {
                std::filesystem::create_directory(path);
                Put(kParked, kDecoy);
            }
        });
        EXPECT_EQ(holder.exitCode, 0) << holder.output;
        const bool windows = platform::PathSeparator() == L'\\';
        EXPECT_EQ(static_cast<bool>(renamed), windows) << renamed.message();
        if (renamed) {
            // Refused: the directory the run changed is the one at the path.
            EXPECT_EQ(Entries(), std::set<std::string>{kActive});
            EXPECT_TRUE(Contents(kActive) == kModule);
            continue;
        }
        // What now stands at the old path is untouched; the directory that was locked was changed.
        EXPECT_EQ(std::filesystem::exists(path), another);
        if (another) {
            EXPECT_EQ(Entries(), std::set<std::string>{kParked});
            EXPECT_TRUE(Contents(kParked) == kDecoy);
        }
        std::filesystem::remove_all(path);
        std::filesystem::rename(moved, path);
        EXPECT_EQ(Entries(), std::set<std::string>{kActive});
        EXPECT_TRUE(Contents(kActive) == kModule);
    }
}

}  // namespace
