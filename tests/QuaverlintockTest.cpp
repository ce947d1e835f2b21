// End-to-end tests: the built program, run for real in temporary application directories. The
// same tests run on every backend: on Linux against the Linux executable, on Windows (and under
// Wine) against Quaverlintock.exe started with CreateProcessW.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppDirectory.h"
#include "ProgramRun.h"
#include "TestSystem.h"
#include "platform/Platform.h"
#include "switcher/MoveFileByCopy.h"

namespace {

TEST_F(AppDirectory, NoArgumentsIsRefusedAndTouchesNothing) {
    Put(kParked, ModuleBytes("p"));
    const RunResult result = Run({});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(HasRecord(result, kNoArguments)) << result.output << result.records;
    EXPECT_FALSE(HasRecord(result, kParsingStarted));
    EXPECT_FALSE(HasRecord(result, kParsed));
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("p"));
}

TEST_F(AppDirectory, ArgumentsThatSetNoOptionChangeNothing) {
    Put(kActive, ModuleBytes("a"));
    RunOptions options;
    options.environment = {{"USERNAME", "someone"}};
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--frobnicate"}, {"switch"}, {"-switch"}, {"--help"}, {"--version"}, {"-reverse"}}) {
        SCOPED_TRACE(arguments.front());
        QDir(LogDirectory()).removeRecursively();
        const RunResult result = Run(arguments, options);
        EXPECT_EQ(result.exitCode, 0);
        // The two records of the parse and nothing else: no ERROR file, no ERROR record.
        EXPECT_EQ(CheckedLogNames(LogDirectory(), "someone", result.pid),
                  std::set<std::string>{"INFO"});
        EXPECT_EQ(RecordTexts(result.records, 'I'),
                  (std::vector<std::string>{kParsingStarted, kParsed}))
            << result.records;
        EXPECT_TRUE(RecordTexts(result.records, 'E').empty()) << result.records;
        EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    }
}

std::string Quoted(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += "\"" + argument + "\" ";
    }
    return text;
}

// Arguments meant for Qt: whatever platform, theme, style, plugin or icon they name, the program
// starts on its own windowless platform and runs as it would without them; and Qt's own options,
// with their values, still never reach the parser. Each row switches a parked module beside a
// file that the row may name as bad.
TEST_F(AppDirectory, QtOptionsNeverEndTheRun) {
    const char* const kBroken = "broken.dll";
    const std::string broken = Native(Path(kBroken));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    // Opening it for reading waits for a writer (on Windows, for bytes) that never comes.
    const NamedPipe icon(std::filesystem::u8path(Native(elsewhere.path() + "/icon.png")));
    ASSERT_TRUE(icon.valid());
    const std::set<std::string> switched = {kActive, kBroken};
    const std::set<std::string> untouched = {kParked, kBroken};
    const struct Case {
        std::vector<std::string> arguments;
        std::set<std::string> after;
    } cases[] = {
        {{"-platform", "xcb", "--switch"}, switched},
        {{"--platform", "offscreen", "--switch"}, switched},
        {{"-platform", "", "--switch"}, switched},
        {{"-platform", "no-such-plugin", "--switch"}, switched},
        {{"--switch", "-platform"}, switched},
        {{"--bad_dll", broken, "-platform", "xcb", "--switch"}, {kActive}},
        {{"--switch", "--platform", "windows:nowmpointer", "--bad_dll=" + broken}, {kActive}},
        // Plugins that end the process where they are installed: GTK's theme and style without a
        // display, evdevtouch on a file that is no touch device.
        {{"-platformtheme", "gtk3", "--switch"}, switched},
        {{"-style", "gtk2", "--switch"}, switched},
        {{"-style=gtk2", "--switch"}, switched},
        {{"-plugin", "evdevtouch:" + DeviceName(), "--switch"}, switched},
        {{"-platformpluginpath", Native(elsewhere.path()), "-testability", "--switch"}, switched},
        // The value is taken off with the option, as Qt takes it.
        {{"-platform", "--switch"}, untouched},
        // Qt reads its platform's options first, then the rest: "-plugin" gets "--switch".
        {{"-plugin", "-platform", "xcb", "--switch"}, untouched},
        {{"-qwindowtitle", "-platform", "xcb", "--switch"}, switched},
        // Options that Qt keeps for itself still take their values away from the parser.
        {{"-qwindowtitle", "--switch"}, untouched},
        {{"-session", "--switch"}, untouched},
        {{"--switch", "-style"}, switched},
        // Last: a run that reads the icon never ends.
        {{"-qwindowicon", icon.path().u8string(), "--switch"}, switched},
    };
    RunOptions options;
    options.environment = {{"USERNAME", "someone"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Quoted(c.arguments));
        Clear();
        QDir(LogDirectory()).removeRecursively();
        Put(kParked, ModuleBytes("qt"));
        Put(kBroken, "x");
        const RunResult result = Run(c.arguments, options);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(Entries(), c.after);
        const bool installed = c.after.count(kActive) != 0;
        EXPECT_EQ(Contents(installed ? kActive : kParked), ModuleBytes("qt"));
        // Nothing but INFO records: no warning and no error.
        EXPECT_EQ(CheckedLogNames(LogDirectory(), "someone", result.pid),
                  std::set<std::string>{"INFO"});
        const std::string info = LogFile(result.pid, "INFO");
        EXPECT_TRUE(HasRecordLine(info, 'I', "SwitchOptions.cpp", kParsingStarted)) << info;
        EXPECT_TRUE(HasRecordLine(info, 'I', "SwitchOptions.cpp", kParsed)) << info;
        EXPECT_EQ(HasRecordLine(info, 'I', "ModuleSwitch.cpp", kChanged), installed) << info;
    }
}

