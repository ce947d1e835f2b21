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

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "AppDirectory.h"
#include "TestSystem.h"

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

INSTANTIATE_TEST_SUITE_P(Table, AppDirectoryOnFileSystem, ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
