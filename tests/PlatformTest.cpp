// The platform layer's promises, checked the same way against every backend.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "TempDirectory.h"
#include "TestSystem.h"
#include "platform/Backend.h"

namespace {

namespace fs = std::filesystem;
using platform::MakeDirectoryResult;
using platform::Presence;
using platform::SourceFile;
using platform::StepResult;
using platform::TemporaryFile;

using platform::LockedDirectory;

const wchar_t kSep = platform::PathSeparator();

using Lock = std::variant<LockedDirectory, LockedDirectory::Refusal>;

// What a lock came to: "locked", "held" or "failed".
std::string Outcome(const Lock& lock) {
    if (std::holds_alternative<LockedDirectory>(lock)) {
        return "locked";
    }
    return std::get<LockedDirectory::Refusal>(lock) == LockedDirectory::Refusal::Held ? "held"
                                                                                      : "failed";
}

// The test's directory, locked as a run locks the application directory.
LockedDirectory Locked(const std::filesystem::path& directory) {
    Lock locked = LockedDirectory::Lock(TempDirectory::WideOf(directory));
    EXPECT_EQ(Outcome(locked), "locked");
    return std::move(std::get<LockedDirectory>(locked));
}

// A new temporary file, which must come into being.
TemporaryFile NewTemporary(const LockedDirectory& directory, const std::wstring& name) {
    auto made = TemporaryFile::Create(directory, name);
    EXPECT_TRUE(std::holds_alternative<TemporaryFile>(made));
    return std::move(std::get<TemporaryFile>(made));
}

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

TEST(Files, RenameNeverReplaces) {
    TempDirectory dir;
    dir.Write("from", "module");
    dir.Write("taken", "other");
    const LockedDirectory locked = Locked(dir.path());
    EXPECT_EQ(locked.RenameNoReplace(L"from", L"taken"), StepResult::TargetExists);
    EXPECT_EQ(ReadAll(dir.path() / "from"), "module");
    EXPECT_EQ(ReadAll(dir.path() / "taken"), "other");

    EXPECT_EQ(locked.RenameNoReplace(L"from", L"to"), StepResult::Done);
    EXPECT_FALSE(dir.Has("from"));
    EXPECT_EQ(ReadAll(dir.path() / "to"), "module");

    EXPECT_EQ(locked.RenameNoReplace(L"absent", L"new"), StepResult::NotFound);
    EXPECT_FALSE(dir.Has("new"));
}

// Every step works on paths longer than the 260 characters Windows allows unless a program is
// long-path aware and the system set up for it. Wine has no such limit, so there this shows only
// that the backend's full, marked paths ("\\?\C:\...") work.
TEST(Files, EveryStepWorksPastTheOldPathLimit_WineHasNoSuchLimit) {
    TempDirectory dir;
    fs::path deep = dir.path();
    while (deep.u8string().size() < 300) {
        deep /= "a-directory-name-of-some-length";
    }
    // The test's own calls use the form the system takes whole; the platform gets plain paths.
    const fs::path whole = PathPastTheOldLimit(deep);
    std::error_code error;
    fs::create_directories(whole, error);
    ASSERT_FALSE(error) << error.message();
    const std::wstring base = TempDirectory::WideOf(deep) + kSep;
    std::ofstream(whole / "module", std::ios::binary) << "module bytes";
    EXPECT_EQ(platform::Probe(base + L"module"), Presence::Present);
    {
        const LockedDirectory locked = Locked(deep);
        EXPECT_EQ(locked.Probe(L"module"), Presence::Present);
        {
            SourceFile source = SourceFile::Open(locked, L"module");
            ASSERT_EQ(source.kind(), SourceFile::Kind::Regular);
            TemporaryFile copy = NewTemporary(locked, L"copy.part");
            EXPECT_TRUE(copy.CopyFrom(source) && copy.TakeAccessOf(source) && copy.Flush());
            EXPECT_EQ(copy.RenameInPlaceOf(L"module", source), StepResult::Done);
            EXPECT_EQ(copy.RenameTo(L"active"), StepResult::Done);
        }
        EXPECT_TRUE(locked.Flush());
        EXPECT_TRUE(platform::FlushDirectory(TempDirectory::WideOf(deep)));
        EXPECT_EQ(locked.RenameNoReplace(L"active", L"parked"), StepResult::Done);
        EXPECT_EQ(ReadAll(whole / "parked"), "module bytes");
        std::ofstream(whole / "left.part", std::ios::binary) << "x";
        locked.RemoveAbandonedTemporaries(
            [](const std::wstring& name) { return name == L"left.part"; });
        EXPECT_FALSE(fs::exists(whole / "left.part"));
        // A path marked whole already is taken as it is, in either spelling ("\\?\C:\...",
        // "//?/C:/...": what a caller that turns every separator into '/' hands on).
        if (kSep == L'\\') {
            const std::wstring marked = (whole / "parked").wstring();
            std::wstring slashed = marked;
            std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
            EXPECT_EQ(SourceFile::Open(marked).kind(), SourceFile::Kind::Regular);
            EXPECT_EQ(SourceFile::Open(slashed).kind(), SourceFile::Kind::Regular);
        }
        EXPECT_EQ(locked.RemoveFile(base + L"parked"), StepResult::Done);
    }
    for (const char* name : {"module", "copy.part", "active", "parked"}) {
        EXPECT_FALSE(fs::exists(whole / name)) << name;
    }
    fs::remove_all(PathPastTheOldLimit(dir.path()) / "a-directory-name-of-some-length", error);
}

// A rename by link whose removal of the old name fails: the link is taken back, and that is made
// durable as the link was.
TEST(Files, ARenameByLinkWhoseRemovalFailsTakesTheLinkBackDurably) {
    if (kSep != L'/') {
        GTEST_SKIP() << "Windows renames through a handle in one step";
    }
    static bool linked = false;
    static bool failed = false;
    static std::vector<std::string> operations;
    TempDirectory here;
    here.Write("from", "module");
    const LockedDirectory locked = Locked(here.path());
    platform::SetSystemCallHook([](const char* call) {
        const std::string name = call;
        if (name == "renameat2(RENAME_NOREPLACE)") {
            return platform::SystemCallVerdict{EINVAL};  // no rename flags here
        }
        if (linked && !failed && name == "unlinkat") {
            failed = true;  // the old name's removal, once
            return platform::SystemCallVerdict{EIO};
        }
        linked = linked || name == "linkat";
        return platform::SystemCallVerdict{};
    });
    platform::SetOperationHook([](const char* kind, const std::wstring&, const std::wstring&) {
        operations.push_back(kind);
    });
    const StepResult renamed = locked.RenameNoReplace(L"from", L"to");
    platform::SetSystemCallHook(nullptr);
    platform::SetOperationHook(nullptr);
    EXPECT_EQ(renamed, StepResult::Failed);
    EXPECT_EQ(ReadAll(here.path() / "from"), "module");
    EXPECT_FALSE(here.Has("to"));
    EXPECT_EQ(operations, (std::vector<std::string>{"link", "flushdir", "unlink", "flushdir"}));
}

TEST(Files, ProbeTellsPresentFromAbsent) {
    TempDirectory dir;
    dir.Write("file");
    fs::create_directory(dir.path() / "directory");
    struct Case {
        std::wstring path;
        Presence presence;
    } cases[] = {
        {dir.Wide() + L"file", Presence::Present},
        {dir.Wide() + L"directory", Presence::Present},
        {dir.Wide() + L"absent", Presence::Absent},
        {dir.Wide() + L"absent" + kSep + L"below", Presence::Absent},
        {dir.Wide() + L"file" + kSep + L"below", Presence::Absent},
    };
    const LockedDirectory locked = Locked(dir.path());
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Probe(c.path), c.presence) << platform::Utf8FromWide(c.path);
        // The same, asked of the locked directory by the name in it.
        const std::wstring name = c.path.substr(dir.Wide().size());
        EXPECT_EQ(locked.Probe(name), c.presence) << platform::Utf8FromWide(name);
    }
    // A link takes its name whatever it names; one that names nothing is told apart.
    std::error_code error;
    fs::create_symlink(dir.path() / "file", dir.path() / "link", error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    fs::create_symlink(dir.path() / "absent", dir.path() / "dangling", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(platform::Probe(dir.Wide() + L"link"), Presence::Present);
    EXPECT_EQ(platform::Probe(dir.Wide() + L"dangling"), Presence::LinkToNothing);
    EXPECT_EQ(locked.Probe(L"dangling"), Presence::LinkToNothing);
}

TEST(Files, RemoveFileRemovesReadOnlyFilesToo) {
    TempDirectory dir;
    const fs::path readOnly = dir.Write("read-only");
    fs::permissions(readOnly,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const LockedDirectory locked = Locked(dir.path());
    EXPECT_EQ(locked.RemoveFile(dir.Wide() + L"read-only"), StepResult::Done);
    EXPECT_FALSE(dir.Has("read-only"));
    EXPECT_EQ(locked.RemoveFile(dir.Wide() + L"read-only"), StepResult::NotFound);
}

TEST(Files, FlushDirectoryNeedsADirectory) {
    TempDirectory dir;
    EXPECT_TRUE(platform::FlushDirectory(TempDirectory::WideOf(dir.path())));
    EXPECT_FALSE(platform::FlushDirectory(dir.Wide() + L"absent"));
}

TEST(Files, ASourceIsExaminedWithoutWaitingOnWhatIsNoFile) {
    TempDirectory dir;
    dir.Write("module", "bytes");
    dir.Write("empty", "");
    fs::create_directory(dir.path() / "directory");
    const NamedPipe pipe(dir.path() / "pipe");
    ASSERT_TRUE(pipe.valid());
    struct Case {
        std::wstring path;
        SourceFile::Kind kind;
        std::uint64_t size;
    } cases[] = {
        {dir.Wide() + L"module", SourceFile::Kind::Regular, 5},
        {dir.Wide() + L"empty", SourceFile::Kind::Regular, 0},
        {dir.Wide() + L"directory", SourceFile::Kind::NotRegular, 0},
        {TempDirectory::WideOf(pipe.path()), SourceFile::Kind::NotRegular, 0},
        {platform::WideFromUtf8(DeviceName()), SourceFile::Kind::NotRegular, 0},
        {dir.Wide() + L"absent", SourceFile::Kind::Missing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::Utf8FromWide(c.path));
        const SourceFile source = SourceFile::Open(c.path);
        EXPECT_EQ(source.kind(), c.kind);
        EXPECT_EQ(source.size(), c.size);
    }
}

TEST(Files, ASourceIsNamedAndRemovedAsTheVeryFileThatWasOpened) {
    TempDirectory dir;
    dir.Write("one", "first");
    dir.Write("two", "second");
    const LockedDirectory locked = Locked(dir.path());
    platform::FileIdentity opened;
    {
        SourceFile one = SourceFile::Open(dir.Wide() + L"one");
        ASSERT_EQ(one.kind(), SourceFile::Kind::Regular);
        opened = one.nameIdentity();
        EXPECT_FALSE(opened == SourceFile::Open(dir.Wide() + L"two").nameIdentity());
        EXPECT_EQ(one.NameAs(locked, L"two"), StepResult::TargetExists);
        EXPECT_EQ(ReadAll(dir.path() / "two"), "second");
        // Named and taken back: as it was.
        ASSERT_EQ(one.NameAs(locked, L"moved"), StepResult::Done);
        EXPECT_EQ(one.TakeBackName(), StepResult::Done);
        EXPECT_FALSE(dir.Has("moved"));
        EXPECT_TRUE(dir.Has("one"));  // read once it is let go of: Windows keeps others out
        // Named, then the name it was opened by let go of (where the new name did not take it
        // away already).
        ASSERT_EQ(one.NameAs(locked, L"moved"), StepResult::Done);
        const StepResult removed = one.Remove();
        EXPECT_TRUE(removed == StepResult::Done || removed == StepResult::NotFound);
    }
    EXPECT_FALSE(dir.Has("one"));
    EXPECT_EQ(ReadAll(dir.path() / "moved"), "first");
    SourceFile moved = SourceFile::Open(locked, L"moved");
    EXPECT_TRUE(moved.nameIdentity() == opened);
    EXPECT_EQ(moved.Remove(), StepResult::Done);
    EXPECT_FALSE(dir.Has("moved"));
    EXPECT_TRUE(dir.Has("two"));
}

TEST(Files, ASourceNeverActsOnAFileThatTookItsNameSinceItWasOpened) {
    TempDirectory dir;
    dir.Write("module", "looked at");
    dir.Write("other", "put in its place");
    const LockedDirectory locked = Locked(dir.path());
    SourceFile source = SourceFile::Open(dir.Wide() + L"module");
    ASSERT_EQ(source.kind(), SourceFile::Kind::Regular);
    // Windows refuses to replace the name of a file held open without delete sharing; POSIX does
    // it, and then the source must notice.
    std::error_code error;
    fs::rename(dir.path() / "other", dir.path() / "module", error);
    if (error) {
        GTEST_SKIP() << "the name of an open source cannot be taken here: " << error.message();
    }
    // The file that was opened gets the new name, or nothing does (Linux will not give a name
    // back to a file that has none left); never the one that took its name.
    if (source.NameAs(locked, L"renamed") == StepResult::Done) {
        EXPECT_EQ(ReadAll(dir.path() / "renamed"), "looked at");
    } else {
        EXPECT_FALSE(dir.Has("renamed"));
    }
    EXPECT_EQ(ReadAll(dir.path() / "module"), "put in its place");
    // Nothing of the opened file is left under its old name, and the other file stays.
    EXPECT_EQ(source.Remove(), StepResult::NotFound);
    EXPECT_EQ(ReadAll(dir.path() / "module"), "put in its place");
}

TEST(Files, ASourceThatIsASymbolicLinkIsReadAsTheFileAndRemovedAsTheLink) {
    TempDirectory dir;
    dir.Write("module", "bytes");
    std::error_code error;
    fs::create_symlink(dir.path() / "module", dir.path() / "link", error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    fs::create_symlink(dir.path() / "absent", dir.path() / "dangling", error);
    EXPECT_EQ(SourceFile::Open(dir.Wide() + L"dangling").kind(), SourceFile::Kind::Missing);
    const LockedDirectory locked = Locked(dir.path());
    {
        SourceFile link = SourceFile::Open(locked, L"link");
        EXPECT_EQ(link.kind(), SourceFile::Kind::LinkToRegular);
        EXPECT_EQ(link.size(), 5u);
        EXPECT_FALSE(link.nameIdentity() == SourceFile::Open(locked, L"module").nameIdentity());
        EXPECT_EQ(link.Remove(), StepResult::Done);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "link")));
        EXPECT_EQ(ReadAll(dir.path() / "module"), "bytes");
    }
    // A copy of what a link names, put in place of the link, replaces the link; the file it named
    // stays.
    fs::create_symlink(dir.path() / "module", dir.path() / "link", error);
    SourceFile link = SourceFile::Open(locked, L"link");
    TemporaryFile copy = NewTemporary(locked, L"copy.tmp");
    EXPECT_TRUE(copy.CopyFrom(link));
    EXPECT_EQ(copy.RenameInPlaceOf(L"link", link), StepResult::Done);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "link")));
    EXPECT_EQ(ReadAll(dir.path() / "link"), "bytes");
    EXPECT_EQ(ReadAll(dir.path() / "module"), "bytes");
}

