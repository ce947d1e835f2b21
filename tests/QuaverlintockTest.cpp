// End-to-end tests: the built program, run for real in temporary application directories.
#include "app/Quaverlintock.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"

namespace {

const std::set<int> kExitCodes = {0, 1, 4, 5, 6, 7, 8};

const char kParked[] = "opengl32software.dll";
const char kActive[] = "opengl32.dll";

const char kNoArguments[] = "No arguments - do nothing";
const char kParsingStarted[] = "Arguments parsing started";
const char kParsed[] = "Arguments parsed successfully";
const char kChanged[] = "Successfully changed OpenGL implementation";
const char kNotMoved[] = "Couldn't move downloaded module to the application directory";
const char kBoth[] =
    "Something strange happened here. Two copies of the same module in the application directory?";
const char kMissing[] =
    "Software OpenGL module was not found in the installation directory. Nothing to do.";
const char kInstallFailed[] = "Failed to rename opengl module (install software OpenGL)";
const char kUninstallFailed[] = "Failed to rename opengl module (uninstall software OpenGL)";

// A module's bytes: not empty, and different for each name so that a test sees which one moved.
QByteArray ModuleBytes(const char* seed, int size = 4096) {
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        bytes.append(seed);
        bytes.append(static_cast<char>(bytes.size() % 251));
    }
    bytes.truncate(size);
    return bytes;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// An application directory holding a copy of the program, and a private LOCALAPPDATA.
class AppDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app_.isValid());
        ASSERT_TRUE(localAppData_.isValid());
        // Readable by the unprivileged user some tests run the program as.
        ::chmod(QFile::encodeName(app_.path()).constData(), 0755);
        ::chmod(QFile::encodeName(localAppData_.path()).constData(), 0777);
        // A copy or hard link, never a symbolic link: the program finds its directory through its
        // own executable.
        const QByteArray source = QFile::encodeName(QStringLiteral(QUAVERLINTOCK_EXECUTABLE));
        const QByteArray target = QFile::encodeName(Path("Quaverlintock"));
        if (::link(source.constData(), target.constData()) != 0) {
            ASSERT_TRUE(
                QFile::copy(QString::fromLocal8Bit(source), QString::fromLocal8Bit(target)));
        }
    }

    QString Path(const QString& name) const { return app_.path() + QLatin1Char('/') + name; }
    QString Path(const char* name) const { return Path(QString::fromUtf8(name)); }

    void Put(const char* name, const QByteArray& bytes) {
        ASSERT_TRUE(WriteFile(Path(name), bytes));
    }

    // The bytes under `name`, or a null array when nothing is there.
    QByteArray Contents(const char* name) const {
        QFile file(Path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool Exists(const char* name) const { return QFileInfo::exists(Path(name)); }

    // The names in the application directory besides the program itself.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const QString& name :
             QDir(app_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (name != QLatin1String("Quaverlintock")) {
                names.insert(name.toStdString());
            }
        }
        return names;
    }

    RunResult Run(std::vector<std::string> arguments, RunOptions options = {}) {
        options.arguments = std::move(arguments);
        options.environment.emplace("LOCALAPPDATA", localAppData_.path().toStdString());
        RunResult result = RunProgram(Path("Quaverlintock").toStdString(), options);
        // With a log directory every record is in the run's INFO file; without one, glog prints
        // them all to standard error.
        const auto localAppData = options.environment.find("LOCALAPPDATA");
        result.records = localAppData->second ? LogFile(result.pid, "INFO") : result.output;
        EXPECT_EQ(result.signal, 0) << result.output << result.records;
        EXPECT_TRUE(kExitCodes.count(result.exitCode)) << result.exitCode << "\n"
                                                       << result.output << result.records;
        return result;
    }

    QString LogDirectory() const {
        return localAppData_.path() + QStringLiteral("/Zorvik/Logs/Quaverlintock");
    }

    // The contents of the run's log file of that severity, or nothing when there is none.
    std::string LogFile(int pid, const char* severity) const {
        const QString suffix = QStringLiteral(".%1").arg(pid);
        const QString part = QStringLiteral(".%1.").arg(QLatin1String(severity));
        for (const QString& name : QDir(LogDirectory()).entryList(QDir::Files)) {
            if (name.endsWith(suffix) && name.contains(part)) {
                QFile file(LogDirectory() + QLatin1Char('/') + name);
                return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString()
                                                      : std::string();
            }
        }
        return std::string();
    }

    QTemporaryDir app_;
    QTemporaryDir localAppData_;
};

// The records the run wrote, in the form glog gives them: "...file:line] text".
bool HasRecord(const RunResult& result, const char* text) {
    return result.records.find(std::string("] ") + text + "\n") != std::string::npos;
}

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
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--frobnicate"}, {"switch"}, {"-switch"}, {"--help"}, {"--version"}, {"-reverse"}}) {
        SCOPED_TRACE(arguments.front());
        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(HasRecord(result, kParsingStarted)) << result.output << result.records;
        EXPECT_TRUE(HasRecord(result, kParsed));
        EXPECT_FALSE(HasRecord(result, kChanged));
        EXPECT_EQ(result.output.find("] E"), std::string::npos);
        EXPECT_EQ(Entries(), std::set<std::string>{kActive});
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

TEST_F(AppDirectory, SwitchTogglesBackAndForth) {
    Put(kParked, ModuleBytes("m"));
    for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(Run({"--switch"}).exitCode, 0);
        EXPECT_EQ(Entries(), std::set<std::string>{round % 2 == 0 ? kActive : kParked});
    }
    EXPECT_EQ(Contents(kParked), ModuleBytes("m"));
}

TEST_F(AppDirectory, InstalledModuleKeepsTheAccessOfTheParkedOne) {
    Put(kParked, ModuleBytes("m"));
    QFile::setPermissions(Path(kParked), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ReadOther);
    ASSERT_EQ(Run({"--switch"}).exitCode, 0);
    EXPECT_TRUE(QFileInfo(Path(kActive)).permissions() & QFileDevice::ReadOther);
}

TEST_F(AppDirectory, BadDllIsRemovedFirstAndSilently) {
    // A bad module that is not there: no record, and the switch still runs.
    Put(kParked, ModuleBytes("p"));
    RunResult result = Run({"--bad_dll", Path("missing.dll").toStdString(), "--switch"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_EQ(result.output.find("] E"), std::string::npos) << result.output << result.records;

    // Removing the active module first turns "both" into "parked", which then installs.
    Put(kParked, ModuleBytes("fresh"));
    result = Run({"--bad_dll=" + Path(kActive).toStdString(), "--switch"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_EQ(Contents(kActive), ModuleBytes("fresh"));

    // Without `switch`, the removal alone, and status 0.
    Put("broken.dll", "x");
    EXPECT_EQ(Run({"--bad_dll", Path("broken.dll").toStdString()}).exitCode, 0);
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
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

        std::vector<std::string> arguments{"--downloaded_module", download_.toStdString()};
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
    EXPECT_EQ(Run({"--downloaded_module", Path("nowhere.dll").toStdString()}).exitCode, 4);
}

// /dev/shm is a separate tmpfs on Linux: a rename from there cannot work, so the module is copied.
class DownloadFromAnotherFileSystem : public AppDirectory {
  protected:
    void SetUp() override {
        AppDirectory::SetUp();
        struct stat shm {
        }, app{};
        if (::stat("/dev/shm", &shm) != 0 ||
            ::stat(QFile::encodeName(app_.path()).constData(), &app) != 0 ||
            shm.st_dev == app.st_dev) {
            GTEST_SKIP() << "no second file system to download from";
        }
        download_ = QStringLiteral("/dev/shm/quaverlintock-test-%1.dll").arg(::getpid());
        ASSERT_TRUE(WriteFile(download_, ModuleBytes("far", 3 << 20)));
    }
    void TearDown() override { QFile::remove(download_); }
    QString download_;
};

TEST_F(DownloadFromAnotherFileSystem, IsCopiedCompletelyAndTheDownloadRemoved) {
    const RunResult result = Run({"--downloaded_module", download_.toStdString(), "--switch"});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_EQ(Contents(kActive), ModuleBytes("far", 3 << 20));
    EXPECT_FALSE(QFileInfo::exists(download_));
}

TEST_F(DownloadFromAnotherFileSystem, NeverReplacesAParkedModule) {
    Put(kParked, ModuleBytes("old"));
    EXPECT_EQ(Run({"--downloaded_module", download_.toStdString()}).exitCode, 4);
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("old"));
    EXPECT_TRUE(QFileInfo::exists(download_));
}

TEST_F(DownloadFromAnotherFileSystem, AFailedOrKilledCopyLeavesTheDownloadAndNoParkedModule) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed mid-write" : "short write");
        RunOptions options;
        options.fileSizeLimit = 1 << 20;
        options.fileSizeSignalKills = killed;
        options.arguments = {"--downloaded_module", download_.toStdString()};
        options.environment.emplace("LOCALAPPDATA", std::nullopt);
        const RunResult result = RunProgram(Path("Quaverlintock").toStdString(), options);
        if (killed) {
            EXPECT_EQ(result.signal, SIGXFSZ) << result.output << result.records;
        } else {
            EXPECT_EQ(result.exitCode, 4) << result.output << result.records;
            EXPECT_TRUE(Entries().empty());
        }
        EXPECT_FALSE(Exists(kParked));
        QFile download(download_);
        ASSERT_TRUE(download.open(QIODevice::ReadOnly));
        EXPECT_EQ(download.readAll(), ModuleBytes("far", 3 << 20));
    }
}

TEST_F(AppDirectory, InstallFailuresLeaveTheDirectoryParked) {
    // An empty parked module: nothing is written, which counts as failure.
    Put(kParked, QByteArray());
    RunResult result = Run({"--switch"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});

    // A write that stops part-way (file-size limit): the short count is a failure, and neither the
    // module nor a partial copy stays behind.
    Put(kParked, ModuleBytes("big", 2 << 20));
    RunOptions limited;
    limited.fileSizeLimit = 1 << 20;
    result = Run({"--switch"}, limited);
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("big", 2 << 20));
}

