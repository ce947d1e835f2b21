// End-to-end tests that only POSIX can set up: resource limits that stop a write part-way or kill
// the program mid-copy, other owners and permissions, and the main routine called in-process with
// counts an exec cannot produce.
#include "app/Quaverlintock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AppDirectory.h"
#include "ProgramRun.h"
#include "TestSystem.h"
#include "switcher/MoveFileByCopy.h"

namespace {

TEST_F(AppDirectory, InstalledModuleKeepsTheAccessOfTheParkedOne) {
    Put(kParked, ModuleBytes("m"));
    // Read access for others is set by hand because it is the bit checked after the install: a
    // copy created with narrower access and never adjusted would lack it.
    QFile::setPermissions(Path(kParked), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ReadOther);
    ASSERT_EQ(Run({"--switch"}).exitCode, 0);
    EXPECT_TRUE(QFileInfo(Path(kActive)).permissions() & QFileDevice::ReadOther);
}

TEST_F(DownloadFromAnotherFileSystem, AFailedOrKilledCopyLeavesTheDownloadAndNoParkedModule) {
    // The same limit is met in two ways. With the signal ignored, a write past 1 MiB fails and the
    // program can react; with its default action, SIGXFSZ ends the process on the spot. The
    // download is 3 MiB, so neither run can finish its copy.
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed mid-write" : "short write");
        RunOptions options;
        options.fileSizeLimit = 1 << 20;
        options.fileSizeSignalKills = killed;
        options.arguments = {"--downloaded_module", download_.toStdString()};
        options.environment.emplace("LOCALAPPDATA", std::nullopt);
        const RunResult result = RunProgram(ProgramPath(), options);
        if (killed) {
            // A process ended by a signal has no exit code: RunProgram then fills in signal and
            // leaves exitCode at -1.
            EXPECT_EQ(result.signal, SIGXFSZ) << result.output << result.records;
        } else {
            EXPECT_EQ(result.exitCode, 4) << result.output << result.records;
            // Only a run that survives the failed write can clear up, so an empty directory is
            // asked of it alone. A killed run may leave a temporary; for both, the check below
            // demands that nothing stands under the parked name.
            EXPECT_TRUE(Entries().empty());
        }
        EXPECT_FALSE(Exists(kParked));
        // The download is read back whole, so a source removed or truncated before its copy was
        // complete would show.
        QFile download(download_);
        ASSERT_TRUE(download.open(QIODevice::ReadOnly));
        EXPECT_EQ(download.readAll(), ModuleBytes("far", 3 << 20));
    }
}

TEST_F(AppDirectory, AWriteThatStopsPartWayLeavesTheDirectoryParked) {
    // A file-size limit: the short count is a failure, and neither the module nor a partial copy
    // stays behind.
    Put(kParked, ModuleBytes("big", 2 << 20));
    RunOptions limited;
    // The 2 MiB module crosses the 1 MiB limit half-way. As fileSizeSignalKills stays false,
    // SIGXFSZ is ignored and the program sees a short count or an error instead of dying.
    limited.fileSizeLimit = 1 << 20;
    const RunResult result = Run({"--switch"}, limited);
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
    const RunResult result = RunProgram(ProgramPath(), options);
    EXPECT_EQ(result.signal, SIGXFSZ) << result.output << result.records;
    // The whole listing is not compared here, since a process killed by the default action gets no
    // chance to delete its temporary. What counts is that the active name never appeared and the
    // parked bytes are intact.
    EXPECT_FALSE(Exists(kActive));
    EXPECT_EQ(Contents(kParked), ModuleBytes("big", 2 << 20));
    // The next run installs normally; the killed run's temporary file does not get in its way.
    EXPECT_EQ(Run({"--switch"}).exitCode, 0);
    EXPECT_EQ(Contents(kActive), ModuleBytes("big", 2 << 20));
    EXPECT_FALSE(Exists(kParked));
}

// Told to end at any point of its install, a run leaves the directory as before or switched:
// never a temporary, never both names, never half a module.
TEST_F(SeamedAppDirectory, ARunAskedToEndMidInstallLeavesNoTemporary) {
    const QByteArray module = ModuleBytes("m", 1 << 20);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // Three signals at three points make nine runs, each from a freshly parked module.
        for (const char* point : {kStopTemporaryCreated, kStopCopyFlushed, kStopFinalName}) {
            SCOPED_TRACE(std::to_string(signal) + " at " + point);
            // A round stopped at the final name leaves the module active, and --switch would then
            // uninstall it. Removing it and parking a new one makes each round an install.
            QFile::remove(Path(kActive));
            Put(kParked, module);
            RunOptions options = WithPrivateLogs({"--switch"});
            StopPoint stop(point, options);
            // The lambda runs on the watcher thread and holds references to this round's locals.
            // That is sound because RunProgram joins the thread before it returns, while stop and
            // signal are still alive.
            options.whileRunning = [&](int pid) {
                // Should the point not be reached, no signal is sent, and the check of
                // result.signal below fails the round.
                if (stop.AwaitReached(pid)) {
                    ::kill(pid, signal);  // delivered as the run goes on
                    stop.Resume(pid);
                }
            };
            const RunResult result = RunProgram(ProgramPath(), options);
            // The run must die of the signal itself, so that its caller sees the true cause: a
            // handler that cleared up and then called exit would leave result.signal at 0.
            EXPECT_EQ(result.signal, signal) << result.output;
            // Once the module has its final name the install stands and the parked copy must go;
            // at the two earlier points the install is given up and the parked module stays.
            // Comparing with a set of one name rules out temporaries and both names at once.
            const char* left = std::string(point) == kStopFinalName ? kActive : kParked;
            EXPECT_EQ(Entries(), std::set<std::string>{left});
            // Compared inside EXPECT_TRUE so that a mismatch does not print two megabyte-long byte
            // arrays.
            EXPECT_TRUE(Contents(left) == module);
        }
    }
}

// Another program that puts something at the active name while an install copies the module:
// a file, or a symbolic link that names nothing. Either takes the name, and nothing is put in its
// place: both names are taken (5), the module stays parked, and what was put there stays as it is.
TEST_F(SeamedAppDirectory, WhatAnotherProgramPutsAtTheActiveNameMidInstallTakesIt) {
    const QByteArray module = ModuleBytes("m", 1 << 16);
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to nothing" : "a file");
        Clear();
        Put(kParked, module);
        RunOptions options = WithPrivateLogs({"--switch"});
        StopPoint stop(kStopCopyFlushed, options);
        options.whileRunning = [&](int pid) {
            ASSERT_TRUE(stop.AwaitReached(pid));
            if (link) {
                ASSERT_EQ(::symlink("moved-away.dll", Native(Path(kActive)).c_str()), 0);
            } else {
                Put(kActive, ModuleBytes("other"));
            }
            stop.Resume(pid);
        };
        const RunResult result = RunProgram(ProgramPath(), options);
        EXPECT_EQ(result.exitCode, 5) << result.output;
        EXPECT_EQ(Entries(), (std::set<std::string>{kParked, kActive}));
        EXPECT_TRUE(Contents(kParked) == module);
        struct stat status {};
        ASSERT_EQ(::lstat(Native(Path(kActive)).c_str(), &status), 0);
        EXPECT_EQ(S_ISLNK(status.st_mode), link);
    }
}

// While it is written, the temporary is the run's alone: no other user may read half a module.
TEST_F(SeamedAppDirectory, ATemporaryIsPrivateWhileItIsWritten) {
    Put(kParked, ModuleBytes("m"));
    RunOptions options = WithPrivateLogs({"--switch"});
    StopPoint stop(kStopTemporaryCreated, options);
    mode_t mode = 0;
    options.whileRunning = [&](int pid) {
        ASSERT_TRUE(stop.AwaitReached(pid));
        const std::set<std::string> temporaries = Temporaries();
        ASSERT_EQ(temporaries.size(), 1u);
        struct stat status {};
        ASSERT_EQ(::stat(Native(Path(temporaries.begin()->c_str())).c_str(), &status), 0);
        mode = status.st_mode & 07777;
        stop.Resume(pid);
    };
    EXPECT_EQ(RunProgram(ProgramPath(), options).exitCode, 0);
    EXPECT_EQ(mode, 0600u);
}

// A run started with SIGHUP ignored (under nohup) is not ended by a hang-up, so it must not clear
// up as one that is: the hang-up changes nothing, and the install goes through.
TEST_F(SeamedAppDirectory, AHangUpThatTheRunIgnoresChangesNothing) {
    const QByteArray module = ModuleBytes("m", 1 << 20);
    // These are the two points at which a run that does end on the signal gives its install up, so
    // clearing up by mistake would show here as a missing active module.
    for (const char* point : {kStopTemporaryCreated, kStopCopyFlushed}) {
        SCOPED_TRACE(point);
        QFile::remove(Path(kActive));
        Put(kParked, module);
        RunOptions options = WithPrivateLogs({"--switch"});
        options.hangUpIgnored = true;
        StopPoint stop(point, options);
        options.whileRunning = [&](int pid) {
            if (stop.AwaitReached(pid)) {
                ::kill(pid, SIGHUP);
                stop.Resume(pid);
            }
        };
        const RunResult result = RunProgram(ProgramPath(), options);
        // No signal and exit code 0 together show that the run went on to its own end.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(Entries(), std::set<std::string>{kActive});
        EXPECT_TRUE(Contents(kActive) == module);
    }
}

