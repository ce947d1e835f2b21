// The platform layer's promises, checked the same way against every backend.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "TempDirectory.h"
#include "TestSystem.h"

namespace {

namespace fs = std::filesystem;
using platform::CopyResult;
using platform::MakeDirectoryResult;
using platform::MoveResult;

const wchar_t kSep = platform::PathSeparator();

std::string ReadAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(Text, Utf8ToWideReplacesWhatIsMalformed) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"plain", L"plain"},
        {"J\xc3\xb6rg \xc5\x81\xc3\xb3"
         "d\xc5\xba",
         L"J\u00f6rg \u0141\u00f3d\u017a"},
        {"\xe6\x97\xa5\xf0\x9f\x98\x80", L"\u65e5\U0001F600"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"\xff", L"\ufffd"},
        {"a\xc3", L"a\ufffd"},
        {"\xc3(", L"\ufffd("},
        {"x\xfe\xffy", L"x\ufffd\ufffdy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(platform::WideFromUtf8(c.utf8), c.wide);
        if (c.wide.find(L'\ufffd') == std::wstring::npos) {
            EXPECT_EQ(platform::Utf8FromWide(c.wide), c.utf8);  // and back, unchanged
        }
    }
}

TEST(Text, WideToUtf8ReplacesAnUnpairedSurrogate) {
    const std::wstring lone = std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b";
    EXPECT_EQ(platform::Utf8FromWide(lone),
              "a\xef\xbf\xbd"
              "b");
    if (sizeof(wchar_t) == 4) {  // only UTF-32 can hold a value beyond the last character
        const std::wstring beyond(1, static_cast<wchar_t>(0x110000));
        EXPECT_EQ(platform::Utf8FromWide(beyond), "\xef\xbf\xbd");
    }
}

TEST(Paths, ModuleBaseNameDropsDirectoryAndExtension) {
    const std::wstring dir = std::wstring(L"some") + kSep + L"dir.d" + kSep;
    struct Case {
        std::wstring path, base;
    } cases[] = {
        {dir + L"my.tool.exe", L"my.tool"},
        {dir + L"Quaverlintock.exe", L"Quaverlintock"},
        {dir + L"Quaverlintock", L"Quaverlintock"},
        {L"tool.exe", L"tool"},
        {dir + L"tool.", L"tool"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ModuleBaseNameOf(c.path), c.base) << platform::Utf8FromWide(c.path);
    }
}

TEST(Paths, ExecutablePathNamesThisTest) {
    const std::wstring path = platform::ExecutablePath();
    EXPECT_EQ(platform::ModuleBaseNameOf(path), L"PlatformTest");
    EXPECT_TRUE(fs::exists(fs::u8path(platform::Utf8FromWide(path))));
}

TEST(Directories, MakeDirectoryTreeFreshThereAndBlocked) {
    TempDirectory root;
    const std::wstring nested = root.Wide() + L"a" + kSep + L"b" + kSep + L"c" + kSep;
    EXPECT_FALSE(platform::IsDirectory(nested));
    EXPECT_EQ(platform::MakeDirectoryTree(nested), MakeDirectoryResult::Created);
    EXPECT_TRUE(platform::IsDirectory(nested));
    EXPECT_EQ(platform::MakeDirectoryTree(nested), MakeDirectoryResult::AlreadyExists);

    // A file standing at the path counts as there; one standing where a parent should be fails.
    root.Write("file");
    EXPECT_EQ(platform::MakeDirectoryTree(root.Wide() + L"file" + kSep),
              MakeDirectoryResult::AlreadyExists);
    EXPECT_FALSE(platform::IsDirectory(root.Wide() + L"file" + kSep));
    EXPECT_EQ(platform::MakeDirectoryTree(root.Wide() + L"file" + kSep + L"below" + kSep),
              MakeDirectoryResult::Failed);
}