// How the Windows backend reads what a look at a name found. The values are Windows' own
// (FILE_ATTRIBUTE_*, IO_REPARSE_TAG_*); what each kind of file is comes from Windows' description
// of the tags: symbolic links, mount points (junctions) and WSL's links stand for another name;
// cloud-sync placeholders, deduplicated, system-compressed (WOF) and archived (HSM) files are data
// that a filter supplies when the file is opened normally.
TEST(WindowsNames, AReparsePointIsALinkOnlyWhenItStandsForAnotherName) {
    using platform::WindowsName;
    constexpr std::uint32_t readOnly = 0x1, directory = 0x10, archive = 0x20, sparse = 0x200,
                            reparse = 0x400, offline = 0x1000, recallOnDataAccess = 0x400000;
    constexpr std::uint32_t symlink = 0xA000000C, mountPoint = 0xA0000003, wslLink = 0xA000001D,
                            cloud = 0x9000001A, cloudWithData = 0x9000601A, dedup = 0x80000013,
                            wof = 0x80000017, hsm = 0xC0000004;
    const struct {
        const char* what;
        std::uint32_t attributes;
        std::uint32_t tag;
        WindowsName kind;
    } cases[] = {
        {"a plain file", archive, 0, WindowsName::File},
        {"a read-only file", readOnly | archive, 0, WindowsName::File},
        {"a directory", directory, 0, WindowsName::Directory},
        {"a tag without the reparse attribute is no reparse point", archive, symlink,
         WindowsName::File},
        {"a symbolic link to a file", reparse | archive, symlink, WindowsName::Link},
        {"a symbolic link to a directory", reparse | directory, symlink, WindowsName::Link},
        {"a junction", reparse | directory, mountPoint, WindowsName::Link},
        {"a WSL link", reparse, wslLink, WindowsName::Link},
        {"a cloud placeholder", reparse | offline | recallOnDataAccess, cloud, WindowsName::File},
        {"a hydrated cloud file", reparse | archive, cloudWithData, WindowsName::File},
        {"a cloud placeholder directory", reparse | directory, cloud, WindowsName::Directory},
        {"a deduplicated file", reparse | sparse | archive, dedup, WindowsName::File},
        {"a system-compressed file", reparse | sparse, wof, WindowsName::File},
        {"an archived file", reparse | offline, hsm, WindowsName::File},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::KindOfWindowsName(c.attributes, c.tag), c.kind) << c.what;
    }
}

// How the Windows backend marks a full path that the system's calls are to take whole.
TEST(WindowsNames, AFullPathIsMarkedWholeOnceAndAShareAsOne) {
    const struct {
        std::wstring full, marked;
    } cases[] = {
        {L"C:\\apps\\tool", L"\\\\?\\C:\\apps\\tool"},
        {L"\\\\server\\share\\tool", L"\\\\?\\UNC\\server\\share\\tool"},
        {L"\\\\?\\C:\\apps", L"\\\\?\\C:\\apps"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::MarkedWhole(c.full), c.marked) << platform::Utf8FromWide(c.full);
    }
}

class Temporary : public ::testing::Test {
  protected:
    void SetUp() override {
        // Larger than one buffer, and not a multiple of it.
        for (int i = 0; module_.size() < (3u << 20) + 7; ++i) {
            module_ += std::to_string(i);
        }
        dir_.Write("module", module_);
    }
    TemporaryFile Create(const char* name = "module.tmp") {
        return NewTemporary(locked_, Name(name));
    }
    // A complete, flushed copy of `from` under the temporary name.
    TemporaryFile Copy(SourceFile& from) {
        TemporaryFile temporary = Create();
        EXPECT_TRUE(temporary.CopyFrom(from));
        EXPECT_TRUE(temporary.TakeAccessOf(from));
        EXPECT_TRUE(temporary.Flush());
        return temporary;
    }
    TemporaryFile Copy() {
        SourceFile module = Open("module");
        return Copy(module);
    }
    SourceFile Open(const char* name) const { return SourceFile::Open(locked_, Name(name)); }
    static std::wstring Name(const char* name) { return platform::WideFromUtf8(name); }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            names.insert(entry.path().filename().u8string());
        }
        // The lock file, where there is one, exists only while the lock is held.
        names.erase(platform::Utf8FromWide(platform::kLockFileName));
        return names;
    }
    TempDirectory dir_;
    LockedDirectory locked_ = Locked(dir_.path());
    std::string module_;
};

TEST_F(Temporary, IsRemovedUnlessRenamed) {
    { const TemporaryFile unused = Copy(); }
    EXPECT_EQ(Names(), std::set<std::string>{"module"});

    {
        TemporaryFile kept = Copy();
        EXPECT_EQ(kept.RenameTo(L"copy"), StepResult::Done);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"module", "copy"}));
    EXPECT_TRUE(ReadAll(dir_.path() / "copy") == module_);
    // Nothing holds the kept file any more: it can be renamed and removed at once, on Windows too.
    EXPECT_EQ(locked_.RenameNoReplace(L"copy", L"renamed"), StepResult::Done);
    EXPECT_EQ(locked_.RemoveFile(dir_.Wide() + L"renamed"), StepResult::Done);

    // Taken back after it was kept, through the handle that still holds it.
    TemporaryFile takenBack = Copy();
    ASSERT_EQ(takenBack.RenameTo(L"copy"), StepResult::Done);
    EXPECT_EQ(takenBack.Remove(), StepResult::Done);
    EXPECT_EQ(Names(), std::set<std::string>{"module"});
}

TEST_F(Temporary, ReplacesOnlyTheFileItWasMeantFor) {
    dir_.Write("taken", "already there");
    {
        SourceFile module = Open("module");
        TemporaryFile copy = Copy(module);
        EXPECT_EQ(copy.RenameTo(L"taken"), StepResult::TargetExists);
        // Never in place of another file, nor where nothing stands.
        EXPECT_EQ(copy.RenameInPlaceOf(L"taken", module), StepResult::Failed);
        EXPECT_EQ(copy.RenameInPlaceOf(L"absent", module), StepResult::NotFound);
        EXPECT_EQ(ReadAll(dir_.path() / "taken"), "already there");
        EXPECT_FALSE(dir_.Has("absent"));
        EXPECT_EQ(Names(), (std::set<std::string>{"module", "module.tmp", "taken"}));

        // Opened only now: on Windows an open source keeps others from reading it.
        SourceFile taken = Open("taken");
        EXPECT_EQ(copy.RenameInPlaceOf(L"taken", taken), StepResult::Done);
        // Kept once, it moves on through the same handle.
        EXPECT_EQ(copy.RenameTo(L"final"), StepResult::Done);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"module", "final"}));
    EXPECT_TRUE(ReadAll(dir_.path() / "final") == module_);
}

// The system's copy stops part-way, and then says it cannot copy on (or copies nothing more): the
// buffer copies the rest, from where the system stopped, and the copy is whole.
TEST_F(Temporary, ACopyTheSystemBreaksOffIsFinishedThroughTheBuffer) {
    if (SystemCopyCall() == nullptr) {
        GTEST_SKIP() << "every copy goes through the buffer here";
    }
    static std::vector<platform::SystemCallVerdict> answers;
    for (const Fault& fault : FaultsOf(SystemCopyCall())) {
        if (!fault.cannot) {
            continue;
        }
        SCOPED_TRACE(fault.verdict.error);
        answers = {{0, true}, fault.verdict};
        platform::SetSystemCallHook([](const char* call) {
            if (std::string(call) != SystemCopyCall() || answers.empty()) {
                return platform::SystemCallVerdict{};
            }
            const platform::SystemCallVerdict next = answers.front();
            answers.erase(answers.begin());
            return next;
        });
        SourceFile module = Open("module");
        TemporaryFile copy = Create();
        const bool copied = copy.CopyFrom(module);
        platform::SetSystemCallHook(nullptr);
        EXPECT_TRUE(answers.empty());
        ASSERT_TRUE(copied);
        EXPECT_EQ(copy.RenameTo(L"copy"), StepResult::Done);
        EXPECT_TRUE(ReadAll(dir_.path() / "copy") == module_);
        EXPECT_EQ(copy.Remove(), StepResult::Done);
    }
}

TEST_F(Temporary, ANameThatIsTakenIsNeitherOpenedNorChanged) {
    dir_.Write("module.tmp", "someone else's");
    const auto refused = TemporaryFile::Create(locked_, L"module.tmp");
    ASSERT_TRUE(std::holds_alternative<StepResult>(refused));
    EXPECT_EQ(std::get<StepResult>(refused), StepResult::TargetExists);
    EXPECT_EQ(ReadAll(dir_.path() / "module.tmp"), "someone else's");
}

TEST_F(Temporary, ACopyOfAReadOnlySourceIsReadOnlyAndStillMoves) {
    fs::permissions(dir_.path() / "module",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    SourceFile module = Open("module");
    TemporaryFile copy = Copy(module);
    EXPECT_EQ(copy.RenameInPlaceOf(L"module", module), StepResult::Done);
    EXPECT_EQ(copy.RenameTo(L"copy"), StepResult::Done);
    EXPECT_EQ(Names(), std::set<std::string>{"copy"});
    EXPECT_EQ(fs::status(dir_.path() / "copy").permissions() & fs::perms::owner_write,
              fs::perms::none);
    EXPECT_EQ(copy.Remove(), StepResult::Done);
    EXPECT_TRUE(Names().empty());
}

TEST(Seam, AFailedCallFailsTheStepWithTheSystemsOwnError) {
    TempDirectory dir;
    static int calls = 0;
    platform::SetSystemCallHook([](const char*) {
        ++calls;
        return platform::SystemCallVerdict{InjectableError(), false};
    });
    const bool flushed = platform::FlushDirectory(TempDirectory::WideOf(dir.path()));
    const Presence presence = platform::Probe(TempDirectory::WideOf(dir.path()));
    platform::SetSystemCallHook(nullptr);
    EXPECT_FALSE(flushed);
    EXPECT_EQ(presence, Presence::Unknown);
    EXPECT_GE(calls, 2);
    EXPECT_TRUE(platform::FlushDirectory(TempDirectory::WideOf(dir.path())));
}

TEST(Files, OnlyAbandonedTemporariesAreRemoved) {
    TempDirectory dir;
    for (const char* name : {"tool.dll.abandoned.part", "tool.dll.held.part", "tool.dll",
                             "tool.dll.kept", "other.abandoned.part", "tool.dll.readonly.part"}) {
        dir.Write(name);
    }
    // What a run ended while its copy of a read-only module had its access leaves.
    fs::permissions(dir.path() / "tool.dll.readonly.part",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    fs::create_directory(dir.path() / "tool.dll.directory.part");
    std::error_code noLinks;
    fs::create_symlink(dir.path() / "tool.dll", dir.path() / "tool.dll.link.part", noLinks);
    // Another Windows program that holds a file shares nothing of it; POSIX has no such holds.
    const bool holds = kSep == L'\\';
    const HeldFile held(dir.path() / "tool.dll.held.part");
    ASSERT_TRUE(held.valid());
    std::set<std::wstring> asked;
    Locked(dir.path()).RemoveAbandonedTemporaries([&](const std::wstring& name) {
        asked.insert(name);
        return name.size() > 5 && name.compare(name.size() - 5, 5, L".part") == 0 &&
               name.compare(0, 4, L"tool") == 0;
    });
    // Asked about every name; removed only the regular files of the pattern.
    EXPECT_EQ(asked.count(L"other.abandoned.part"), 1u);
    EXPECT_FALSE(dir.Has("tool.dll.abandoned.part"));
    EXPECT_FALSE(dir.Has("tool.dll.readonly.part"));
    EXPECT_EQ(dir.Has("tool.dll.held.part"), holds);
    for (const char* name :
         {"tool.dll", "tool.dll.kept", "other.abandoned.part", "tool.dll.directory.part"}) {
        EXPECT_TRUE(dir.Has(name)) << name;
    }
    if (!noLinks) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "tool.dll.link.part")));
    }
}