// One row per state of the directory: what `switch` makes of it.
struct SwitchCase {
    const char* state;
    bool parked;
    bool active;
    int exitCode;
    const char* record;
    std::set<std::string> after;
};

TEST_F(AppDirectory, SwitchStateTable) {
    const SwitchCase cases[] = {
        {"parked", true, false, 0, kChanged, {kActive}},
        {"active", false, true, 0, kChanged, {kParked}},
        {"both", true, true, 5, kBoth, {kParked, kActive}},
        {"neither", false, false, 6, kMissing, {}},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.state);
        QFile::remove(Path(kParked));
        QFile::remove(Path(kActive));
        if (c.parked) Put(kParked, ModuleBytes("parked"));
        if (c.active) Put(kActive, ModuleBytes("active"));

        const RunResult result = Run({"--switch"});
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(HasRecord(result, c.record)) << result.output << result.records;
        EXPECT_EQ(Entries(), c.after);
        // The module keeps its bytes whichever way it moved; a refusal changes nothing.
        if (c.parked && !c.active) {
            EXPECT_EQ(Contents(kActive), ModuleBytes("parked"));
        }
        if (c.active && !c.parked) {
            EXPECT_EQ(Contents(kParked), ModuleBytes("active"));
        }
        if (c.parked && c.active) {
            EXPECT_EQ(Contents(kParked), ModuleBytes("parked"));
            EXPECT_EQ(Contents(kActive), ModuleBytes("active"));
        }
    }
}

// An application directory whose path is longer than the 260 characters Windows once allowed.
class DeepAppDirectory : public AppDirectory {
  protected:
    DeepAppDirectory() : AppDirectory(DeepTemplate()) {}
    void TearDown() override { QDir(Root()).removeRecursively(); }

    static QString Root() {
        return QDir::tempPath() +
               QStringLiteral("/quaverlintock-deep-%1").arg(QCoreApplication::applicationPid());
    }
    static QString DeepTemplate() {
        QString path = Root();
        while (path.size() < 300) {
            path += QStringLiteral("/a-directory-name-of-some-length");
        }
        QDir().mkpath(path);
        return path + QStringLiteral("/app-XXXXXX");
    }
};

TEST_F(DeepAppDirectory, SwitchesAndTakesADownloadPastTheOldPathLimit_WineStartsNoProgramThere) {
    ASSERT_GT(Native(app_.path()).size(), 300u);
    if (RunningUnderWine()) {
        GTEST_SKIP() << "Wine 8 starts no program from a path longer than 260 characters "
                        "(CreateProcessW: file not found); the platform test of long paths "
                        "runs instead";
    }
    QTemporaryDir downloads;
    ASSERT_TRUE(downloads.isValid());
    const QString download = downloads.path() + QStringLiteral("/download.dll");
    ASSERT_TRUE(WriteFile(download, ModuleBytes("deep")));
    EXPECT_EQ(Run({"--downloaded_module", Native(download), "--switch"}).exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_EQ(Run({"--switch"}).exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("deep"));
    EXPECT_FALSE(QFileInfo::exists(download));
}

TEST_F(AppDirectory, SwitchTogglesBackAndForth) {
    Put(kParked, ModuleBytes("m"));
    for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(Run({"--switch"}).exitCode, 0);
        EXPECT_EQ(Entries(), std::set<std::string>{round % 2 == 0 ? kActive : kParked});
    }
    EXPECT_EQ(Contents(kParked), ModuleBytes("m"));
}

// The shipped program started six times at once on one directory: each run waits for the one
// before it, so every switch ends well and the six bring the module back, whole, to where it was.
TEST_F(AppDirectory, SwitchesStartedAtOnceGoThroughOneAfterTheOther) {
    const QByteArray module = ModuleBytes("shared", 1 << 20);
    Put(kParked, module);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> launches;
        std::vector<RunResult> results(6);
        for (std::size_t i = 0; i < results.size(); ++i) {
            launches.emplace_back([this, &results, i] {
                results[i] = RunProgram(ProgramPath(), WithPrivateLogs({"--switch"}));
            });
        }
        for (std::thread& launch : launches) {
            launch.join();
        }
        for (const RunResult& result : results) {
            EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
        }
        EXPECT_EQ(Entries(), std::set<std::string>{kParked}) << round;
        EXPECT_EQ(Contents(kParked), module) << round;
    }
}