TEST(Directories, ListsOnlyEntriesWithThePrefixInTheDirectoryItself) {
    TempDirectory dir;
    for (const char* name : {"tool.a", "tool.b", "tools.c", "other.tool.d", "TOOL.e"}) {
        dir.Write(name);
    }
    fs::create_directory(dir.path() / "tool.sub");
    dir.Write("tool.sub/tool.inner");
    std::set<std::wstring> names;
    const std::uint64_t before = platform::CurrentFileTime();
    platform::ForEachEntryWithPrefix(dir.Wide(), L"tool.",
                                     [&](const platform::DirectoryEntry& entry) {
                                         names.insert(entry.name);
                                         // Made a moment ago, on the clock's own scale.
                                         EXPECT_LE(entry.creationTime, before + 10000000);
                                         EXPECT_GE(entry.creationTime + 600 * 10000000ULL, before);
                                         return platform::EntryAction::Keep;
                                     });
    EXPECT_EQ(names, (std::set<std::wstring>{L"tool.a", L"tool.b", L"tool.sub"}));

    int visited = 0;
    platform::ForEachEntryWithPrefix(dir.Wide() + L"missing" + kSep, L"",
                                     [&](const platform::DirectoryEntry&) {
                                         ++visited;
                                         return platform::EntryAction::Delete;
                                     });
    EXPECT_EQ(visited, 0);
}

TEST(Directories, TheListingDeletesOnRequestButRefusesDirectoriesAndReadOnlyFiles) {
    TempDirectory dir;
    for (const char* name : {"tool.plain", "tool.second", "tool.kept"}) {
        dir.Write(name);
    }
    const fs::path readOnly = dir.Write("tool.readonly");
    fs::permissions(readOnly,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    fs::create_directory(dir.path() / "tool.sub");

    std::set<std::wstring> seen;
    platform::ForEachEntryWithPrefix(
        dir.Wide(), L"tool.", [&](const platform::DirectoryEntry& entry) {
            seen.insert(entry.name);
            return entry.name == L"tool.kept" ? platform::EntryAction::Keep
                                              : platform::EntryAction::Delete;
        });
    // Deleting along the way neither ends the listing nor skips an entry.
    EXPECT_EQ(seen, (std::set<std::wstring>{L"tool.plain", L"tool.second", L"tool.kept",
                                            L"tool.readonly", L"tool.sub"}));
    EXPECT_FALSE(dir.Has("tool.plain"));
    EXPECT_FALSE(dir.Has("tool.second"));
    EXPECT_TRUE(dir.Has("tool.kept"));
    EXPECT_TRUE(dir.Has("tool.readonly"));
    EXPECT_TRUE(dir.Has("tool.sub"));
}

TEST(Files, MoveNeverReplaces) {
    TempDirectory dir;
    dir.Write("from", "module");
    dir.Write("taken", "other");
    EXPECT_EQ(platform::MoveFileNoReplace(dir.Wide() + L"from", dir.Wide() + L"taken"),
              MoveResult::TargetExists);
    EXPECT_EQ(ReadAll(dir.path() / "from"), "module");
    EXPECT_EQ(ReadAll(dir.path() / "taken"), "other");

    EXPECT_EQ(platform::MoveFileNoReplace(dir.Wide() + L"from", dir.Wide() + L"to"),
              MoveResult::Moved);
    EXPECT_FALSE(dir.Has("from"));
    EXPECT_EQ(ReadAll(dir.path() / "to"), "module");

    EXPECT_EQ(platform::MoveFileNoReplace(dir.Wide() + L"absent", dir.Wide() + L"new"),
              MoveResult::Failed);
    EXPECT_FALSE(dir.Has("new"));
}

class MoveByCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        // Larger than one buffer, and not a multiple of it.
        for (int i = 0; module_.size() < (3u << 20) + 7; ++i) {
            module_ += std::to_string(i);
        }
        dir_.Write("module", module_);
    }
    CopyResult Move(const std::wstring& from, const char* temporary = "module.tmp",
                    const char* to = "copy") {
        return platform::MoveByCopy(from, dir_.Wide() + platform::WideFromUtf8(temporary),
                                    dir_.Wide() + platform::WideFromUtf8(to));
    }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            names.insert(entry.path().filename().u8string());
        }
        return names;
    }
    TempDirectory dir_;
    std::string module_;
};

TEST_F(MoveByCopy, WritesEveryByteUnderTheNewNameAndRemovesTheSource) {
    EXPECT_EQ(Move(dir_.Wide() + L"module"), CopyResult::Moved);
    EXPECT_EQ(Names(), std::set<std::string>{"copy"});
    EXPECT_EQ(ReadAll(dir_.path() / "copy"), module_);
    // Nothing holds the new file any more: it can be renamed and removed at once, on Windows too.
    EXPECT_EQ(platform::MoveFileNoReplace(dir_.Wide() + L"copy", dir_.Wide() + L"renamed"),
              MoveResult::Moved);
    EXPECT_TRUE(fs::remove(dir_.path() / "renamed"));
}

TEST_F(MoveByCopy, RefusalsLeaveEverythingAsItWas) {
    dir_.Write("copy", "already there");
    EXPECT_EQ(Move(dir_.Wide() + L"module"), CopyResult::Failed);
    EXPECT_EQ(ReadAll(dir_.path() / "copy"), "already there");
    fs::remove(dir_.path() / "copy");

    // A name that is taken for the temporary is neither opened nor changed.
    dir_.Write("module.tmp", "someone else's");
    EXPECT_EQ(Move(dir_.Wide() + L"module"), CopyResult::TemporaryTaken);
    EXPECT_EQ(ReadAll(dir_.path() / "module.tmp"), "someone else's");
    fs::remove(dir_.path() / "module.tmp");

    dir_.Write("empty", "");
    fs::create_directory(dir_.path() / "directory");
    for (const char* source : {"empty", "directory", "absent"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(Move(dir_.Wide() + platform::WideFromUtf8(source)), CopyResult::Failed);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"module", "empty", "directory"}));
    EXPECT_EQ(ReadAll(dir_.path() / "module"), module_);
}

TEST_F(MoveByCopy, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    // A pipe of its own for each look: on Windows an opening connects to the pipe and uses up the
    // one instance it offers.
    const NamedPipe looked(dir_.path() / "looked");
    const NamedPipe moved(dir_.path() / "moved");
    ASSERT_TRUE(looked.valid() && moved.valid());
    EXPECT_EQ(platform::ExamineFile(TempDirectory::WideOf(looked.path())),
              platform::FileKind::Other);
    EXPECT_EQ(Move(TempDirectory::WideOf(moved.path())), CopyResult::Failed);
    EXPECT_FALSE(dir_.Has("copy"));
    EXPECT_FALSE(dir_.Has("module.tmp"));
}

TEST_F(MoveByCopy, ASymbolicLinkCountsAsTheFileItNames) {
    std::error_code error;
    fs::create_symlink(dir_.path() / "module", dir_.path() / "link", error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    EXPECT_EQ(platform::ExamineFile(dir_.Wide() + L"link"), platform::FileKind::SymbolicLink);
    EXPECT_EQ(Move(dir_.Wide() + L"link"), CopyResult::Moved);
    // The bytes were copied and the link went; the file it named is not the caller's to lose.
    EXPECT_EQ(Names(), (std::set<std::string>{"module", "copy"}));
    EXPECT_EQ(ReadAll(dir_.path() / "copy"), module_);
}

TEST(Files, ExamineTellsRegularFilesApartAndWhichIsWhich) {
    TempDirectory dir;
    dir.Write("one");
    dir.Write("two");
    fs::create_directory(dir.path() / "directory");
    platform::FileIdentity one, again, two;
    EXPECT_EQ(platform::ExamineFile(dir.Wide() + L"one", &one), platform::FileKind::Regular);
    EXPECT_EQ(platform::ExamineFile(dir.Wide() + L"two", &two), platform::FileKind::Regular);
    EXPECT_FALSE(one == two);
    // A rename keeps the identity.
    ASSERT_EQ(platform::MoveFileNoReplace(dir.Wide() + L"one", dir.Wide() + L"moved"),
              MoveResult::Moved);
    EXPECT_EQ(platform::ExamineFile(dir.Wide() + L"moved", &again), platform::FileKind::Regular);
    EXPECT_TRUE(one == again);
    EXPECT_EQ(platform::ExamineFile(dir.Wide() + L"directory"), platform::FileKind::Other);
    EXPECT_EQ(platform::ExamineFile(dir.Wide() + L"absent"), platform::FileKind::Missing);
}

TEST(Files, OnlyAbandonedTemporariesAreRemoved) {
    TempDirectory dir;
    for (const char* name : {"tool.dll.abandoned.part", "tool.dll.held.part", "tool.dll",
                             "tool.dll.kept", "other.abandoned.part"}) {
        dir.Write(name);
    }
    fs::create_directory(dir.path() / "tool.dll.directory.part");
    const HeldFile held(dir.path() / "tool.dll.held.part");
    ASSERT_TRUE(held.valid());
    std::set<std::wstring> asked;
    platform::RemoveAbandonedTemporaries(dir.Wide(), L"tool", [&](const std::wstring& name) {
        asked.insert(name);
        return name.size() > 5 && name.compare(name.size() - 5, 5, L".part") == 0;
    });
    // Asked only about names with the prefix; removed only the one nobody holds.
    EXPECT_EQ(asked.count(L"other.abandoned.part"), 0u);
    EXPECT_FALSE(dir.Has("tool.dll.abandoned.part"));
    for (const char* name : {"tool.dll.held.part", "tool.dll", "tool.dll.kept",
                             "other.abandoned.part", "tool.dll.directory.part"}) {
        EXPECT_TRUE(dir.Has(name)) << name;
    }
}

TEST(Environment, KeepsItsOwnCopyOfTheText) {
    {
        std::wstring text = L"QUAVERLINTOCK_TEST_VARIABLE=first value \u00e9";
        ASSERT_TRUE(platform::PutEnvironment(text));
        text.assign(text.size(), L'#');  // the caller's text is overwritten, then released
    }
    EXPECT_EQ(platform::GetEnvironment(L"QUAVERLINTOCK_TEST_VARIABLE"),
              std::wstring(L"first value \u00e9"));
    ASSERT_TRUE(platform::PutEnvironment(L"QUAVERLINTOCK_TEST_VARIABLE=second"));
    EXPECT_EQ(platform::GetEnvironment(L"QUAVERLINTOCK_TEST_VARIABLE"), std::wstring(L"second"));
    EXPECT_EQ(platform::GetEnvironment(L"QUAVERLINTOCK_NEVER_SET"), std::nullopt);
}

TEST(Time, TheClockIsOnTheFileTimeScale) {
    // 2020-01-01 and 2100-01-01, 00:00 UTC, counted in 100 ns since 1601.
    const std::uint64_t year2020 = 132223104000000000ULL;
    const std::uint64_t year2100 = 157469184000000000ULL;
    const std::uint64_t now = platform::CurrentFileTime();
    EXPECT_GT(now, year2020);
    EXPECT_LT(now, year2100);

    struct Case {
        std::uint64_t first, second;
        int result;
    } cases[] = {{1, 2, -1},          {2, 2, 0},          {3, 2, 1},
                 {0, UINT64_MAX, -1}, {UINT64_MAX, 0, 1}, {0x100000000ULL, 0xffffffffULL, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(platform::CompareFileTimes(c.first, c.second), c.result)
            << c.first << " " << c.second;
    }
}

}  // namespace
