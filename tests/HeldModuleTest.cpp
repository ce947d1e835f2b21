// Module files that other Windows programs hold while a run needs them: a virus scanner or a backup
// agent for a moment, the program that downloaded a file, the application with its module loaded.
// A separate process (FileHolder.cpp) holds the file, as Wine enforces share modes only between
// processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "AppDirectory.h"
#include "ProgramRun.h"
#include "TestSystem.h"
#include "platform/Platform.h"

namespace {

// A real DLL, so that the application's LoadLibrary has something to load.
QByteArray TestModule() {
    QFile file(QString::fromUtf8(TEST_MODULE));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Another program that holds `file` as `how` says (FileHolder.cpp), from construction until it is
// released, or for `milliseconds` when given.
class Holder {
  public:
    Holder(const char* how, const QString& file, std::optional<int> milliseconds = std::nullopt) {
        static std::atomic<int> counter{0};
        const std::wstring base = L"Local\\quaverlintock-hold-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++counter);
        held_ = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-held").c_str());
        release_ = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-release").c_str());
        RunOptions options;
        options.arguments = {how, Native(file), platform::Utf8FromWide(base + L"-held"),
                             platform::Utf8FromWide(base + L"-release")};
        if (milliseconds) {
            options.arguments.push_back(std::to_string(*milliseconds));
        }
        holder_ = std::thread([this, options] { result_ = RunProgram(FILE_HOLDER, options); });
        // A bounded wait on the holder's word, not a poll.
        holding_ = ::WaitForSingleObject(held_, 30000) == WAIT_OBJECT_0;
    }
    ~Holder() {
        Release();
        ::CloseHandle(held_);
        ::CloseHandle(release_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool holding() const { return holding_; }
    // Lets go of the file (at once, or when its time is up) and waits until the holder has ended.
    const RunResult& Release() {
        if (holder_.joinable()) {
            ::SetEvent(release_);
            holder_.join();
        }
        return result_;
    }

  private:
    HANDLE held_ = nullptr;
    HANDLE release_ = nullptr;
    std::thread holder_;
    bool holding_ = false;
    RunResult result_;
};

class HeldModule : public AppDirectory {
  protected:
    void SetUp() override {
        AppDirectory::SetUp();
        module_ = TestModule();
        ASSERT_FALSE(module_.isEmpty());
        download_ = PathOnAnotherFileSystem(".dll");
    }
    void TearDown() override {
        if (!download_.isEmpty()) {
            QFile::remove(download_);
        }
    }
    QByteArray module_;
    QString download_;  // on another drive, where there is one
};

std::chrono::milliseconds Timed(const std::function<void()>& run) {
    const auto started = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
}

// Brief holds are waited out; a hold that lasts ends the run with its failure code about a second
// later, with the directory as it was and no temporary left.
TEST_F(HeldModule, HoldsByOtherProgramsTable_WineRefusesNoReadOfALockedRange) {
    struct Case {
        const char* what;
        const char* held;  // kParked, kActive, or "download"
        const char* how;
        std::optional<int> milliseconds;  // nothing: the hold lasts the whole run
        int exitCode;
        std::set<std::string> after;
        // Wine refuses no other process's read of a range that is locked: such a hold shows only
        // on Windows.
        bool onlyOnWindows = false;
    } cases[] = {
        {"a scanner reads the parked module for 300 ms", kParked, "read", 300, 0, {kActive}},
        {"a backup agent shares reading and writing of the parked module, not its deletion, for "
         "300 ms",
         kParked,
         "read-write",
         300,
         0,
         {kActive}},
        {"a program has the parked module to itself for 300 ms",
         kParked,
         "exclusive",
         300,
         0,
         {kActive}},
        {"a scanner reads the active module for 300 ms", kActive, "read", 300, 0, {kParked}},
        {"a program has the active module to itself for 300 ms",
         kActive,
         "exclusive",
         300,
         0,
         {kParked}},
        {"the program that fetched the download lets go of it 300 ms later",
         "download",
         "exclusive",
         300,
         0,
         {kParked}},
        {"a program locks the whole parked module against reading for 300 ms",
         kParked,
         "range",
         300,
         0,
         {kActive},
         true},
        {"the parked module is held by another program for good",
         kParked,
         "exclusive",
         std::nullopt,
         7,
         {kParked}},
        {"the active module is read, without delete sharing, for good",
         kActive,
         "read",
         std::nullopt,
         8,
         {kActive}},
        {"a program locks the whole parked module against reading for good",
         kParked,
         "range",
         std::nullopt,
         7,
         {kParked},
         true},
        {"the download is held by the program that fetched it for good",
         "download",
         "exclusive",
         std::nullopt,
         4,
         {}},
        {"a reader that shares everything keeps the parked module open",
         kParked,
         "everything",
         std::nullopt,
         0,
         {kActive}},
        {"the application keeps the active module loaded",
         kActive,
         "load",
         std::nullopt,
         0,
         {kParked}},
    };
    int leftOut = 0;
    int notOnWine = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool download = std::string(c.held) == "download";
        if (download && download_.isEmpty()) {
            ++leftOut;
            continue;
        }
        if (c.onlyOnWindows && RunningUnderWine()) {
            ++notOnWine;
            continue;
        }
        const auto prepare = [&] {
            Clear();
            if (download) {
                ASSERT_TRUE(WriteFile(download_, module_));
            } else {
                Put(c.held, module_);
            }
        };
        const std::vector<std::string> arguments =
            download ? std::vector<std::string>{"--downloaded_module", Native(download_)}
                     : std::vector<std::string>{"--switch"};

        prepare();
        RunResult free;
        const auto freeTime = Timed([&] { free = Run(arguments); });
        ASSERT_EQ(free.exitCode, 0) << free.output << free.records;

        prepare();
        Holder holder(c.how, download ? download_ : Path(c.held), c.milliseconds);
        ASSERT_TRUE(holder.holding());
        RunResult held;
        const auto heldTime = Timed([&] { held = Run(arguments); });
        EXPECT_TRUE(holder.Release().exitCode == 0);
        EXPECT_EQ(held.exitCode, c.exitCode) << held.output << held.records;
        EXPECT_EQ(Entries(), c.after);
        for (const std::string& name : c.after) {
            EXPECT_TRUE(Contents(name.c_str()) == module_) << name;
        }
        if (download) {
            EXPECT_EQ(QFileInfo::exists(download_), c.exitCode != 0);
        }
        std::cout << c.what << ": " << heldTime.count() << " ms held, " << freeTime.count()
                  << " ms free\n";
        if (!c.milliseconds) {
            EXPECT_LT(heldTime, freeTime + std::chrono::seconds(2));
        }
    }
    if (leftOut > 0 || notOnWine > 0) {
        GTEST_SKIP() << "the other rows passed; left out: " << leftOut
                     << " rows of a download on another drive, as there is none, and " << notOnWine
                     << " rows of a range locked against reading, which Wine does not refuse";
    }
}

// Holds on several files of one run are waited out from one budget: a run whose bad module and
// download are both held for good waits about a second in all, not about a second for each.
TEST_F(HeldModule, SeveralHoldsInOneRunShareOneBudget) {
    QTemporaryDir downloads;
    ASSERT_TRUE(downloads.isValid());
    const QString download = downloads.path() + QStringLiteral("/download.dll");
    const std::vector<std::string> arguments = {"--bad_dll", Native(Path("bad.dll")),
                                                "--downloaded_module", Native(download)};
    const auto prepare = [&] {
        Clear();
        Put("bad.dll", module_);
        ASSERT_TRUE(WriteFile(download, module_));
    };
    prepare();
    RunResult free;
    const auto freeTime = Timed([&] { free = Run(arguments); });
    ASSERT_EQ(free.exitCode, 0) << free.output << free.records;
    ASSERT_EQ(Entries(), std::set<std::string>{kParked});

    prepare();
    Holder bad("exclusive", Path("bad.dll"));
    Holder fetched("exclusive", download);
    ASSERT_TRUE(bad.holding() && fetched.holding());
    RunResult held;
    const auto heldTime = Timed([&] { held = Run(arguments); });
    bad.Release();
    fetched.Release();
    EXPECT_EQ(held.exitCode, 4) << held.output << held.records;
    EXPECT_EQ(Entries(), std::set<std::string>{"bad.dll"});
    EXPECT_TRUE(QFileInfo::exists(download));
    std::cout << heldTime.count() << " ms held, " << freeTime.count() << " ms free\n";
    const auto budget = std::chrono::milliseconds(platform::kHeldStepPatienceMilliseconds);
    EXPECT_GE(heldTime, budget);
    EXPECT_LT(heldTime, freeTime + budget + budget * 7 / 10);
}

// The application keeps its module loaded while it asks for switch after switch: the module is
// never lost and never under two names. Windows refuses to replace the loaded file, so an install
// fails there until it is unloaded; Wine lets the loaded file be replaced, and every switch
// succeeds.
TEST_F(HeldModule, AModuleKeptLoadedSwitchesBackAndForthUnderOneName_WineReplacesItWhileLoaded) {
    Put(kActive, module_);
    Holder loaded("load", Path(kActive));
    ASSERT_TRUE(loaded.holding());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const RunResult result = Run({"--switch"});
        const std::set<std::string> entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(Contents(entries.begin()->c_str()) == module_);
        if (RunningUnderWine() || round == 0) {
            EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
            EXPECT_EQ(*entries.begin(), round % 2 == 0 ? kParked : kActive);
        } else {
            EXPECT_EQ(result.exitCode, 7) << result.output << result.records;
        }
    }
}

// The tests' launcher: a run ends with its program, even while a process the program started
// still holds the program's standard output and error (as Wine's services hold those of the
// process that started them). Read from a pipe to its end, the run would last as long as that
// process: here until its time is up, after the run's end was checked.
TEST(Launcher, ARunEndsWithItsProgramWhileAProcessItStartedHoldsItsOutput) {
    const std::wstring base =
        L"Local\\quaverlintock-streams-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-ended").c_str());
    const HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-held").c_str());
    const HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-release").c_str());
    ASSERT_TRUE(ended != nullptr && held != nullptr && release != nullptr);
    RunOptions options;
    options.arguments = {"streams", platform::Utf8FromWide(base + L"-ended"),
                         platform::Utf8FromWide(base + L"-held"),
                         platform::Utf8FromWide(base + L"-release"), "60000"};
    const RunResult run = RunProgram(FILE_HOLDER, options);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Bounded waits on the copy's word, not polls.
    EXPECT_EQ(::WaitForSingleObject(held, 30000), WAIT_OBJECT_0) << "the copy never ran";
    EXPECT_EQ(::WaitForSingleObject(ended, 0), WAIT_TIMEOUT)
        << "the run lasted until the process that held its output had ended";
    ::SetEvent(release);
    EXPECT_EQ(::WaitForSingleObject(ended, 30000), WAIT_OBJECT_0);
    for (const HANDLE event : {ended, held, release}) {
        ::CloseHandle(event);
    }
}

}  // namespace