TEST_F(AppDirectory, BadDllIsRemovedFirstAndSilently) {
    // A bad module that is not there: no record, and the switch still runs.
    Put(kParked, ModuleBytes("p"));
    RunOptions options;
    options.environment = {{"USERNAME", "someone"}};
    RunResult result = Run({"--bad_dll", Native(Path("missing.dll")), "--switch"}, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_EQ(CheckedLogNames(LogDirectory(), "someone", result.pid),
              std::set<std::string>{"INFO"});
    EXPECT_EQ(RecordTexts(result.records, 'I'),
              (std::vector<std::string>{kParsingStarted, kParsed, kChanged}))
        << result.records;

    // A directory is never removed, not even an empty one; the run goes on.
    ASSERT_TRUE(QDir().mkpath(Path("empty.dll")));
    result = Run({"--bad_dll", Native(Path("empty.dll"))});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(QFileInfo(Path("empty.dll")).isDir());
    ASSERT_TRUE(QDir().rmdir(Path("empty.dll")));

    // Removing the active module first turns "both" into "parked", which then installs.
    Put(kParked, ModuleBytes("fresh"));
    result = Run({"--bad_dll=" + Native(Path(kActive)), "--switch"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_EQ(Contents(kActive), ModuleBytes("fresh"));

    // Without `switch`, the removal alone, and status 0; the temporary an ended run left stays
    // until a run that moves the module clears up.
    Put("broken.dll", "x");
    const char leftover[] = "opengl32.dll.x7Q2kz.part";
    Put(leftover, "x");
    EXPECT_EQ(Run({"--bad_dll", Native(Path("broken.dll"))}).exitCode, 0);
    EXPECT_EQ(Entries(), (std::set<std::string>{kActive, leftover}));
    EXPECT_EQ(Run({"--switch"}).exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
}

class DownloadedModule : public AppDirectory {
  protected:
    void SetUp() override {
        AppDirectory::SetUp();
        ASSERT_TRUE(downloads_.isValid());
        download_ = downloads_.path() + QStringLiteral("/download.dll");
        ASSERT_TRUE(WriteFile(download_, ModuleBytes("download", 100000)));
    }
    QTemporaryDir downloads_;
    QString download_;
};

TEST_F(DownloadedModule, PlacementTable) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;  // options besides the download
        bool parkedBefore;
        bool activeBefore;
        int exitCode;
        const char* record;
        std::set<std::string> after;
        bool downloadStays;
    };
    const Case cases[] = {
        {"into an empty directory", {}, false, false, 0, nullptr, {kParked}, false},
        {"beside an active module", {}, false, true, 0, nullptr, {kParked, kActive}, false},
        {"never over a parked module", {}, true, false, 4, kNotMoved, {kParked}, true},
        {"then switch from neither installs it",
         {"--switch"},
         false,
         false,
         0,
         kChanged,
         {kActive},
         false},
        {"then switch beside an active module finds both",
         {"--switch"},
         false,
         true,
         5,
         kBoth,
         {kParked, kActive},
         false},
        {"refused placement skips the switch",
         {"--switch"},
         true,
         false,
         4,
         kNotMoved,
         {kParked},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(Path(kParked));
        QFile::remove(Path(kActive));
        ASSERT_TRUE(WriteFile(download_, ModuleBytes("download", 100000)));
        if (c.parkedBefore) Put(kParked, ModuleBytes("old"));
        if (c.activeBefore) Put(kActive, ModuleBytes("active"));

        std::vector<std::string> arguments{"--downloaded_module", Native(download_)};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.record) {
            EXPECT_TRUE(HasRecord(result, c.record)) << result.output << result.records;
        }
        EXPECT_EQ(Entries(), c.after);
        EXPECT_EQ(QFileInfo::exists(download_), c.downloadStays);
        if (c.parkedBefore) {
            EXPECT_EQ(Contents(kParked), ModuleBytes("old"));
        } else if (c.after.count(kParked)) {
            EXPECT_EQ(Contents(kParked), ModuleBytes("download", 100000));
        } else {
            EXPECT_EQ(Contents(kActive), ModuleBytes("download", 100000));
        }
    }
}

TEST_F(DownloadedModule, EmptyOrMissingValueIsRefusedWithoutTryingAnything) {
    Put(kParked, ModuleBytes("p"));
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--downloaded_module=", "--switch"}, {"--switch", "--downloaded_module"}}) {
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_TRUE(HasRecord(result, kNotMoved)) << result.output << result.records;
        EXPECT_FALSE(HasRecord(result, kChanged));
        EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    }
    EXPECT_EQ(Run({"--downloaded_module", Native(Path("nowhere.dll"))}).exitCode, 4);
}

TEST_F(DownloadFromAnotherFileSystem, IsCopiedCompletelyAndTheDownloadRemoved) {
    const RunResult result = Run({"--downloaded_module", Native(download_), "--switch"});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_EQ(Contents(kActive), ModuleBytes("far", 3 << 20));
    EXPECT_FALSE(QFileInfo::exists(download_));
}

TEST_F(DownloadFromAnotherFileSystem, NeverReplacesAParkedModule) {
    Put(kParked, ModuleBytes("old"));
    EXPECT_EQ(Run({"--downloaded_module", Native(download_)}).exitCode, 4);
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("old"));
    EXPECT_TRUE(QFileInfo::exists(download_));
}