TEST_F(AppDirectory, AnInstallKilledMidCopyNeverShowsAHalfModule) {
    Put(kParked, ModuleBytes("big", 2 << 20));
    RunOptions options;
    options.arguments = {"--switch"};
    options.fileSizeLimit = 1 << 20;
    options.fileSizeSignalKills = true;
    const RunResult result = RunProgram(Path("Quaverlintock").toStdString(), options);
    EXPECT_EQ(result.signal, SIGXFSZ) << result.output << result.records;
    EXPECT_FALSE(Exists(kActive));
    EXPECT_EQ(Contents(kParked), ModuleBytes("big", 2 << 20));
    // The next run installs normally; the killed run's temporary file does not get in its way.
    EXPECT_EQ(Run({"--switch"}).exitCode, 0);
    EXPECT_EQ(Contents(kActive), ModuleBytes("big", 2 << 20));
    EXPECT_FALSE(Exists(kParked));
}

// Permission tests: as root the program runs as nobody, so that the permissions bite.
class Unprivileged : public AppDirectory {
  protected:
    RunResult RunUnprivileged(std::vector<std::string> arguments) {
        RunOptions options;
        options.unprivileged = true;
        return Run(std::move(arguments), options);
    }
    void TearDown() override { ::chmod(QFile::encodeName(app_.path()).constData(), 0755); }
};