// The shipped program, its calls failed from outside by strace rather than through the seam: each
// flush and each rename of an install and of an uninstall, failed in turn, ends with the failure's
// code and the directory as it was.
TEST_F(AppDirectory, TheShippedProgramFailedFromOutsideTellsTheTruth) {
    const std::string strace = QUAVERLINTOCK_STRACE;
    if (strace.empty()) {
        GTEST_SKIP() << "strace was not found when the tests were configured";
    }
    // The starting name decides the direction and so the failure code: from the parked name the
    // run installs and fails with 7, from the active name it uninstalls and fails with 8.
    struct Case {
        const char* before;
        const char* call;
        int exitCode;
    } cases[] = {
        {kParked, "fsync", 7},
        {kParked, "renameat2", 7},
        {kActive, "fsync", 8},
        {kActive, "renameat2", 8},
    };
    const QByteArray module = ModuleBytes("outside", 100000);
    const QString log = localAppData_.path() + QStringLiteral("/strace.log");
    for (const Case& c : cases) {
        int injected = 0;
        // The loop needs no count of calls in advance. If a run makes two fsync calls, rounds 1
        // and 2 each fail one of them; in round 3 nothing is left to inject, the run succeeds and
        // the loop ends with injected at 2.
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.before) + ", " + c.call + " " + std::to_string(nth));
            Clear();
            Put(c.before, module);
            RunOptions options;
            // With -o the trace goes to a file outside the application directory, so it mixes
            // neither with the program's output nor with the entries compared below. strace ends
            // with the traced program's exit code, which is therefore what result.exitCode holds.
            options.arguments = {
                "-qq",
                "-o",
                log.toStdString(),
                "-e",
                std::string("trace=") + c.call,
                "-e",
                std::string("inject=") + c.call + ":error=EIO:when=" + std::to_string(nth),
                ProgramPath(),
                "--switch"};
            // This assignment replaces the whole map, so ASAN_OPTIONS has to be added after it.
            options.environment = {{"LOCALAPPDATA", std::nullopt}};
            // LeakSanitizer cannot work in a traced process; the sanitizer build leaves it out.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Options already set are kept, and the addition comes last so that it overrides an
            // earlier detect_leaks.
            options.environment["ASAN_OPTIONS"] =
                std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
            const RunResult result = RunProgram(strace, options);
            QFile traced(log);
            ASSERT_TRUE(traced.open(QIODevice::ReadOnly)) << result.output;
            if (!traced.readAll().contains("(INJECTED)")) {
                EXPECT_EQ(result.exitCode, 0) << result.output;  // no such call: a plain run
                break;
            }
            ++injected;
            EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
            EXPECT_EQ(Entries(), std::set<std::string>{c.before});
            EXPECT_TRUE(Contents(c.before) == module);
        }
        // Without this check, a program that no longer made the call would pass: round 1 would be
        // a plain success and nothing would have been tested.
        EXPECT_GT(injected, 0) << c.call;
    }
}

TEST_F(AppDirectory, AParkedModuleThatIsASymbolicLinkInstallsItsBytesAndTheLinkGoes) {
    QTemporaryDir elsewhere;
    const QString file = elsewhere.path() + QStringLiteral("/module.dll");
    ASSERT_TRUE(WriteFile(file, ModuleBytes("linked")));
    // The link's target lies outside the application directory, so merely renaming the link would
    // leave a link under the active name, which the checks below refuse.
    ASSERT_EQ(::symlink(QFile::encodeName(file).constData(),
                        QFile::encodeName(Path(kParked)).constData()),
              0);
    const RunResult result = Run({"--switch"});
    EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    EXPECT_FALSE(QFileInfo(Path(kActive)).isSymLink());
    EXPECT_EQ(Contents(kActive), ModuleBytes("linked"));
    // Only the link may go: the file it pointed to belongs to someone else and must keep its place
    // and bytes.
    QFile original(file);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(original.readAll(), ModuleBytes("linked"));
}