TEST_F(DownloadedModule, ADownloadThatIsNoRegularFileIsRefusedAtOnce) {
    // Beside the download, on another file system where there is one (where a rename fails and
    // a copy would open the pipe and wait for a writer for good), and a device.
    const QString directory = downloads_.path() + QStringLiteral("/directory.dll");
    ASSERT_TRUE(QDir().mkpath(directory));
    const NamedPipe pipe(std::filesystem::u8path(Native(downloads_.path() + "/pipe.dll")));
    ASSERT_TRUE(pipe.valid());
    std::vector<std::string> paths = {Native(directory), pipe.path().u8string(), DeviceName()};
    std::optional<NamedPipe> farPipe;
    std::string why;
    if (const QString far = PathOnAnotherFileSystem(".pipe", &why); !far.isEmpty()) {
        farPipe.emplace(std::filesystem::u8path(Native(far)));
        ASSERT_TRUE(farPipe->valid());
        paths.push_back(farPipe->path().u8string());
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        const RunResult result = Run({"--downloaded_module", path, "--switch"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_TRUE(HasRecord(result, kNotMoved)) << result.output << result.records;
        EXPECT_TRUE(Entries().empty());
        // Left where it was: what lies in a directory (not a device, nor a Windows pipe).
        if (path != DeviceName() && path.rfind("\\\\.\\", 0) != 0) {
            std::error_code error;
            EXPECT_TRUE(std::filesystem::exists(
                std::filesystem::symlink_status(std::filesystem::u8path(path), error)));
        }
    }
    EXPECT_TRUE(QFileInfo(directory).isDir());
    if (!farPipe) {
        GTEST_SKIP() << "the other rows passed; a pipe on another file system was left out: "
                     << why;
    }
}

TEST_F(DownloadedModule, ASymbolicLinkToTheDownloadCountsAsTheDownload) {
    const std::filesystem::path link =
        std::filesystem::u8path(Native(downloads_.path() + "/link.dll"));
    std::error_code error;
    std::filesystem::create_symlink(std::filesystem::u8path(Native(download_)), link, error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    const RunResult result = Run({"--downloaded_module", link.u8string()});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("download", 100000));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

namespace fs = std::filesystem;

void MakeReadOnly(const QString& path) {
    fs::permissions(fs::u8path(Native(path)),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

bool IsReadOnly(const QString& path) {
    return (fs::status(fs::u8path(Native(path))).permissions() & fs::perms::owner_write) ==
           fs::perms::none;
}

// Modules and downloads made read-only, as installers and archive tools leave them, switch and are
// placed like any other; the module keeps its read-only access wherever it goes.
TEST_F(DownloadedModule, ReadOnlyModulesAndDownloadsSwitchAndArePlaced) {
    const QByteArray module = ModuleBytes("read-only", 300000);
    const QString farDownload = PathOnAnotherFileSystem(".dll");
    struct Case {
        const char* what;
        const char* put;                 // the module's name before, or nothing for a download
        QString download;                // the download's path, if any
        std::vector<const char*> after;  // the module's name after each run
    } cases[] = {
        {"a read-only parked module, switched three times",
         kParked,
         {},
         {kActive, kParked, kActive}},
        {"a read-only active module", kActive, {}, {kParked}},
        {"a read-only download beside", nullptr, download_, {kParked}},
        {"a read-only download on another file system", nullptr, farDownload, {kParked}},
    };
    std::string dropped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.put == nullptr && c.download.isEmpty()) {
            dropped = c.what;
            continue;
        }
        Clear();
        const QString before = c.put != nullptr ? Path(c.put) : c.download;
        QFile::remove(before);
        ASSERT_TRUE(WriteFile(before, module));
        MakeReadOnly(before);
        for (const char* name : c.after) {
            const RunResult result =
                c.put != nullptr ? Run({"--switch"}) : Run({"--downloaded_module", Native(before)});
            EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
            EXPECT_EQ(Entries(), std::set<std::string>{name});
            EXPECT_TRUE(Contents(name) == module);
            EXPECT_TRUE(IsReadOnly(Path(name)));
        }
        if (c.put == nullptr) {
            EXPECT_FALSE(QFileInfo::exists(before));
        }
    }
    Clear();
    if (!dropped.empty()) {
        GTEST_SKIP() << "the other rows passed; left out, for want of a second file system: "
                     << dropped;
    }
}

// A module name taken by a symbolic link that names nothing (a module moved away) holds no module,
// and nothing is ever put in its place: the switch refuses with 5, and the caller's documented
// actions (5: --bad_dll of the name not wanted; 6: download again) reach a switch.
TEST_F(DownloadedModule, ALinkToNothingAtAModuleNameIsFreedByTheCallersActions) {
    struct Case {
        const char* link;    // the name that is a link to nothing
        const char* module;  // the name that holds the module, if any
        std::vector<int> codes;
        bool circle = false;  // a link to itself: it names no file either
    } cases[] = {
        {kActive, kParked, {5, 0}},
        {kParked, kActive, {5, 0}},
        {kParked, nullptr, {5, 6, 0}},
        {kActive, kParked, {5, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        Clear();
        ASSERT_TRUE(WriteFile(download_, ModuleBytes("download", 100000)));
        std::error_code error;
        fs::create_symlink(fs::u8path(Native(Path(c.circle ? c.link : "moved-away.dll"))),
                           fs::u8path(Native(Path(c.link))), error);
        if (error) {
            GTEST_SKIP() << "no symbolic links here (Wine makes none, and shows one that names "
                            "nothing as nothing at all): "
                         << error.message();
        }
        if (c.module != nullptr) {
            Put(c.module, ModuleBytes("module"));
        }
        std::vector<int> codes;
        std::vector<std::string> arguments = {"--switch"};
        while (codes.size() < c.codes.size()) {
            const RunResult result = Run(arguments);
            codes.push_back(result.exitCode);
            if (result.exitCode == 5) {
                arguments = {"--bad_dll", Native(Path(c.link)), "--switch"};
            } else if (result.exitCode == 6) {
                arguments = {"--downloaded_module", Native(download_), "--switch"};
            } else {
                break;
            }
        }
        EXPECT_EQ(codes, c.codes);
        const std::set<std::string> entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_FALSE(
            fs::is_symlink(fs::symlink_status(fs::u8path(Native(Path(entries.begin()->c_str()))))));
        EXPECT_EQ(Contents(entries.begin()->c_str()),
                  c.module != nullptr ? ModuleBytes("module") : ModuleBytes("download", 100000));
    }
}

TEST_F(AppDirectory, AParkedNameThatIsNoFileIsLeftAsItIs) {
    ASSERT_TRUE(QDir().mkpath(Path(kParked)));
    const RunResult result = Run({"--switch"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_TRUE(QFileInfo(Path(kParked)).isDir());
}

// A run ended forcibly at any point of its install leaves the module whole under one name; what
// it could not remove, the next run that changes the directory does.
TEST_F(SeamedAppDirectory, ARunEndedMidInstallLeavesOneNameAndTheNextClearsUp) {
    struct Case {
        const char* point;
        const char* left;  // the module's name afterwards
        std::size_t temporaries;
    } cases[] = {
        {kStopTemporaryCreated, kParked, 1},
        {kStopCopyFlushed, kParked, 1},
        {kStopFinalName, kActive, 0},
    };
    const QByteArray module = ModuleBytes("m", 1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        Clear();
        Put(kParked, module);
        RunOptions options = WithPrivateLogs({"--switch"});
        StopPoint stop(c.point, options);
        bool ended = false;
        options.whileRunning = [&](int pid) {
            ended = stop.AwaitReached(pid) && EndProgram(pid, true);
        };
        const RunResult result = RunProgram(ProgramPath(), options);
        ASSERT_TRUE(ended) << result.output;
        EXPECT_FALSE(kExitCodes.count(result.exitCode)) << result.output;
        EXPECT_EQ(Temporaries().size(), c.temporaries);
        std::set<std::string> expected = Temporaries();
        expected.insert(c.left);
        EXPECT_EQ(Entries(), expected);
        EXPECT_TRUE(Contents(c.left) == module);

        // Something with a temporary's look but not its name pattern is never touched.
        const std::set<std::string> strangers = {
            "opengl32.dll.notours.part", "old-opengl32.dll.abcdef.part",
            "opengl32.dll.abcdef.part.bak", "opengl32software.dll.ab-def.part"};
        for (const std::string& stranger : strangers) {
            Put(stranger.c_str(), "x");
        }
        const RunResult next = Run({"--switch"});
        EXPECT_EQ(next.exitCode, 0) << next.output << next.records;
        const char* toggled = std::string(c.left) == kParked ? kActive : kParked;
        std::set<std::string> left = strangers;
        left.insert(toggled);
        EXPECT_EQ(Entries(), left);
        EXPECT_TRUE(Contents(toggled) == module);
    }
}

// The index of the first answer of `call` that `which` picks, among those the seam can give.
std::size_t FaultIndex(const char* call, const std::function<bool(const Fault&)>& which) {
    const std::vector<Fault> faults = FaultsOf(call);
    const auto found = std::find_if(faults.begin(), faults.end(), which);
    EXPECT_NE(found, faults.end()) << call;
    return static_cast<std::size_t>(found - faults.begin());
}

// Where a run must end by itself: a run that keeps going round is ended at this call and fails the
// test at once, rather than at the test's time limit.
constexpr char kNoEndlessRun[] = "5000";

// A download that another program removes once it has its new name: the placement stands, and the
// run ends well (where the name went with the rename, as on Windows, nothing is left to remove).
// A bad module in another directory: its removal is made durable there, in its own directory, not
// in the application directory.
TEST_F(SeamedAppDirectory, ABadModuleElsewhereIsRemovedDurablyInItsOwnDirectory) {
    const TestDirectory elsewhere(QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX"));
    const QString bad = elsewhere.path() + QStringLiteral("/bad.dll");
    ASSERT_TRUE(WriteFile(bad, ModuleBytes("bad")));
    RunOptions options = WithPrivateLogs({"--bad_dll", Native(bad)});
    options.environment["QUAVERLINTOCK_RECORD"] = "1";
    const RunResult result = RunProgram(ProgramPath(), options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(QFileInfo::exists(bad));
    // The operations as the seam wrote them, in order, with one kind of separator.
    std::vector<std::string> operations;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("seam: op\t", 0) == 0) {
            operations.push_back(QDir::fromNativeSeparators(QString::fromStdString(line.substr(9)))
                                     .trimmed()
                                     .toStdString());
        }
    }
    const std::string name = QFileInfo(elsewhere.path()).fileName().toStdString();
    const auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    const auto removed = std::find_if(operations.begin(), operations.end(), [&](const auto& op) {
        return op.rfind("unlink\t", 0) == 0 && endsWith(op, "/" + name + "/bad.dll");
    });
    ASSERT_NE(removed, operations.end()) << result.output;
    EXPECT_TRUE(std::any_of(removed, operations.end(), [&](const std::string& op) {
        return op.rfind("flushdir\t", 0) == 0 && endsWith(op, "/" + name);
    })) << result.output;
}

TEST_F(SeamedAppDirectory, ADownloadRemovedByAnotherProgramOnceItIsPlacedStaysPlaced) {
    const TestDirectory downloads(QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX"));
    const QString download = downloads.path() + QStringLiteral("/download.dll");
    ASSERT_TRUE(WriteFile(download, ModuleBytes("download")));
    RunOptions options = WithPrivateLogs({"--downloaded_module", Native(download)});
    StopPoint stop(kStopFinalName, options);
    options.whileRunning = [&](int pid) {
        ASSERT_TRUE(stop.AwaitReached(pid));
        QFile::remove(download);
        stop.Resume(pid);
    };
    const RunResult result = RunProgram(ProgramPath(), options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_TRUE(Contents(kParked) == ModuleBytes("download"));
}

// Every name a temporary could have is taken: an install tries a bounded number, then fails as an
// install, the module parked and nothing left.
TEST_F(SeamedAppDirectory, AnInstallWhoseEveryTemporaryNameIsTakenFails) {
    Put(kParked, ModuleBytes("m"));
    RunOptions options = WithPrivateLogs({"--switch"});
    options.environment["QUAVERLINTOCK_EVERY"] =
        std::string(NewFileCall()) + ":" +
        std::to_string(FaultIndex(NewFileCall(), [](const Fault& f) { return f.retried; }));
    options.environment["QUAVERLINTOCK_END_AT"] = kNoEndlessRun;
    const RunResult result = RunProgram(ProgramPath(), options);
    EXPECT_EQ(result.exitCode, 7) << result.output;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_TRUE(Contents(kParked) == ModuleBytes("m"));
}

// A module that ends before its size says, read through a buffer (where the system cannot copy on
// its own): the copy fails, the install with it, and nothing is left.
TEST_F(SeamedAppDirectory, AModuleThatEndsEarlyWhileItIsCopiedFailsTheInstall) {
    Put(kParked, ModuleBytes("m", 1 << 20));
    RunOptions options = WithPrivateLogs({"--switch"});
    options.environment["QUAVERLINTOCK_CANNOT"] = "copy_file_range";
    options.environment["QUAVERLINTOCK_EVERY"] =
        std::string(ReadCall()) + ":" +
        std::to_string(FaultIndex(ReadCall(), [](const Fault& f) { return f.verdict.shortCount; }));
    options.environment["QUAVERLINTOCK_END_AT"] = kNoEndlessRun;
    const RunResult result = RunProgram(ProgramPath(), options);
    EXPECT_EQ(result.exitCode, 7) << result.output;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_TRUE(Contents(kParked) == ModuleBytes("m", 1 << 20));
}

// A rename that never replaces refuses a taken name whichever way the file system makes it take:
// in one step, by a link and the old name's removal (no rename flags), or by a look and a rename
// (no hard links either). A download is never placed over a parked module, and an install never
// over a file another program put at the active name.
TEST_F(SeamedAppDirectory, ARenameThatNeverReplacesRefusesATakenNameWhicheverWayItTakes) {
    const TestDirectory downloads(QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX"));
    const QString download = downloads.path() + QStringLiteral("/download.dll");
    for (const char* cannot :
         {"", "renameat2(RENAME_NOREPLACE)", "renameat2(RENAME_NOREPLACE),linkat"}) {
        SCOPED_TRACE(cannot);
        Clear();
        Put(kParked, ModuleBytes("parked"));
        ASSERT_TRUE(WriteFile(download, ModuleBytes("download")));
        RunOptions placement = WithPrivateLogs({"--downloaded_module", Native(download)});
        placement.environment["QUAVERLINTOCK_CANNOT"] = cannot;
        EXPECT_EQ(RunProgram(ProgramPath(), placement).exitCode, 4);
        EXPECT_EQ(Entries(), std::set<std::string>{kParked});
        EXPECT_TRUE(Contents(kParked) == ModuleBytes("parked"));
        EXPECT_TRUE(QFileInfo::exists(download));

        RunOptions install = WithPrivateLogs({"--switch"});
        install.environment["QUAVERLINTOCK_CANNOT"] = cannot;
        StopPoint stop(kStopCopyFlushed, install);
        install.whileRunning = [&](int pid) {
            ASSERT_TRUE(stop.AwaitReached(pid));
            Put(kActive, ModuleBytes("other"));
            stop.Resume(pid);
        };
        EXPECT_EQ(RunProgram(ProgramPath(), install).exitCode, 5);
        EXPECT_TRUE(Contents(kParked) == ModuleBytes("parked"));
        EXPECT_TRUE(Contents(kActive) == ModuleBytes("other"));
    }
}

TEST_F(AppDirectory, InstallFromAnEmptyParkedModuleFails) {
    // Nothing is written, which counts as failure; the directory stays parked.
    Put(kParked, QByteArray());
    const RunResult result = Run({"--switch"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
}

TEST_F(AppDirectory, NoDisplayIsNeededWhateverTheEnvironmentSays) {
    Put(kParked, ModuleBytes("p"));
    const std::map<std::string, std::optional<std::string>> environments[] = {
        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
        {{"DISPLAY", ":97"}, {"QT_QPA_PLATFORM", "xcb"}},
        {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "nowhere-0"}},
        {{"QT_QPA_PLATFORM", "no-such-plugin"}},
    };
    int expected = 0;
    for (const auto& environment : environments) {
        RunOptions options;
        options.environment = environment;
        const RunResult result = Run({"--switch"}, options);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
        EXPECT_EQ(Entries(), std::set<std::string>{expected % 2 == 0 ? kActive : kParked});
        ++expected;
    }
}

TEST_F(AppDirectory, HostileArgumentsAreReadAsTheyStand) {
    Put(kParked, ModuleBytes("p"));
    // As long as the system lets a command line be: three long words must fit on one.
    const std::size_t longest = std::min<std::size_t>(100000, LongestCommandLine() / 4);
    const std::string longWord(longest, 'x');
    std::vector<std::string> many;
    for (std::size_t i = 0; i < std::min<std::size_t>(5000, LongestCommandLine() / 16); ++i) {
        many.push_back(i % 3 == 0 ? "--bad_dll" : "--nonsense" + std::to_string(i));
    }
    // Of a value option given again and again, the last value counts: relative to the working
    // directory, it names the file that goes.
    const auto last = std::find(many.rbegin(), many.rend(), "--bad_dll");
    const std::string removed = last != many.rbegin() ? *std::prev(last) : std::string();
    QTemporaryDir working;
    ASSERT_TRUE(working.isValid());
    const QString first = working.path() + QStringLiteral("/--nonsense1");
    ASSERT_TRUE(WriteFile(first, "kept"));
    if (!removed.empty()) {
        ASSERT_TRUE(WriteFile(working.path() + "/" + QString::fromStdString(removed), "x"));
    }
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {{"--bad_dll", "\xff\xfe\x80", "--\xc3", "\xed\xa0\x80"}, 0},
        {{"--downloaded_module", "\xc0\xaf\xff" + longWord}, 4},
        {{"--" + longWord, longWord, "--downloaded_module=" + longWord}, 4},
        {many, 0},
        {{"", "", "--"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front().substr(0, 40));
        RunOptions options;
        options.workingDirectory = Native(working.path());
        const RunResult result = Run(c.arguments, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output << result.records;
    }
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    QStringList left = QDir(working.path()).entryList(QDir::Files);
    EXPECT_EQ(left, QStringList{QStringLiteral("--nonsense1")});
}

TEST_F(AppDirectory, LogFilesCarryExactNamesAndRecords) {
    Put(kParked, ModuleBytes("p"));
    RunOptions options;
    options.environment = {{"USERNAME", "someone"}};
    const RunResult switched = Run({"--switch"}, options);
    EXPECT_EQ(switched.exitCode, 0);
    // Made together with its parents; only INFO records were written, so only that file exists.
    EXPECT_EQ(CheckedLogNames(LogDirectory(), "someone", switched.pid),
              std::set<std::string>{"INFO"});
    const std::string info = LogFile(switched.pid, "INFO");
    EXPECT_TRUE(HasRecordLine(info, 'I', "SwitchOptions.cpp", kParsingStarted)) << info;
    EXPECT_TRUE(HasRecordLine(info, 'I', "SwitchOptions.cpp", kParsed)) << info;
    EXPECT_TRUE(HasRecordLine(info, 'I', "ModuleSwitch.cpp", kChanged)) << info;

    // An ERROR record goes into the files of its own and every lower severity.
    QDir(LogDirectory()).removeRecursively();
    const RunResult refused = Run({}, options);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(CheckedLogNames(LogDirectory(), "someone", refused.pid),
              (std::set<std::string>{"INFO", "WARNING", "ERROR"}));
    for (const char* severity : {"INFO", "WARNING", "ERROR"}) {
        const std::string log = LogFile(refused.pid, severity);
        EXPECT_TRUE(HasRecordLine(log, 'E', "Quaverlintock.cpp", kNoArguments)) << log;
        EXPECT_EQ(log.find(kParsingStarted), std::string::npos);
    }
}

TEST_F(AppDirectory, LogDirectoryWithNonAsciiLetters) {
    // A user whose account name has letters beyond ASCII has them in LOCALAPPDATA too.
    const QString localAppData = localAppData_.path() + QString::fromUtf8(
                                                            "/J\xc3\xb6rg \xc5\x81\xc3\xb3"
                                                            "d\xc5\xba \xe6\x97\xa5");
    ASSERT_TRUE(QDir().mkpath(localAppData));
    RunOptions options;
    options.environment = {{"LOCALAPPDATA", Native(localAppData)}, {"USERNAME", "J\xc3\xb6rg"}};
    const RunResult result = Run({}, options);
    EXPECT_EQ(result.exitCode, 1);
    const QString directory = localAppData + QStringLiteral("/Zorvik/Logs/Quaverlintock");
    EXPECT_EQ(CheckedLogNames(directory, "J\xc3\xb6rg", result.pid),
              (std::set<std::string>{"INFO", "WARNING", "ERROR"}));
    EXPECT_TRUE(HasRecordLine(LogFileIn(directory, result.pid, "ERROR"), 'E', "Quaverlintock.cpp",
                              kNoArguments));
}

TEST_F(AppDirectory, UserNameAddsNoPathComponent) {
    Put(kParked, ModuleBytes("p"));
    for (const char* user : {"..\\..\\escaped", "../../escaped"}) {
        SCOPED_TRACE(user);
        QDir(localAppData_.path()).removeRecursively();
        QDir().mkpath(localAppData_.path());
        RunOptions options;
        options.environment = {{"USERNAME", user}};
        const RunResult result = Run({}, options);
        EXPECT_EQ(result.exitCode, 1);
        // Every file is in the log directory itself, the separators made harmless in its name.
        EXPECT_EQ(CheckedLogNames(LogDirectory(), "\\.\\._\\.\\._escaped", result.pid),
                  (std::set<std::string>{"INFO", "WARNING", "ERROR"}));
        QDir everything(localAppData_.path());
        EXPECT_EQ(everything.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("Zorvik")});
        EXPECT_EQ(QDir(localAppData_.path() + QStringLiteral("/Zorvik/Logs"))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("Quaverlintock")});
    }
}

TEST_F(AppDirectory, WithoutUserNameTheAccountNameIsUsed) {
    Put(kParked, ModuleBytes("p"));
    RunOptions options;
    options.environment = {{"USERNAME", std::nullopt}};
    const RunResult result = Run({"--switch"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const std::string account = ThisAccountName();
    ASSERT_FALSE(account.empty());
    EXPECT_EQ(CheckedLogNames(LogDirectory(), account, result.pid), std::set<std::string>{"INFO"});
}

TEST_F(AppDirectory, WithoutLocalAppDataTheRecordsGoToStandardErrorAndNoFileIsLeft) {
    Put(kParked, ModuleBytes("p"));
    QTemporaryDir elsewhere;
    RunOptions options;
    options.environment = {{"LOCALAPPDATA", std::nullopt}};
    options.workingDirectory = Native(elsewhere.path());
    const RunResult refused = Run({}, options);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(HasRecord(refused, kNoArguments)) << refused.output;
    const RunResult switched = Run({"--switch"}, options);
    EXPECT_EQ(switched.exitCode, 0);
    EXPECT_TRUE(
        QDir(elsewhere.path())
            .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QDir(localAppData_.path()).isEmpty());
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
}

TEST_F(AppDirectory, ALogDirectoryThatCannotBeUsedChangesNoExitCode) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // gives the LOCALAPPDATA value
    } cases[] = {
        {"LOCALAPPDATA names a file",
         [&] {
             WriteFile(localAppData_.path() + "/file", "x");
             return Native(localAppData_.path() + "/file");
         }},
        {"the log directory is blocked by a file",
         [&] {
             QDir().mkpath(localAppData_.path() + "/Zorvik/Logs");
             WriteFile(LogDirectory(), "x");
             return Native(localAppData_.path());
         }},
        {"LOCALAPPDATA is empty", [] { return std::string(); }},
        {"LOCALAPPDATA is long and malformed",
         [&] {
             return Native(localAppData_.path() + "/nonexistent/") + std::string(5000, 'l') +
                    "\xff\xc3";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(localAppData_.path()).removeRecursively();
        QDir().mkpath(localAppData_.path());
        QFile::remove(Path(kActive));
        Put(kParked, ModuleBytes("p"));
        RunOptions options;
        options.environment = {{"LOCALAPPDATA", c.prepare()},
                               {"USERNAME", std::string(3000, 'u') + "\xfe/x"}};
        options.workingDirectory = Native(app_.path());
        options.arguments = {"--switch"};
        RunResult result = RunProgram(ProgramPath(), options);
        EXPECT_EQ(result.signal, 0) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(Entries(), std::set<std::string>{kActive});
        options.arguments = {};
        result = RunProgram(ProgramPath(), options);
        EXPECT_EQ(result.exitCode, 1) << result.output;
    }
}

// The sweep at start-up, with the log files made older than the run (or its clock moved on).
TEST_F(AppDirectory, StartUpDeletesOnlyThisProgramsLogsOlderThanTenDays) {
    QDir().mkpath(LogDirectory());
    const QString old = LogDirectory() + "/Quaverlintock.someone.INFO.20261201-101010.42";
    const QString other = LogDirectory() + "/Other.someone.INFO.20261201-101010.42";
    const QString kept = LogDirectory() + "/Quaverlintock.someone.ERROR.20261201-101010.43";
    ASSERT_TRUE(WriteFile(old, "old") && WriteFile(other, "other") && WriteFile(kept, "kept"));
    const std::vector<std::filesystem::path> files = {std::filesystem::u8path(Native(old)),
                                                      std::filesystem::u8path(Native(other)),
                                                      std::filesystem::u8path(Native(kept))};
    RunOptions options;
    options.environment = {{"USERNAME", "someone"}};
    // Ten days old but for an hour (a margin far beyond the run's length): young enough.
    using std::chrono::hours;
    std::string why;
    if (!AgeFilesForRun(files, hours(10 * 24 - 1), options, &why)) {
        GTEST_SKIP() << why;
    }
    const RunResult young = Run({"--switch"}, options);
    EXPECT_EQ(young.exitCode, 6);
    EXPECT_TRUE(QFileInfo::exists(old) && QFileInfo::exists(other) && QFileInfo::exists(kept));

    // Ten days old and an hour, with the ERROR file made read-only by its owner.
    ASSERT_TRUE(AgeFilesForRun(files, hours(10 * 24 + 1), options, &why)) << why;
    QFile::setPermissions(kept, QFile::ReadOwner);
    const RunResult aged = Run({"--switch"}, options);
    EXPECT_EQ(aged.exitCode, 6);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo::exists(kept));
    // The run's own files are made after the sweep and survive it.
    EXPECT_TRUE(HasRecordLine(LogFile(aged.pid, "ERROR"), 'E', "ModuleSwitch.cpp", kMissing));
    QFile::setPermissions(kept, QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace
