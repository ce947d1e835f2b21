/*
 * Builds a throwaway application directory around a copy of the program, runs that copy and turns
 * what it logged into text that tests can compare. The constructors make two directories, one for
 * the program and one for its logs; SetUpWith has to fill the first before Run can start anything.
 * Run picks the log by process id, and the record helpers then take it apart with regular
 * expressions shaped like glog's line prefix. Both directories go with the fixture, but a file
 * placed on another file system has to be removed by the test that made it.
 */
#include "AppDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "TestSystem.h"
#include "platform/Platform.h"

// Repeats the seed, each time followed by the length so far modulo 251, so that the repeats
// differ: "far" is followed by 3, then by 7, then by 11. That byte also ends the loop for an empty
// seed. The last round may overshoot, hence the cut to size.
QByteArray ModuleBytes(const char* seed, int size) {
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        bytes.append(seed);
        bytes.append(static_cast<char>(bytes.size() % 251));
    }
    bytes.truncate(size);
    return bytes;
}

QByteArray LargeModule(int megabytes) {
    // The product is computed in int, so `megabytes` must stay below 2048.
    QByteArray bytes(megabytes * (1 << 20), '\0');
    for (int i = 0; i + 8 <= bytes.size(); i += 8) {
        // The multiplier is odd, so different offsets give different words and a block copied to
        // the wrong place shows. The first word, at offset 0, is zero.
        const std::uint64_t word = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
        std::memcpy(bytes.data() + i, &word, sizeof word);
    }
    return bytes;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    // Written, then cut to size where it was longer, rather than opened with the truncation that
    // WriteOnly implies: under Wine that truncation is a one-byte write and an ftruncate, after
    // which FAT through fusefat refuses (EPERM) every write of more than a few hundred bytes on
    // the handle.
    QFile file(path);
    // Writing 4 bytes over a file of 10 leaves its size at 10, and the resize then drops the old
    // tail. A failed open, a short write or a failed resize gives false.
    return file.open(QIODevice::ReadWrite) && file.write(bytes) == bytes.size() &&
           (file.size() == bytes.size() || file.resize(bytes.size()));
}

std::string Native(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

// Whatever is not listed here counts as an error, so a new INFO text has to be added or HasRecord
// will search for it among the errors.
char SeverityOfRecord(const char* text) {
    for (const char* info : {kParsingStarted, kParsed, kChanged}) {
        if (std::strcmp(text, info) == 0) {
            return 'I';
        }
    }
    return 'E';
}

bool HasRecord(const RunResult& result, const char* text) {
    const std::vector<std::string> texts = RecordTexts(result.records, SeverityOfRecord(text));
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::vector<std::string> RecordTexts(const std::string& log, char severity) {
    // The match takes the line break before a record but not the one after it, which the next
    // record needs for its own match. The text stops before a carriage return, so Windows line
    // ends do not get into it.
    const std::regex line(std::string(R"((^|\n))") + severity +
                          R"([0-9]{8} [0-9:.]+ +[0-9]+ [^\]\n]+\] ([^\r\n]*))");
    std::vector<std::string> texts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        texts.push_back((*it)[2]);
    }
    return texts;
}

bool HasRecordLine(const std::string& log, char severity, const char* file, const char* text) {
    // The characters of `text` that the class lists are escaped, so "(install)" is searched for as
    // "\(install\)"; `file` goes into the pattern as it stands. The line break at the end is
    // required, so a line cut off midway does not count.
    const std::regex line(std::string("(^|\n)") + severity +
                          "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ " + file +
                          ":[0-9]+\\] " + std::regex_replace(text, std::regex("[.?()]"), "\\$&") +
                          "\r?\n");
    return std::regex_search(log, line);
}

TestDirectory::TestDirectory(const QString& pathTemplate) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // "/tmp/run-XXXXXX" gives the stem "/tmp/run-", and so does plain "/tmp/run".
    const QString stem = pathTemplate.endsWith(QLatin1String("XXXXXX"))
                             ? pathTemplate.left(pathTemplate.size() - 6)
                             : pathTemplate + QLatin1Char('-');
    // A failed mkdir is retried under another name whatever the cause. After 100 failures the path
    // stays empty, which isValid reports.
    for (int attempt = 0; attempt < 100 && path_.isEmpty(); ++attempt) {
        QString name = stem;
        for (int i = 0; i < 6; ++i) {
            name += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(36)]);
        }
        // mkdir refuses a name that is taken: the directory is this object's alone.
        if (QDir().mkdir(name)) {
            path_ = name;
        }
    }
}

TestDirectory::~TestDirectory() {
    // QDir takes an empty path for the working directory, so without this test a directory that
    // was never made would cost the current one its contents.
    if (!path_.isEmpty()) {
        // Read-only entries would stop the removal on Windows.
        std::error_code ignored;
        const std::filesystem::path root = std::filesystem::u8path(Native(path_));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        }
        QDir(path_).removeRecursively();
    }
}

AppDirectory::AppDirectory() : AppDirectory(QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX")) {}

// Only the application directory follows the template; the logs stay in the system's temporary
// directory. Failures are left to SetUpWith, because gtest's ASSERT macros cannot be used in a
// constructor.
AppDirectory::AppDirectory(const QString& pathTemplate)
    : app_(pathTemplate), localAppData_(QDir::tempPath() + QStringLiteral("/qt_temp-XXXXXX")) {}

std::string AppDirectory::ShippedProgram() { return QUAVERLINTOCK_EXECUTABLE; }

std::string AppDirectory::SeamedProgram() { return QUAVERLINTOCK_SEAMED_EXECUTABLE; }

void AppDirectory::SetUpWith(const std::string& program) {
    ASSERT_TRUE(app_.isValid());
    ASSERT_TRUE(localAppData_.isValid());
    // Readable by the unprivileged user some POSIX tests run the program as.
    const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                          QFileDevice::ExeOther;
    QFile::setPermissions(app_.path(), everyone);
    // A run under another user has to create its log directory in here, so group and others may
    // write.
    QFile::setPermissions(localAppData_.path(),
                          everyone | QFileDevice::WriteGroup | QFileDevice::WriteOther);
    // A copy, as an application ships it, never a link: the program finds its directory through
    // its own executable. Its bytes, then its access where the file system keeps one: FAT has none
    // to set, and refuses to be asked (which std::filesystem::copy_file takes for a failure).
    QFile built(QString::fromStdString(program));
    ASSERT_TRUE(built.open(QIODevice::ReadOnly)) << program;
    const QString copy = Path(ProgramName());
    ASSERT_TRUE(WriteFile(copy, built.readAll())) << ProgramPath();
    // On POSIX a file newly written by QFile is not executable, so the copy could not be started
    // without this.
    QFile::setPermissions(copy, built.permissions());
}

// The shipped program's name, even when the seamed one was copied, so that Entries and Clear
// recognise the program either way.
QString AppDirectory::ProgramName() {
    return QFileInfo(QString::fromUtf8(QUAVERLINTOCK_EXECUTABLE)).fileName();
}

std::string AppDirectory::ProgramPath() const { return Native(Path(ProgramName())); }

QString AppDirectory::Path(const QString& name) const {
    return app_.path() + QLatin1Char('/') + name;
}

QByteArray AppDirectory::Contents(const char* name) const {
    QFile file(Path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool AppDirectory::Exists(const char* name) const { return QFileInfo::exists(Path(name)); }

std::set<std::string> AppDirectory::Entries() const {
    std::set<std::string> names;
    for (const QString& name :
         QDir(app_.path())
             .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (name != ProgramName()) {
            names.insert(name.toStdString());
        }
    }
    return names;
}

std::set<std::string> AppDirectory::Temporaries() const {
    static const std::string lockFile = platform::Utf8FromWide(platform::kLockFileName);
    std::set<std::string> names;
    for (const std::string& name : Entries()) {
        // "opengl32.dll.Lf7x2Q.part" counts, a bare ".part" does not. The length test comes first
        // because size() - 5 would wrap around for a shorter name.
        if ((name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) ||
            name == lockFile) {
            names.insert(name);
        }
    }
    return names;
}

void AppDirectory::Clear() {
    for (const std::string& name : Entries()) {
        const std::filesystem::path entry =
            std::filesystem::u8path(Native(Path(QString::fromStdString(name))));
        std::error_code ignored;
        // Windows refuses to remove a read-only file.
        std::filesystem::permissions(entry, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove(entry, ignored);
    }
}

// Only forms the path and creates nothing: with the suffix ".dll", a directory "qt_temp-a1b2c3"
// gives "quaverlintock-test-qt_temp-a1b2c3.dll".
QString AppDirectory::PathOnAnotherFileSystem(const char* suffix, std::string* why) const {
    const auto far =
        DirectoryOnAnotherFileSystem(std::filesystem::u8path(Native(app_.path())), why);
    if (!far) {
        return QString();
    }
    // Named after the application directory, which is this test's own.
    return QString::fromStdString(far->u8string()) + QStringLiteral("/quaverlintock-test-") +
           QDir(app_.path()).dirName() + QString::fromUtf8(suffix);
}

RunOptions AppDirectory::WithPrivateLogs(std::vector<std::string> arguments) const {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.environment = {{"LOCALAPPDATA", Native(localAppData_.path())}};
    return options;
}

RunResult AppDirectory::Run(std::vector<std::string> arguments, RunOptions options) {
    options.arguments = std::move(arguments);
    // emplace keeps an entry the caller already set, even one without a value, and guarantees that
    // the find below succeeds.
    options.environment.emplace("LOCALAPPDATA", Native(localAppData_.path()));
    RunResult result = RunProgram(ProgramPath(), options);
    const auto localAppData = options.environment.find("LOCALAPPDATA");
    // glog writes a record to the file of its own severity and to those of the lower ones, so the
    // INFO file holds the errors too.
    result.records = localAppData->second ? LogFile(result.pid, "INFO") : result.output;
    EXPECT_EQ(result.signal, 0) << result.output << result.records;
    // A run that a test kills on purpose would fail these checks, so such a test calls RunProgram
    // itself.
    EXPECT_TRUE(kExitCodes.count(result.exitCode)) << result.exitCode << "\n"
                                                   << result.output << result.records;
    return result;
}

QString AppDirectory::LogDirectory() const {
    return localAppData_.path() + QStringLiteral("/Zorvik/Logs/Quaverlintock");
}

std::string AppDirectory::LogFileIn(const QString& directory, int pid, const char* severity) {
    // The leading dot keeps process 42 from matching a file that ends in ".142".
    const QString suffix = QStringLiteral(".%1").arg(pid);
    const QString part = QStringLiteral(".%1.").arg(QLatin1String(severity));
    for (const QString& name : QDir(directory).entryList(QDir::Files)) {
        if (name.endsWith(suffix) && name.contains(part)) {
            QFile file(directory + QLatin1Char('/') + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
        }
    }
    return std::string();
}

std::set<std::string> AppDirectory::CheckedLogNames(const QString& directory,
                                                    const std::string& user, int pid) {
    const std::regex name("Quaverlintock\\." + user +
                          "\\.(INFO|WARNING|ERROR|FATAL)\\.[0-9]{8}-[0-9]{6}\\." +
                          std::to_string(pid));
    std::set<std::string> severities;
    for (const QFileInfo& entry : QDir(directory).entryInfoList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // Links fail the check too, including those glog usually makes to its newest log. These
        // checks do not stop the loop, so one call reports every stray entry.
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

void DownloadFromAnotherFileSystem::SetUp() {
    AppDirectory::SetUp();
    std::string why;
    // Set before the file is written, so that TearDown also removes a partly written download.
    download_ = PathOnAnotherFileSystem(".dll", &why);
    if (download_.isEmpty()) {
        GTEST_SKIP() << "no second file system to download from: " << why;
    }
    ASSERT_TRUE(WriteFile(download_, ModuleBytes("far", 3 << 20)));
}

void DownloadFromAnotherFileSystem::TearDown() {
    // gtest calls TearDown after a skipped SetUp as well, and then there is no path to remove.
    if (!download_.isEmpty()) {
        QFile::remove(download_);
    }
}