TEST_F(AppDirectory, ASocketIsNoDownload) {
    QTemporaryDir downloads;
    const std::string path = downloads.path().toStdString() + "/socket.dll";
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Strictly less, because the terminator is copied too and needs the last byte of sun_path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Binding alone creates the socket's entry in the file system; nobody needs to listen for the
    // path to exist.
    ASSERT_EQ(::bind(server, reinterpret_cast<const struct sockaddr*>(&address), sizeof address),
              0);
    const RunResult result = Run({"--downloaded_module", path});
    ::close(server);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_TRUE(HasRecord(result, kNotMoved)) << result.output << result.records;
    EXPECT_TRUE(Entries().empty());
}

// Permission tests: as root the program runs as nobody, so that the permissions bite.
class Unprivileged : public AppDirectory {
  protected:
    void SetUp() override {
        AppDirectory::SetUp();
        // When the test is not root, RunProgram ignores the request for another user and the
        // program runs as the test's own account, which the permissions bind already.
        if (RunningAsRoot() && !UnprivilegedAccount()) {
            GTEST_SKIP() << "run as root, this runs the program as \"nobody\", and the system "
                            "has no such account";
        }
    }
    RunResult RunUnprivileged(std::vector<std::string> arguments) {
        RunOptions options;
        options.unprivileged = true;
        return Run(std::move(arguments), options);
    }
    // Gives write permission back, since an ordinary user cannot delete files from a directory
    // with mode 0555.
    void TearDown() override { ::chmod(QFile::encodeName(app_.path()).constData(), 0755); }
};