// One holder at a time, whichever spelling of the directory's path each used; the next one takes
// it as soon as the holder goes, and nothing is left in the directory.
TEST(DirectoryLock, IsHeldByOneAtATimeByAnyPathToTheDirectory) {
    TempDirectory dir;
    platform::SetDirectoryLockPatience(100);
    std::wstring spelled = TempDirectory::WideOf(dir.path()) + kSep + L"." + kSep;
    {
        const Lock first = LockedDirectory::Lock(TempDirectory::WideOf(dir.path()));
        ASSERT_EQ(Outcome(first), "locked");
        for (const std::wstring& path : {TempDirectory::WideOf(dir.path()), spelled}) {
            EXPECT_EQ(Outcome(LockedDirectory::Lock(path)), "held") << platform::Utf8FromWide(path);
        }
    }
    EXPECT_EQ(Outcome(LockedDirectory::Lock(spelled)), "locked");
    EXPECT_EQ(Outcome(LockedDirectory::Lock(TempDirectory::WideOf(dir.path() / "absent"))),
              "failed");
    platform::SetDirectoryLockPatience(platform::kDirectoryLockPatienceMilliseconds);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Where the file system refuses the way the directory is locked (POSIX: flock on the directory;
// Windows: a lock file deleted as it is closed), the next best way still keeps every other holder
// out, and leaves nothing once it goes.
TEST(DirectoryLock, WhereTheFileSystemRefusesItTheNextBestWayStillKeepsOthersOut) {
    TempDirectory dir;
    static platform::SystemCallVerdict refusal;
    for (const Fault& fault : FaultsOf(DirectoryLockCall())) {
        if (fault.cannot) {
            refusal = fault.verdict;
        }
    }
    ASSERT_NE(refusal.error, 0);
    platform::SetSystemCallHook([](const char* call) {
        return std::string(call) == DirectoryLockCall() ? refusal : platform::SystemCallVerdict{};
    });
    platform::SetDirectoryLockPatience(100);
    std::string first;
    std::string second;
    bool fileWhileHeld = false;
    {
        const Lock holder = LockedDirectory::Lock(TempDirectory::WideOf(dir.path()));
        first = Outcome(holder);
        fileWhileHeld = dir.Has(platform::Utf8FromWide(platform::kLockFileName));
        second = Outcome(LockedDirectory::Lock(TempDirectory::WideOf(dir.path())));
    }
    platform::SetSystemCallHook(nullptr);
    platform::SetDirectoryLockPatience(platform::kDirectoryLockPatienceMilliseconds);
    EXPECT_EQ(first, "locked");
    EXPECT_EQ(second, "held");
    EXPECT_TRUE(fileWhileHeld);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Each answer of a lock's try that says to wait (another holder, a signal that came first) is
// waited out, and the lock then taken the same way, either way the directory is locked: never by
// the lock file where the directory itself could be locked.
TEST(DirectoryLock, ATryToldToWaitIsWaitedOutEitherWay) {
    TempDirectory dir;
    static platform::SystemCallVerdict refusal;
    static platform::SystemCallVerdict once;
    static const char* waitedCall = nullptr;
    static int lockFileTries = 0;
    for (const Fault& fault : FaultsOf(DirectoryLockCall())) {
        if (fault.cannot) {
            refusal = fault.verdict;
        }
    }
    ASSERT_NE(refusal.error, 0);
    platform::SetDirectoryLockPatience(100);
    for (const bool byALockFile : {false, true}) {
        waitedCall = byALockFile ? LockFileCall() : DirectoryLockCall();
        for (const Fault& fault : FaultsOf(waitedCall)) {
            if (!fault.waited) {
                continue;
            }
            SCOPED_TRACE(std::string(waitedCall) + " " + std::to_string(fault.verdict.error));
            once = fault.verdict;
            lockFileTries = 0;
            platform::SetSystemCallHook([](const char* call) {
                lockFileTries += std::string(call) == LockFileCall();
                if (std::string(call) == waitedCall && once.error != 0) {
                    return std::exchange(once, platform::SystemCallVerdict{});
                }
                const bool refused =
                    waitedCall != DirectoryLockCall() && std::string(call) == DirectoryLockCall();
                return refused ? refusal : platform::SystemCallVerdict{};
            });
            const std::string outcome =
                Outcome(LockedDirectory::Lock(TempDirectory::WideOf(dir.path())));
            platform::SetSystemCallHook(nullptr);
            EXPECT_EQ(outcome, "locked");
            EXPECT_EQ(once.error, 0) << "never asked";
            EXPECT_EQ(lockFileTries > 0, byALockFile);
            EXPECT_TRUE(fs::is_empty(dir.path()));
        }
    }
    platform::SetDirectoryLockPatience(platform::kDirectoryLockPatienceMilliseconds);
}

// The wait for a held lock on a clock of the test's own, which moves only by the pauses the wait
// makes: its tries, its pauses, and the points it passes.
class LockWait : public ::testing::Test {
  protected:
    using Clock = platform::WaitClock::Clock;

    void SetUp() override {
        points_ = 0;
        platform::SetStopPointHook(
            [](const char* point) { points_ += std::string(point) == platform::kStopLockAwaited; });
    }
    void TearDown() override { platform::SetStopPointHook(nullptr); }

    // Waits for a lock that another holds until `heldFor` has passed on the test's clock, then
    // lets go; or whose tries fail from the `failFrom`th on.
    platform::LockTry Wait(Clock::duration heldFor, int failFrom = 0) {
        const Clock::time_point start{};
        now_ = start;
        pauses_.clear();
        tries_ = 0;
        const platform::WaitClock clock = {[this] { return now_; },
                                           [this](Clock::duration pause) {
                                               pauses_.push_back(pause);
                                               now_ += pause;
                                           }};
        return platform::WaitForLock(
            [&] {
                ++tries_;
                if (failFrom > 0 && tries_ >= failFrom) {
                    return platform::LockTry::Failed;
                }
                return now_ - start >= heldFor ? platform::LockTry::Taken : platform::LockTry::Held;
            },
            clock);
    }

    Clock::time_point now_{};
    std::vector<Clock::duration> pauses_;
    int tries_ = 0;
    static inline int points_ = 0;
};

// Two minutes of patience: a run kept out for almost that long goes through, one kept out longer
// gives up, having looked twenty times a second towards the end, never less often.
TEST_F(LockWait, WaitsTwoMinutesInPausesThatDoubleFromAMillisecondToATwentiethOfASecond) {
    using std::chrono::milliseconds;
    EXPECT_EQ(Wait(std::chrono::seconds(119)), platform::LockTry::Taken);
    const std::vector<Clock::duration> first = {
        milliseconds(1),  milliseconds(2),  milliseconds(4),  milliseconds(8),
        milliseconds(16), milliseconds(32), milliseconds(50), milliseconds(50)};
    ASSERT_GE(pauses_.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), pauses_.begin()));
    EXPECT_LE(*std::max_element(pauses_.begin(), pauses_.end()), milliseconds(50));
    EXPECT_EQ(points_, 1) << "the first held try is the point at which a run awaits the lock";

    EXPECT_EQ(Wait(std::chrono::seconds(121)), platform::LockTry::Held);
    EXPECT_EQ(now_ - Clock::time_point{}, std::chrono::seconds(120)) << "the patience, exactly";
    EXPECT_GE(tries_, 120 * 20 - 10);
}

// Only a held lock is waited for: a try that fails ends the wait at once, whenever it comes, and a
// lock that is free is taken without a pause.
TEST_F(LockWait, OnlyAHeldLockIsWaitedFor) {
    EXPECT_EQ(Wait(Clock::duration::zero()), platform::LockTry::Taken);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(Wait(std::chrono::seconds(1), 1), platform::LockTry::Failed);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(tries_, 1);
    EXPECT_EQ(points_, 0);
    EXPECT_EQ(Wait(std::chrono::seconds(100), 4), platform::LockTry::Failed);
    EXPECT_EQ(tries_, 4);
    EXPECT_EQ(pauses_.size(), 3u);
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
