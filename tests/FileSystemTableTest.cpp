// The application directory on each file system users keep applications on: USB sticks and SD
// cards (FAT, exFAT), NTFS volumes, network and sync folders (FUSE), and Linux's own. The build
// mounts them (tools/filesystems.sh, run by the test FileSystems.Up as root); on each, the program
// installs, uninstalls, and takes a download from the same file system and from another one. The
// same table runs on every backend: the Linux program, and Quaverlintock.exe under Wine, which
// finds the mounts on drive Z:.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AppDirectory.h"
#include "TestSystem.h"
#include "platform/Platform.h"

namespace {

// As tools/filesystems.sh names them.
const char* const kFileSystems[] = {"ext4",    "ext2",    "xfs",   "btrfs", "tmpfs",
                                    "overlay", "ntfs-3g", "exfat", "fat",   "bindfs"};

// Where the build has mounted `fileSystem`, or empty with the reason in `why`.
QString MountPoint(const char* fileSystem, std::string* why) {
    const auto mounted = MountedForTheTests(QUAVERLINTOCK_FILESYSTEMS, fileSystem, why);
    return mounted ? QDir::fromNativeSeparators(QString::fromStdString(mounted->u8string()))
                   : QString();
}

// A template for a temporary directory on the mount; where it is not mounted, anywhere, for the
// test to skip from.
QString TemplateOn(const char* fileSystem, const char* what) {
    std::string unused;
    const QString mount = MountPoint(fileSystem, &unused);
    return (mount.isEmpty() ? QDir::tempPath() : mount) + QStringLiteral("/quaverlintock-") +
           QLatin1String(what) + QStringLiteral("-XXXXXX");
}

bool InCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

class AppDirectoryOnFileSystem : public AppDirectory,
                                 public ::testing::WithParamInterface<const char*> {
  protected:
    AppDirectoryOnFileSystem()
        : AppDirectory(TemplateOn(GetParam(), "app")), downloads_(TemplateOn(GetParam(), "dl")) {}

    void SetUp() override {
        std::string why;
        const QString mount = MountPoint(GetParam(), &why);
        if (mount.isEmpty()) {
            // CI runs as root where all of them can be mounted: a row that could not be is a fault
            // of the machine or of the build, not a row to leave out.
            if (InCI()) {
                FAIL() << GetParam() << " could not be mounted: " << why;
            }
            GTEST_SKIP() << GetParam() << " could not be mounted: " << why;
        }
        AppDirectory::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(downloads_.isValid());
        ASSERT_TRUE(app_.path().startsWith(mount + QLatin1Char('/'))) << app_.path().toStdString();
        far_ = PathOnAnotherFileSystem(".dll", &why);
        if (far_.isEmpty()) {
            if (InCI()) {
                FAIL() << "no other file system to download from: " << why;
            }
            GTEST_SKIP() << "no other file system to download from: " << why;
        }
    }
    void TearDown() override {
        if (!far_.isEmpty()) {
            QFile::remove(far_);
        }
    }

    TestDirectory downloads_;  // another directory on the same mount
    QString far_;              // a download's path on another file system
};

TEST_P(AppDirectoryOnFileSystem, SwitchesAndTakesDownloadsFromItAndFromAnother) {
    enum class Download { None, SameFileSystem, AnotherFileSystem };
    struct Case {
        const char* what;
        const char* before;  // the module's name in the directory, or nothing for a download
        Download download;
        const char* after;  // the module's only name afterwards
    };
    const Case cases[] = {
        {"install", kParked, Download::None, kActive},
        {"uninstall", kActive, Download::None, kParked},
        {"a download from the same file system", nullptr, Download::SameFileSystem, kParked},
        {"a download from another file system", nullptr, Download::AnotherFileSystem, kParked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        const QByteArray module = ModuleBytes((std::string(GetParam()) + c.what).c_str(), 1 << 20);
        std::vector<std::string> arguments{"--switch"};
        QString download;
        if (c.before != nullptr) {
            Put(c.before, module);
        } else {
            download = c.download == Download::SameFileSystem
                           ? downloads_.path() + QStringLiteral("/download.dll")
                           : far_;
            ASSERT_TRUE(WriteFile(download, module));
            arguments = {"--downloaded_module", Native(download)};
        }

        const RunResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.records;
        EXPECT_EQ(Entries(), std::set<std::string>{c.after});
        EXPECT_TRUE(Contents(c.after) == module);
        if (download.isEmpty()) {
            EXPECT_TRUE(HasRecord(result, kChanged)) << result.records;
        } else {
            EXPECT_FALSE(QFileInfo::exists(download));
            QFile::remove(download);
        }
    }
}

// Where a file system keeps no creation (birth) times, the start-up sweep goes by each log file's
// last status change instead: never earlier than the file's creation, so that a file is at worst
// kept longer. Its last write, which can be set to any time, plays no part. The FUSE file systems
// keep none here; Windows' keep them, so this is the POSIX backend's way alone.
class LogsOnFileSystem : public AppDirectoryOnFileSystem {};

TEST_P(LogsOnFileSystem, WithoutCreationTimesTheSweepGoesByTheLastStatusChange) {
    if (platform::PathSeparator() != L'/') {
        GTEST_SKIP()
            << "Windows keeps creation times on its file systems; Wine reports the "
               "last-write time as one (LogSweep.WineReportsTheLastWriteTimeAsTheCreationTime)";
    }
    const TestDirectory localAppData(TemplateOn(GetParam(), "logs"));
    ASSERT_TRUE(localAppData.isValid());
    const QString directory = localAppData.path() + QStringLiteral("/Zorvik/Logs/Quaverlintock");
    ASSERT_TRUE(QDir().mkpath(directory));
    const QString log =
        directory + QStringLiteral("/Quaverlintock.someone.INFO.20261201-101010.42");
    ASSERT_TRUE(WriteFile(log, "old"));
    const std::filesystem::path file = std::filesystem::u8path(Native(log));
    ASSERT_FALSE(KeepsCreationTimes(file)) << GetParam() << " keeps creation times after all";
    // Last written a month ago, its status changed just now.
    std::error_code error;
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(30 * 24), error);
    ASSERT_FALSE(error) << error.message();
    using std::chrono::hours;
    for (const auto& [age, kept] :
         {std::pair{hours(10 * 24 - 1), true}, {hours(10 * 24 + 1), false}}) {
        SCOPED_TRACE(age.count());
        RunOptions options;
        options.environment = {{"LOCALAPPDATA", Native(localAppData.path())},
                               {"USERNAME", "someone"}};
        std::string why;
        if (!AgeFilesForRun({file}, age, options, &why)) {
            GTEST_SKIP() << why;
        }
        const RunResult result = Run({"--switch"}, options);
        EXPECT_EQ(result.exitCode, 6) << result.output;
        EXPECT_EQ(QFileInfo::exists(log), kept);
    }
}

const auto kNameOfFileSystem = [](const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
};

INSTANTIATE_TEST_SUITE_P(Table, AppDirectoryOnFileSystem, ::testing::ValuesIn(kFileSystems),
                         kNameOfFileSystem);
INSTANTIATE_TEST_SUITE_P(NoCreationTimes, LogsOnFileSystem,
                         ::testing::Values("ntfs-3g", "exfat", "fat", "bindfs"), kNameOfFileSystem);

}  // namespace