TEST_F(Unprivileged, ReadOnlyApplicationDirectory) {
    // Parked before the directory is locked, as a test that is not root could not add the file
    // afterwards. The rename between the two halves needs the directory unlocked for the same
    // reason.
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
        GTEST_SKIP() << "needs root: it gives the parked module an owner other than the run's";
    }
    // A sticky directory: nobody may add files, but not remove root's parked module.
    Put(kParked, ModuleBytes("p"));
    ::chmod(QFile::encodeName(app_.path()).constData(), 01777);
    const RunResult result = RunUnprivileged({"--switch"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    // The active name can be created but the parked one cannot be deleted, so the install has to
    // be taken back: leaving both names would be neither state.
    EXPECT_EQ(Entries(), std::set<std::string>{kParked});
    EXPECT_EQ(Contents(kParked), ModuleBytes("p"));
}

// A drop directory its user may write to but not list (mode -wx): the download is placed, and
// its removal from there stands as far as that directory's names stand; a flush of a directory the
// run may not open is no flush the module's safety needs.
TEST_F(Unprivileged, ADownloadFromADirectoryItMayWriteButNotListIsPlaced) {
    const TestDirectory drop(QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX"));
    const QString download = drop.path() + QStringLiteral("/download.dll");
    ::chmod(QFile::encodeName(app_.path()).constData(), 0777);
    for (const bool thenSwitch : {false, true}) {
        SCOPED_TRACE(thenSwitch ? "and a switch" : "alone");
        Clear();
        ::chmod(QFile::encodeName(drop.path()).constData(), 0755);
        ASSERT_TRUE(WriteFile(download, ModuleBytes("download")));
        // The run's own download, which it may give a second name.
        if (const std::optional<Account> nobody = UnprivilegedAccount(); RunningAsRoot()) {
            ASSERT_EQ(::chown(QFile::encodeName(download).constData(), nobody->user, nobody->group),
                      0);
        }
        ::chmod(QFile::encodeName(drop.path()).constData(), 0333);
        std::vector<std::string> arguments = {"--downloaded_module", Native(download)};
        if (thenSwitch) {
            arguments.push_back("--switch");
        }
        const RunResult result = RunUnprivileged(arguments);
        ::chmod(QFile::encodeName(drop.path()).constData(), 0755);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
        const char* placed = thenSwitch ? kActive : kParked;
        EXPECT_EQ(Entries(), std::set<std::string>{placed});
        EXPECT_TRUE(Contents(placed) == ModuleBytes("download"));
        EXPECT_FALSE(QFileInfo::exists(download));
    }
}

// A link whose module the run may not look at names a file all the same: it is not a link to
// nothing, which the caller would remove with --bad_dll; the install is not made, and says so.
TEST_F(Unprivileged, ALinkToAModuleTheRunMayNotLookAtIsNoLinkToNothing) {
    if (!RunningAsRoot()) {
        GTEST_SKIP() << "needs root: the link names a module in a directory of another owner";
    }
    const TestDirectory shared(QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX"));
    const QString module = shared.path() + QStringLiteral("/opengl32.dll");
    ASSERT_TRUE(WriteFile(module, ModuleBytes("shared")));
    ::chmod(QFile::encodeName(app_.path()).constData(), 0777);
    Put(kParked, ModuleBytes("parked"));
    ASSERT_EQ(::symlink(QFile::encodeName(module).constData(),
                        QFile::encodeName(Path(kActive)).constData()),
              0);
    ::chmod(QFile::encodeName(shared.path()).constData(), 0700);
    const RunResult result = RunUnprivileged({"--switch"});
    ::chmod(QFile::encodeName(shared.path()).constData(), 0755);
    EXPECT_EQ(result.exitCode, 7) << result.output << result.records;
    EXPECT_TRUE(HasRecord(result, kInstallFailed)) << result.output << result.records;
    EXPECT_EQ(Entries(), (std::set<std::string>{kActive, kParked}));
    EXPECT_TRUE(QFileInfo(Path(kActive)).isSymLink());
    EXPECT_TRUE(Contents(kParked) == ModuleBytes("parked"));
    EXPECT_TRUE(Contents(kActive) == ModuleBytes("shared"));
}

TEST_F(Unprivileged, WithoutUserNameARunUsesItsOwnAccountName) {
    Put(kParked, ModuleBytes("p"));
    ::chmod(QFile::encodeName(app_.path()).constData(), 0777);
    RunOptions options;
    options.environment = {{"USERNAME", std::nullopt}};
    options.unprivileged = true;
    const RunResult result = Run({"--switch"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string account;
    // The expected name follows the account the program really ran as: "nobody" under root,
    // otherwise the test's own effective user.
    if (RunningAsRoot()) {
        account = UnprivilegedAccount()->name;
    } else {
        const struct passwd* self = ::getpwuid(::geteuid());
        ASSERT_NE(self, nullptr);
        account = self->pw_name;
    }
    EXPECT_EQ(CheckedLogNames(LogDirectory(), account, result.pid), std::set<std::string>{"INFO"});
}

TEST_F(AppDirectory, WithoutLocalAppDataNothingIsLeftInTheHomeDirectory) {
    Put(kParked, ModuleBytes("p"));
    QTemporaryDir home;
    RunOptions options;
    // Both variables point to one empty directory, so a file written through either shows in the
    // single check at the end.
    options.environment = {{"LOCALAPPDATA", std::nullopt},
                           {"HOME", home.path().toStdString()},
                           {"XDG_RUNTIME_DIR", home.path().toStdString()}};
    ::chmod(QFile::encodeName(home.path()).constData(), 0700);
    EXPECT_EQ(Run({}, options).exitCode, 1);
    EXPECT_EQ(Run({"--switch"}, options).exitCode, 0);
    // Hidden entries are asked for explicitly, because dot files would otherwise go unnoticed.
    EXPECT_TRUE(QDir(home.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST_F(Unprivileged, ALocalAppDataThatIsNotWritableChangesNoExitCode) {
    // Created while its parent is still writable, then locked, so the variable names a directory
    // that exists but takes no files.
    QDir().mkpath(localAppData_.path() + "/locked");
    ::chmod(QFile::encodeName(localAppData_.path() + "/locked").constData(), 0555);
    ::chmod(QFile::encodeName(app_.path()).constData(), 0777);
    Put(kParked, ModuleBytes("p"));
    RunOptions options;
    options.environment = {{"LOCALAPPDATA", (localAppData_.path() + "/locked").toStdString()}};
    options.unprivileged = true;
    options.workingDirectory = app_.path().toStdString();
    options.arguments = {"--switch"};
    RunResult result = RunProgram(ProgramPath(), options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(Entries(), std::set<std::string>{kActive});
    // The same options serve again without arguments, so the failing path, too, must keep its code
    // of 1 when logs cannot be written.
    options.arguments = {};
    result = RunProgram(ProgramPath(), options);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    ::chmod(QFile::encodeName(app_.path()).constData(), 0755);
}

// In-process: the main routine itself, with counts an exec cannot produce.
TEST(MainRoutine, CountOfZeroParsesAnEmptyListAndSucceeds) {
    ::unsetenv("LOCALAPPDATA");
    char* argv[] = {nullptr};
    // An empty vector gives 0, whereas a vector holding just the program's name gives 1, as the
    // next test shows.
    EXPECT_EQ(QuaverlintockMain(0, argv), 0);
}

TEST(MainRoutine, ProductNameStaysInTheEnvironment) {
    ::unsetenv("GLOG_PRODUCT_NAME");
    ::unsetenv("LOCALAPPDATA");
    char program[] = "Quaverlintock";
    char* argv[] = {program, nullptr};
    EXPECT_EQ(QuaverlintockMain(1, argv), 1);
    // Read after the routine has returned, so a variable taken back on the way out would be missed
    // here.
    const char* value = std::getenv("GLOG_PRODUCT_NAME");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "Quaverlintock");
}

}  // namespace
