// The fixture of the end-to-end tests: an application directory holding a copy of the built
// program, a private LOCALAPPDATA, and the program's records read back from its log files.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <set>
#include <string>
#include <vector>

#include "ProgramRun.h"

inline const std::set<int> kExitCodes = {0, 1, 4, 5, 6, 7, 8};

inline constexpr char kParked[] = "opengl32software.dll";
inline constexpr char kActive[] = "opengl32.dll";

inline constexpr char kNoArguments[] = "No arguments - do nothing";
inline constexpr char kParsingStarted[] = "Arguments parsing started";
inline constexpr char kParsed[] = "Arguments parsed successfully";
inline constexpr char kChanged[] = "Successfully changed OpenGL implementation";
inline constexpr char kNotMoved[] = "Couldn't move downloaded module to the application directory";
inline constexpr char kBoth[] =
    "Something strange happened here. Two copies of the same module in the application directory?";
inline constexpr char kMissing[] =
    "Software OpenGL module was not found in the installation directory. Nothing to do.";
inline constexpr char kInstallFailed[] = "Failed to rename opengl module (install software OpenGL)";
inline constexpr char kUninstallFailed[] =
    "Failed to rename opengl module (uninstall software OpenGL)";

// A module's bytes: not empty, and different for each seed so that a test sees which one moved.
QByteArray ModuleBytes(const char* seed, int size = 4096);

// A module large enough that copying it takes a while, made quickly: a counter in every 8 bytes.
QByteArray LargeModule(int megabytes);

bool WriteFile(const QString& path, const QByteArray& bytes);

// A path as the system writes it (backslashes on Windows), in UTF-8, for a command line or an
// environment variable.
std::string Native(const QString& path);

// The severity each record of the program is written with: INFO for progress and a switch, ERROR
// for every refusal and failure.
char SeverityOfRecord(const char* text);

// The run wrote the record `text`, whole, with its severity.
bool HasRecord(const RunResult& result, const char* text);

// The texts of the records of one severity ('I', 'E', ...) in `log`, in order: each line that glog
// begins with that letter and the date ("E20261224 10:11:12.123456  42 file.cpp:7] text").
std::vector<std::string> RecordTexts(const std::string& log, char severity);

// A record line as glog writes it into a file: severity letter, date, time, thread, source file
// and line, then the text.
bool HasRecordLine(const std::string& log, char severity, const char* file, const char* text);

// A new directory of the test's own, named from `pathTemplate` (its trailing "XXXXXX" made six
// random letters or digits), removed with all it holds when the object goes. Unlike QTemporaryDir
// it asks nothing of the file system but the directory: QTemporaryDir sets the new directory's
// access too, and gives up where the file system keeps none (FAT through FUSE refuses chmod).
class TestDirectory {
  public:
    explicit TestDirectory(const QString& pathTemplate);
    ~TestDirectory();
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;
    bool isValid() const { return !path_.isEmpty(); }
    QString path() const { return path_; }

  private:
    QString path_;
};

class AppDirectory : public ::testing::Test {
  protected:
    AppDirectory();
    // The application directory made from `pathTemplate`, as TestDirectory takes it: somewhere of
    // the test's choosing, on a file system of its own.
    explicit AppDirectory(const QString& pathTemplate);

    void SetUp() override { SetUpWith(ShippedProgram()); }
    // Sets up the application directory with a copy of `program` under the program's own name.
    void SetUpWith(const std::string& program);
    static std::string ShippedProgram();
    static std::string SeamedProgram();

    // The file name of the program in the application directory.
    static QString ProgramName();
    std::string ProgramPath() const;

    QString Path(const QString& name) const;
    QString Path(const char* name) const { return Path(QString::fromUtf8(name)); }

    void Put(const char* name, const QByteArray& bytes) {
        ASSERT_TRUE(WriteFile(Path(name), bytes));
    }
    // The bytes under `name`, or a null array when nothing is there.
    QByteArray Contents(const char* name) const;
    bool Exists(const char* name) const;
    // The names in the application directory besides the program itself.
    std::set<std::string> Entries() const;
    // The names of what a run may leave for the next one to clear in the application directory:
    // temporary files ("*.part"), and the lock file where a run took that way and was ended before
    // it could remove it.
    std::set<std::string> Temporaries() const;
    // Removes everything in the application directory but the program, read-only files too.
    void Clear();
    // A path for a file of this test's own on another file system than the application directory
    // (on Windows another drive), named after the test's directory and ending in `suffix`; empty
    // where there is none, with the reason in `why`.
    QString PathOnAnotherFileSystem(const char* suffix, std::string* why = nullptr) const;
    // The options of a run of the program with `arguments` and LOCALAPPDATA pointing at the
    // private directory, for tests that start it with RunProgram themselves.
    RunOptions WithPrivateLogs(std::vector<std::string> arguments) const;

    // Runs the program in the application directory with LOCALAPPDATA pointing at the private
    // directory unless `options` says otherwise, and fills in the records: from the run's INFO
    // log file, or from its output where it has no log directory.
    RunResult Run(std::vector<std::string> arguments, RunOptions options = {});

    QString LogDirectory() const;
    // The contents of the run's log file of that severity, or nothing when there is none.
    std::string LogFile(int pid, const char* severity) const {
        return LogFileIn(LogDirectory(), pid, severity);
    }
    static std::string LogFileIn(const QString& directory, int pid, const char* severity);
    // Checks each entry of `directory` against the name glog gives a file of the run `pid` for
    // `user`, and returns the severities found.
    static std::set<std::string> CheckedLogNames(const QString& directory, const std::string& user,
                                                 int pid);

    TestDirectory app_;
    TestDirectory localAppData_;
};

// The same with the seamed program in the application directory: a test can stop it at a point of
// its move, fail any of its system calls or end it there (SeamedProgram.cpp).
class SeamedAppDirectory : public AppDirectory {
  protected:
    void SetUp() override { SetUpWith(SeamedProgram()); }
};

// A download that lies on another file system (on Windows another drive) than the application
// directory: a rename cannot move it there, so the module is copied.
class DownloadFromAnotherFileSystem : public AppDirectory {
  protected:
    void SetUp() override;
    void TearDown() override;
    QString download_;
};
