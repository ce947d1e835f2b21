// glog brought up in this very process: one set-up per process, as in the program.
#include "logging/InitLogging.h"

#include <gtest/gtest.h>

#include <glog/logging.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TempDirectory.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

// Points LOCALAPPDATA and USERNAME at test values, starts glog through InitLogging and follows one
// WARNING record into the files it leaves. The variables have to be set first, because the
// directory and the file names checked below are built from them.
TEST(InitLogging, GivesGlogItsFilesAndExportsTheDirectory) {
    TempDirectory localAppData;
    ASSERT_TRUE(
        platform::PutEnvironment(L"LOCALAPPDATA=" + TempDirectory::WideOf(localAppData.path())));
    ASSERT_TRUE(platform::PutEnvironment(L"USERNAME=someone"));

    // The product name is cut after its last slash.
    ASSERT_TRUE(InitLogging("Zorvik/Quaverlintock", 0, 10));
    ASSERT_TRUE(google::IsGoogleLoggingInitialized());

    const fs::path directory = localAppData.path() / "Zorvik" / "Logs" / "Quaverlintock";
    ASSERT_TRUE(fs::is_directory(directory));
    EXPECT_EQ(platform::GetEnvironment(L"ZorvikLogPath"),
              TempDirectory::WideOf(directory) + platform::PathSeparator());

    LOG(WARNING) << "probe record";
    // Flushes INFO and the severities above it; without this the record could still sit in glog's
    // buffers when the files are read.
    google::FlushLogFiles(google::GLOG_INFO);

    int files = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        ++files;
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
        const std::string name = entry.path().filename().u8string();
        EXPECT_TRUE(name.rfind("InitLoggingTest.someone.INFO.", 0) == 0 ||
                    name.rfind("InitLoggingTest.someone.WARNING.", 0) == 0)
            << name;
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("] probe record\n"), std::string::npos) << name;
    }
    // glog also writes a record to the files of the lower severities, so one WARNING gives an INFO
    // and a WARNING file.
    EXPECT_EQ(files, 2);
    google::ShutdownGoogleLogging();
}

}  // namespace