TEST_F(Unprivileged, ReadOnlyApplicationDirectory) {
    Put(kParked, ModuleBytes("p"));
    ::chmod(QFile::encodeName(app_.path()).constData(), 0555);
    RunResult result = RunUnprivileged({"--switch"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});

    ::chmod(QFile::encodeName(app_.path()).constData(), 0755);
    QFile::rename(Path(kParked), Path(kActive));
    ::chmod(QFile::encodeName(app_.path()).constData(), 0555);
    result = RunUnprivileged({"--switch"});
    EXPECT_EQ(result.exitCode, 8);
    EXPECT_TRUE(HasRecord(result, kUninstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
}

TEST_F(Unprivileged, ParkedModuleThatCannotBeRemoved) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root to give the parked module another owner";
    }
    // A sticky directory: nobody may add files, but not remove root's parked module.
    Put(kParked, ModuleBytes("p"));
    ::chmod(QFile::encodeName(app_.path()).constData(), 01777);
    const RunResult result = RunUnprivileged({"--switch"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("p"));
}

// Several launches at once on one directory: whatever the interleaving, exactly one name holds
// the complete module afterwards and nothing else is left.
TEST_F(AppDirectory, ConcurrentSwitchesNeverLoseTheModule) {
    const QByteArray module = ModuleBytes("shared", 1 << 20);
    Put(kParked, module);
    for (int round = 0; round < 8; ++round) {
        std::vector<std::thread> launches;
        std::vector<RunResult> results(6);
        for (std::size_t i = 0; i < results.size(); ++i) {
            launches.emplace_back([this, &results, i] {
                RunOptions options;
                options.arguments = {"--switch"};
                results[i] = RunProgram(Path("Quaverlintock").toStdString(), options);
            });
        }
        for (std::thread& launch : launches) {
            launch.join();
        }
        for (const RunResult& result : results) {
            EXPECT_EQ(result.signal, 0);
            EXPECT_TRUE(kExitCodes.count(result.exitCode)) << result.output << result.records;
        }
        const std::set<std::string> entries = Entries();
        ASSERT_EQ(entries.size(), 1u) << round;
        EXPECT_EQ(Contents(entries.begin()->c_str()), module);
    }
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

TEST_F(AppDirectory, HostileArgumentsNeverCrash) {
    Put(kParked, ModuleBytes("p"));
    const std::string longWord(100000, 'x');
    std::vector<std::string> many;
    for (int i = 0; i < 5000; ++i) {
        many.push_back(i % 3 == 0 ? "--bad_dll" : "--nonsense" + std::to_string(i));
    }
    const std::vector<std::vector<std::string>> commandLines = {
        {"--bad_dll", "\xff\xfe\x80", "--\xc3", "\xed\xa0\x80"},
        {"--downloaded_module", "\xc0\xaf\xff" + longWord},
        {"--" + longWord, longWord, "--downloaded_module=" + longWord},
        many,
        {"", "", "--"},
    };
    for (const std::vector<std::string>& arguments : commandLines) {
        const RunResult result = Run(arguments);
        EXPECT_NE(result.exitCode, 1);
    }
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
}

// ---- Logs ---------------------------------------------------------------------------------

// The log directory's entries, each checked against the name glog gives a file of this run.
std::set<std::string> CheckedLogNames(const QString& directory, const std::string& user, int pid) {
    const std::regex name("Quaverlintock\\." + user +
                          "\\.(INFO|WARNING|ERROR|FATAL)\\.[0-9]{8}-[0-9]{6}\\." +
                          std::to_string(pid));
    std::set<std::string> severities;
    for (const QFileInfo& entry : QDir(directory).entryInfoList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        EXPECT_TRUE(entry.isFile() && !entry.isSymLink()) << entry.fileName().toStdString();
        std::smatch match;
        const std::string fileName = entry.fileName().toStdString();
        if (std::regex_match(fileName, match, name)) {
            severities.insert(match[1]);
        } else {
            ADD_FAILURE() << "unexpected entry " << fileName;
        }
    }
    return severities;
}

// A record line as glog writes it into a file: severity letter, date, time, thread, source file
// and line, then the text.
bool HasRecordLine(const std::string& log, char severity, const char* file, const char* text) {
    const std::regex line(std::string("(^|\n)") + severity +
                          "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ " + file +
                          ":[0-9]+\\] " + std::regex_replace(text, std::regex("[.?()]"), "\\$&") +
                          "\n");
    return std::regex_search(log, line);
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

TEST_F(AppDirectory, WithoutUserNameTheAccountNameIsUsed) {
    Put(kParked, ModuleBytes("p"));
    ::chmod(QFile::encodeName(app_.path()).constData(), 0777);
    for (const bool unprivileged : {false, true}) {
        RunOptions options;
        options.environment = {{"USERNAME", std::nullopt}};
        options.unprivileged = unprivileged;
        const RunResult result = Run({"--switch"}, options);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        const uid_t uid = unprivileged && RunningAsRoot() ? kNobodyId : ::geteuid();
        const struct passwd* account = ::getpwuid(uid);
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(CheckedLogNames(LogDirectory(), account->pw_name, result.pid),
                  std::set<std::string>{"INFO"});
        QDir(localAppData_.path() + "/Zorvik").removeRecursively();
    }
}

TEST_F(AppDirectory, WithoutLocalAppDataNothingIsLeftAnywhere) {
    Put(kParked, ModuleBytes("p"));
    QTemporaryDir home;
    RunOptions options;
    options.environment = {{"LOCALAPPDATA", std::nullopt},
                           {"HOME", home.path().toStdString()},
                           {"XDG_RUNTIME_DIR", home.path().toStdString()}};
    options.workingDirectory = home.path().toStdString();
    ::chmod(QFile::encodeName(home.path()).constData(), 0700);
    const RunResult refused = Run({}, options);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(HasRecord(refused, kNoArguments));  // on standard error
    const RunResult switched = Run({"--switch"}, options);
    EXPECT_EQ(switched.exitCode, 0);
    EXPECT_TRUE(QDir(home.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QDir(localAppData_.path()).isEmpty());
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
}

TEST_F(AppDirectory, ALogDirectoryThatCannotBeUsedChangesNoExitCode) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // gives the LOCALAPPDATA value
        bool unprivileged;
    } cases[] = {
        {"LOCALAPPDATA names a file",
         [&] {
             WriteFile(localAppData_.path() + "/file", "x");
             return (localAppData_.path() + "/file").toStdString();
         },
         false},
        {"the log directory is blocked by a file",
         [&] {
             QDir().mkpath(localAppData_.path() + "/Zorvik/Logs");
             WriteFile(LogDirectory(), "x");
             return localAppData_.path().toStdString();
         },
         false},
        {"LOCALAPPDATA is not writable",
         [&] {
             QDir().mkpath(localAppData_.path() + "/locked");
             ::chmod(QFile::encodeName(localAppData_.path() + "/locked").constData(), 0555);
             return (localAppData_.path() + "/locked").toStdString();
         },
         true},
        {"LOCALAPPDATA is empty", [] { return std::string(); }, false},
        {"LOCALAPPDATA is long and malformed",
         [] { return "/nonexistent/" + std::string(5000, 'l') + "\xff\xc3"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(localAppData_.path()).removeRecursively();
        QDir().mkpath(localAppData_.path());
        ::chmod(QFile::encodeName(localAppData_.path()).constData(), 0777);
        QFile::remove(Path(kActive));
        Put(kParked, ModuleBytes("p"));
        RunOptions options;
        options.environment = {{"LOCALAPPDATA", c.prepare()},
                               {"USERNAME", std::string(3000, 'u') + "\xfe/x"}};
        options.unprivileged = c.unprivileged;
        options.workingDirectory = app_.path().toStdString();
        ::chmod(QFile::encodeName(app_.path()).constData(), c.unprivileged ? 0777 : 0755);
        RunResult result = RunProgram(Path("Quaverlintock").toStdString(), [&] {
            options.arguments = {"--switch"};
            return options;
        }());
        EXPECT_EQ(result.signal, 0) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(Entries(), std::set<std::string>{kActive});
        result = RunProgram(Path("Quaverlintock").toStdString(), [&] {
            options.arguments = {};
            return options;
        }());
        EXPECT_EQ(result.exitCode, 1) << result.output;
    }
}

// The sweep at start-up, with the program's clock moved forward by faketime.
TEST_F(AppDirectory, StartUpDeletesOnlyThisProgramsOldLogs) {
    const char* library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!QFileInfo::exists(QString::fromLatin1(library))) {
        GTEST_SKIP() << "faketime is not installed";
    }
    QDir().mkpath(LogDirectory());
    const QString old = LogDirectory() + "/Quaverlintock.someone.INFO.20261201-101010.42";
    const QString other = LogDirectory() + "/Other.someone.INFO.20261201-101010.42";
    const QString kept = LogDirectory() + "/Quaverlintock.someone.ERROR.20261201-101010.43";
    ASSERT_TRUE(WriteFile(old, "old") && WriteFile(other, "other") && WriteFile(kept, "kept"));

    RunOptions options;
    options.environment = {{"USERNAME", "someone"}};
    // Nine days on: everything is young enough.
    options.environment["LD_PRELOAD"] = library;
    options.environment["FAKETIME"] = "+9d";
    // The sanitizer runtime must come first unless told otherwise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    const RunResult young = Run({"--switch"}, options);
    EXPECT_EQ(young.exitCode, 6);
    EXPECT_TRUE(QFileInfo::exists(old) && QFileInfo::exists(other) && QFileInfo::exists(kept));

    // Eleven days on, with the ERROR file made read-only by its owner.
    QFile::setPermissions(kept, QFile::ReadOwner);
    options.environment["FAKETIME"] = "+11d";
    const RunResult aged = Run({"--switch"}, options);
    EXPECT_EQ(aged.exitCode, 6);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(other));
    EXPECT_TRUE(QFileInfo::exists(kept));
    // The run's own files are made after the sweep and survive it.
    EXPECT_TRUE(HasRecordLine(LogFile(aged.pid, "ERROR"), 'E', "ModuleSwitch.cpp", kMissing));
}

// In-process: the main routine itself, with counts an exec cannot produce.
TEST(MainRoutine, CountOfZeroParsesAnEmptyListAndSucceeds) {
    ::unsetenv("LOCALAPPDATA");
    char* argv[] = {nullptr};
    EXPECT_EQ(QuaverlintockMain(0, argv), 0);
}

TEST(MainRoutine, ProductNameStaysInTheEnvironment) {
    ::unsetenv("GLOG_PRODUCT_NAME");
    ::unsetenv("LOCALAPPDATA");
    char program[] = "Quaverlintock";
    char* argv[] = {program, nullptr};
    EXPECT_EQ(QuaverlintockMain(1, argv), 1);
    const char* value = std::getenv("GLOG_PRODUCT_NAME");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "Quaverlintock");
}

}  // namespace
