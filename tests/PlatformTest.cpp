// The platform layer's promises, checked the same way against every backend.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "TempDirectory.h"
#include "TestSystem.h"

namespace {

namespace fs = std::filesystem;
using platform::MakeDirectoryResult;
using platform::Presence;
using platform::SourceFile;
using platform::StepResult;
using platform::TemporaryFile;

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

TEST(Files, RenameNeverReplaces) {
    TempDirectory dir;
    dir.Write("from", "module");
    dir.Write("taken", "other");
    EXPECT_EQ(platform::RenameNoReplace(dir.Wide() + L"from", dir.Wide() + L"taken"),
              StepResult::TargetExists);
    EXPECT_EQ(ReadAll(dir.path() / "from"), "module");
    EXPECT_EQ(ReadAll(dir.path() / "taken"), "other");

    EXPECT_EQ(platform::RenameNoReplace(dir.Wide() + L"from", dir.Wide() + L"to"),
              StepResult::Done);
    EXPECT_FALSE(dir.Has("from"));
    EXPECT_EQ(ReadAll(dir.path() / "to"), "module");

    EXPECT_EQ(platform::RenameNoReplace(dir.Wide() + L"absent", dir.Wide() + L"new"),
              StepResult::NotFound);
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
        SourceFile source = SourceFile::Open(base + L"module");
        ASSERT_EQ(source.kind(), SourceFile::Kind::Regular);
        StepResult created = StepResult::Failed;
        TemporaryFile copy = TemporaryFile::Create(base + L"copy.part", &created);
        ASSERT_EQ(created, StepResult::Done);
        EXPECT_TRUE(copy.CopyFrom(source) && copy.TakeAccessOf(source) && copy.Flush());
        const platform::FileIdentity named = source.nameIdentity();
        source.Close();
        EXPECT_EQ(copy.RenameInPlaceOf(base + L"module", named), StepResult::Done);
        EXPECT_EQ(copy.RenameTo(base + L"active"), StepResult::Done);
    }
    EXPECT_TRUE(platform::FlushDirectory(TempDirectory::WideOf(deep)));
    EXPECT_EQ(platform::RenameNoReplace(base + L"active", base + L"parked"), StepResult::Done);
    EXPECT_EQ(ReadAll(whole / "parked"), "module bytes");
    std::ofstream(whole / "left.part", std::ios::binary) << "x";
    platform::RemoveAbandonedTemporaries(
        base, [](const std::wstring& name) { return name == L"left.part"; });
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
    EXPECT_EQ(platform::RemoveFile(base + L"parked"), StepResult::Done);
    for (const char* name : {"module", "copy.part", "active", "parked"}) {
        EXPECT_FALSE(fs::exists(whole / name)) << name;
    }
    fs::remove_all(PathPastTheOldLimit(dir.path()) / "a-directory-name-of-some-length", error);
}

// Where the file system has no rename flags, a rename that never replaces is a link, then the old
// name's removal. Another run may take either name away in between, or give the old one to a file
// of its own: the file keeps a name whatever it does, and the rename says whether it was made.
TEST(Files, ARenameByLinkKeepsTheFileUnderANameWhateverAnotherRunDoes) {
    if (kSep != L'/') {
        GTEST_SKIP() << "Windows renames through a handle in one step";
    }
    enum class Moment { OldNameTakenAway, OldNameGivenToAnotherFile, NewNameTakenAway };
    struct Case {
        Moment moment;
        const char* what;
        StepResult result;
        const char* nameLeft;  // the name that holds "module" afterwards
        bool fromStays;        // something is left under the old name
    };
    const Case cases[] = {
        {Moment::OldNameTakenAway, "the old name taken away", StepResult::Done, "to", false},
        {Moment::OldNameGivenToAnotherFile, "the old name given to another file", StepResult::Done,
         "to", true},
        // Another run moved the linked file on, or removed the new name as a second name of its
        // own module: the old name is the file's last one.
        {Moment::NewNameTakenAway, "the new name taken away", StepResult::Failed, "from", true},
    };
    static TempDirectory* dir = nullptr;
    static int looks = 0;
    static Moment moment{};
    TempDirectory here;
    dir = &here;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        here.Write("from", "module");
        here.Write("other", "another run's");
        looks = 0;
        moment = c.moment;
        platform::SetSystemCallHook([](const char* call) {
            const std::string name = call;
            if (name == "renameat2(RENAME_NOREPLACE)") {
                return platform::SystemCallVerdict{EINVAL};  // no rename flags here
            }
            // After the link come a look at the new name, one at the old, then the removal.
            std::error_code ignored;
            if (moment == Moment::OldNameTakenAway && name == "unlinkat" && looks++ == 0) {
                fs::remove(dir->path() / "from", ignored);
            } else if (moment == Moment::OldNameGivenToAnotherFile && name == "fstatat" &&
                       ++looks == 2) {
                fs::rename(dir->path() / "other", dir->path() / "from", ignored);
            } else if (moment == Moment::NewNameTakenAway && name == "fstatat" && ++looks == 1) {
                fs::remove(dir->path() / "to", ignored);
            }
            return platform::SystemCallVerdict{};
        });
        const StepResult renamed =
            platform::RenameNoReplace(here.Wide() + L"from", here.Wide() + L"to");
        platform::SetSystemCallHook(nullptr);
        EXPECT_EQ(renamed, c.result);
        EXPECT_EQ(ReadAll(here.path() / c.nameLeft), "module");
        EXPECT_EQ(here.Has("from"), c.fromStays);
        if (c.moment == Moment::OldNameGivenToAnotherFile) {
            EXPECT_EQ(ReadAll(here.path() / "from"), "another run's");
        }
        std::error_code ignored;
        for (const char* name : {"to", "from", "other"}) {
            fs::remove(here.path() / name, ignored);
        }
    }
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
    const StepResult renamed =
        platform::RenameNoReplace(here.Wide() + L"from", here.Wide() + L"to");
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
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Probe(c.path), c.presence) << platform::Utf8FromWide(c.path);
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
}

TEST(Files, RemoveFileRemovesReadOnlyFilesToo) {
    TempDirectory dir;
    const fs::path readOnly = dir.Write("read-only");
    fs::permissions(readOnly,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_EQ(platform::RemoveFile(dir.Wide() + L"read-only"), StepResult::Done);
    EXPECT_FALSE(dir.Has("read-only"));
    EXPECT_EQ(platform::RemoveFile(dir.Wide() + L"read-only"), StepResult::NotFound);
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
    platform::FileIdentity opened;
    {
        SourceFile one = SourceFile::Open(dir.Wide() + L"one");
        ASSERT_EQ(one.kind(), SourceFile::Kind::Regular);
        opened = one.identity();
        EXPECT_FALSE(opened == SourceFile::Open(dir.Wide() + L"two").identity());
        EXPECT_EQ(one.NameAs(dir.Wide() + L"two"), StepResult::TargetExists);
        EXPECT_EQ(ReadAll(dir.path() / "two"), "second");
        // Named and taken back: as it was.
        ASSERT_EQ(one.NameAs(dir.Wide() + L"moved"), StepResult::Done);
        EXPECT_EQ(one.TakeBackName(), StepResult::Done);
        EXPECT_FALSE(dir.Has("moved"));
        EXPECT_TRUE(dir.Has("one"));  // read once it is let go of: Windows keeps others out
        // Named, then the name it was opened by let go of (where the new name did not take it
        // away already).
        ASSERT_EQ(one.NameAs(dir.Wide() + L"moved"), StepResult::Done);
        const StepResult removed = one.Remove();
        EXPECT_TRUE(removed == StepResult::Done || removed == StepResult::NotFound);
    }
    EXPECT_FALSE(dir.Has("one"));
    EXPECT_EQ(ReadAll(dir.path() / "moved"), "first");
    SourceFile moved = SourceFile::Open(dir.Wide() + L"moved");
    EXPECT_TRUE(moved.identity() == opened);
    EXPECT_EQ(moved.Remove(), StepResult::Done);
    EXPECT_FALSE(dir.Has("moved"));
    EXPECT_TRUE(dir.Has("two"));
}

TEST(Files, ASourceNeverActsOnAFileThatTookItsNameSinceItWasOpened) {
    TempDirectory dir;
    dir.Write("module", "looked at");
    dir.Write("other", "put in its place");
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
    if (source.NameAs(dir.Wide() + L"renamed") == StepResult::Done) {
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
    SourceFile link = SourceFile::Open(dir.Wide() + L"link");
    EXPECT_EQ(link.kind(), SourceFile::Kind::LinkToRegular);
    EXPECT_EQ(link.size(), 5u);
    EXPECT_TRUE(link.identity() == SourceFile::Open(dir.Wide() + L"module").identity());
    EXPECT_FALSE(link.nameIdentity() == link.identity());
    EXPECT_EQ(link.Remove(), StepResult::Done);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "link")));
    EXPECT_EQ(ReadAll(dir.path() / "module"), "bytes");

    // A copy put in place of a link replaces the link; the file it named stays.
    fs::create_symlink(dir.path() / "module", dir.path() / "link", error);
    const platform::FileIdentity named = SourceFile::Open(dir.Wide() + L"link").nameIdentity();
    StepResult created = StepResult::Failed;
    TemporaryFile copy = TemporaryFile::Create(dir.Wide() + L"copy.tmp", &created);
    ASSERT_EQ(created, StepResult::Done);
    EXPECT_EQ(copy.RenameInPlaceOf(dir.Wide() + L"link", named), StepResult::Done);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "link")));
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

class Temporary : public ::testing::Test {
  protected:
    void SetUp() override {
        // Larger than one buffer, and not a multiple of it.
        for (int i = 0; module_.size() < (3u << 20) + 7; ++i) {
            module_ += std::to_string(i);
        }
        dir_.Write("module", module_);
    }
    TemporaryFile Create(const char* name = "module.tmp", StepResult expected = StepResult::Done) {
        StepResult result = StepResult::Failed;
        TemporaryFile temporary = TemporaryFile::Create(Path(name), &result);
        EXPECT_EQ(result, expected);
        return temporary;
    }
    // A complete, flushed copy of the module under the temporary name.
    TemporaryFile Copy(const char* source = "module") {
        TemporaryFile temporary = Create();
        SourceFile from = SourceFile::Open(Path(source));
        EXPECT_TRUE(temporary.CopyFrom(from));
        EXPECT_TRUE(temporary.TakeAccessOf(from));
        EXPECT_TRUE(temporary.Flush());
        return temporary;
    }
    std::wstring Path(const char* name) const { return dir_.Wide() + platform::WideFromUtf8(name); }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            names.insert(entry.path().filename().u8string());
        }
        return names;
    }
    // Another run copied the module too and put its copy (or another file: `other`) in the
    // original's place, so that the exchange brings that to the temporary's name; that run then
    // moves this copy on to "moved on" before the exchange back, and a download may be placed at
    // the name in that moment; the look that follows the exchange back may fail. What the copy's
    // move in place of the original says; the copy is discarded before this returns.
    StepResult MoveInPlaceWhileAnotherRunMovesItOn(const std::string& other, bool placeADownload,
                                                   bool failTheLookAfter = false) {
        static fs::path dir;
        static int exchanges;
        static bool place, failLook;
        dir = dir_.path();
        exchanges = 0;
        place = placeADownload;
        failLook = false;
        const platform::FileIdentity original = SourceFile::Open(Path("module")).identity();
        TemporaryFile copy = Copy();
        dir_.Write("other", other);
        fs::rename(dir_.path() / "other", dir_.path() / "module");
        failLook = failTheLookAfter;
        platform::SetSystemCallHook([](const char* call) {
            const std::string name = call;
            if (name == "renameat2(RENAME_EXCHANGE)" && ++exchanges == 2) {
                fs::rename(dir / "module", dir / "moved on");
                if (place) {
                    std::ofstream(dir / "module", std::ios::binary) << "fresh download";
                }
            } else if (name == "fstatat" && exchanges == 2 && failLook) {
                failLook = false;
                return platform::SystemCallVerdict{EIO};
            }
            return platform::SystemCallVerdict{};
        });
        const StepResult moved = copy.RenameInPlaceOf(Path("module"), original);
        platform::SetSystemCallHook(nullptr);
        EXPECT_GE(exchanges, 2);
        return moved;
    }
    TempDirectory dir_;
    std::string module_;
};

TEST_F(Temporary, IsRemovedUnlessRenamed) {
    { const TemporaryFile unused = Copy(); }
    EXPECT_EQ(Names(), std::set<std::string>{"module"});

    {
        TemporaryFile kept = Copy();
        EXPECT_EQ(kept.RenameTo(Path("copy")), StepResult::Done);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"module", "copy"}));
    EXPECT_TRUE(ReadAll(dir_.path() / "copy") == module_);
    // Nothing holds the kept file any more: it can be renamed and removed at once, on Windows too.
    EXPECT_EQ(platform::RenameNoReplace(Path("copy"), Path("renamed")), StepResult::Done);
    EXPECT_EQ(platform::RemoveFile(Path("renamed")), StepResult::Done);

    // Taken back after it was kept, through the handle that still holds it.
    TemporaryFile takenBack = Copy();
    ASSERT_EQ(takenBack.RenameTo(Path("copy")), StepResult::Done);
    EXPECT_EQ(takenBack.Remove(), StepResult::Done);
    EXPECT_EQ(Names(), std::set<std::string>{"module"});
}

TEST_F(Temporary, ReplacesOnlyTheFileItWasMeantFor) {
    dir_.Write("taken", "already there");
    const platform::FileIdentity module = SourceFile::Open(Path("module")).identity();
    const platform::FileIdentity taken = SourceFile::Open(Path("taken")).identity();
    {
        TemporaryFile copy = Copy();
        EXPECT_EQ(copy.RenameTo(Path("taken")), StepResult::TargetExists);
        // Never in place of another file, nor where nothing stands.
        EXPECT_NE(copy.RenameInPlaceOf(Path("taken"), module), StepResult::Done);
        EXPECT_NE(copy.RenameInPlaceOf(Path("absent"), module), StepResult::Done);
        EXPECT_EQ(ReadAll(dir_.path() / "taken"), "already there");
        EXPECT_FALSE(dir_.Has("absent"));
        EXPECT_EQ(Names(), (std::set<std::string>{"module", "module.tmp", "taken"}));

        EXPECT_EQ(copy.RenameInPlaceOf(Path("taken"), taken), StepResult::Done);
        // Kept once, it moves on through the same handle.
        EXPECT_EQ(copy.RenameTo(Path("final")), StepResult::Done);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"module", "final"}));
    EXPECT_TRUE(ReadAll(dir_.path() / "final") == module_);
}

// The exchange could not be given back, as the other run had moved this copy on. A copy of the
// very bytes left under the temporary's name would stay after both runs ended: it goes. Any other
// file (a download placed there before) gets back the name, which is free.
TEST_F(Temporary, WhatAnExchangeCouldNotGiveBackGoesWhenACopyOrElseGetsItsNameBack) {
    if (kSep != L'/') {
        GTEST_SKIP() << "Windows cannot exchange two names";
    }
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "another run's copy" : "another file");
        EXPECT_EQ(MoveInPlaceWhileAnotherRunMovesItOn(same ? module_ : "another file", false),
                  same ? StepResult::Done : StepResult::Failed);
        EXPECT_TRUE(ReadAll(dir_.path() / "moved on") == module_);
        EXPECT_EQ(Names(), (same ? std::set<std::string>{"moved on"}
                                 : std::set<std::string>{"moved on", "module"}));
        if (!same) {
            EXPECT_EQ(ReadAll(dir_.path() / "module"), "another file");
            fs::remove(dir_.path() / "module");
        }
        fs::rename(dir_.path() / "moved on", dir_.path() / "module");
    }
}

// A download was placed at the name in that moment, so that the exchange back succeeds and brings
// the download to the temporary's name. The download must get its name back and stay; what stood
// there before goes only where it holds the very bytes of this copy.
TEST_F(Temporary, AnExchangeBackThatBringsAPlacedDownloadGivesItItsNameBack) {
    if (kSep != L'/') {
        GTEST_SKIP() << "Windows cannot exchange two names";
    }
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "another run's copy" : "another file");
        EXPECT_EQ(MoveInPlaceWhileAnotherRunMovesItOn(same ? module_ : "another file", true),
                  StepResult::Failed);
        EXPECT_TRUE(ReadAll(dir_.path() / "module") == "fresh download") << "the download is gone";
        EXPECT_TRUE(ReadAll(dir_.path() / "moved on") == module_);
        EXPECT_EQ(Names(), (same ? std::set<std::string>{"module", "moved on"}
                                 : std::set<std::string>{"module", "moved on", "module.tmp"}));
        if (!same) {
            EXPECT_EQ(ReadAll(dir_.path() / "module.tmp"), "another file");
            fs::remove(dir_.path() / "module.tmp");
        }
        fs::rename(dir_.path() / "moved on", dir_.path() / "module");
    }
}

// Where the look at what the exchange back brought fails, that may be a download placed in the
// moment: nothing removes it with the copy.
TEST_F(Temporary, WhatAnExchangeBackBroughtStaysWhenItCannotBeLookedAt) {
    if (kSep != L'/') {
        GTEST_SKIP() << "Windows cannot exchange two names";
    }
    EXPECT_EQ(MoveInPlaceWhileAnotherRunMovesItOn("another file", true, true), StepResult::Failed);
    EXPECT_EQ(Names(), (std::set<std::string>{"module", "moved on", "module.tmp"}));
    EXPECT_EQ(ReadAll(dir_.path() / "module.tmp"), "fresh download");
    EXPECT_TRUE(ReadAll(dir_.path() / "moved on") == module_);
}

// Another run exchanged this copy away from its temporary name and back again in the moment, so
// that giving the parked name back brings this copy itself back there: it is no other run's copy
// of its bytes, and keeps its name.
TEST_F(Temporary, AGiveBackThatBringsThisVeryCopyBackKeepsIt) {
    if (kSep != L'/') {
        GTEST_SKIP() << "Windows cannot exchange two names";
    }
    static fs::path dir;
    static int exchanges;
    dir = dir_.path();
    exchanges = 0;
    const platform::FileIdentity original = SourceFile::Open(Path("module")).identity();
    TemporaryFile copy = Copy();
    dir_.Write("other", "another file");
    fs::rename(dir_.path() / "other", dir_.path() / "module");
    platform::SetSystemCallHook([](const char* call) {
        if (std::string(call) != "renameat2(RENAME_EXCHANGE)") {
            return platform::SystemCallVerdict{};
        }
        std::error_code ignored;
        if (++exchanges == 2) {
            // The other run's copy takes the name, and this one goes to its temporary...
            fs::rename(dir / "module", dir / "theirs.tmp", ignored);
            fs::copy_file(dir / "theirs.tmp", dir / "module", ignored);
        } else if (exchanges == 3) {
            // ... and comes back, as that run gives its exchange back.
            fs::rename(dir / "module", dir / "swap", ignored);
            fs::rename(dir / "theirs.tmp", dir / "module", ignored);
            fs::rename(dir / "swap", dir / "theirs.tmp", ignored);
        }
        return platform::SystemCallVerdict{};
    });
    EXPECT_EQ(copy.RenameInPlaceOf(Path("module"), original), StepResult::Failed);
    platform::SetSystemCallHook(nullptr);
    EXPECT_EQ(exchanges, 3);
    EXPECT_TRUE(ReadAll(dir_.path() / "module.tmp") == module_) << "this copy lost its name";
    EXPECT_TRUE(ReadAll(dir_.path() / "module") == module_);
    EXPECT_EQ(ReadAll(dir_.path() / "theirs.tmp"), "another file");
}

TEST_F(Temporary, TellsAFileWithItsVeryBytesFromOthers) {
    std::string changed = module_;
    changed[module_.size() - 3] ^= 1;
    dir_.Write("same", module_);
    dir_.Write("changed", changed);
    dir_.Write("shorter", module_.substr(1));
    TemporaryFile copy = Copy();
    SourceFile same = SourceFile::Open(Path("same"));
    SourceFile other = SourceFile::Open(Path("changed"));
    SourceFile shorter = SourceFile::Open(Path("shorter"));
    EXPECT_TRUE(copy.HoldsTheBytesOf(same));
    EXPECT_FALSE(copy.HoldsTheBytesOf(other));
    EXPECT_FALSE(copy.HoldsTheBytesOf(shorter));
    // Asked again, from the start of both files.
    EXPECT_TRUE(copy.HoldsTheBytesOf(same));
}

TEST_F(Temporary, ANameThatIsTakenIsNeitherOpenedNorChanged) {
    dir_.Write("module.tmp", "someone else's");
    { const TemporaryFile refused = Create("module.tmp", StepResult::TargetExists); }
    EXPECT_EQ(ReadAll(dir_.path() / "module.tmp"), "someone else's");
}

TEST_F(Temporary, ACopyOfAReadOnlySourceIsReadOnlyAndStillMoves) {
    fs::permissions(dir_.path() / "module",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const platform::FileIdentity module = SourceFile::Open(Path("module")).identity();
    TemporaryFile copy = Copy();
    EXPECT_EQ(copy.RenameInPlaceOf(Path("module"), module), StepResult::Done);
    EXPECT_EQ(copy.RenameTo(Path("copy")), StepResult::Done);
    EXPECT_EQ(Names(), std::set<std::string>{"copy"});
    EXPECT_EQ(fs::status(dir_.path() / "copy").permissions() & fs::perms::owner_write,
              fs::perms::none);
    EXPECT_EQ(copy.Remove(), StepResult::Done);
    EXPECT_TRUE(Names().empty());
}

TEST_F(Temporary, IsNeverTakenForAnAbandonedOne) {
    const TemporaryFile held = Create("tool.dll.abcdef.part");
    platform::RemoveAbandonedTemporaries(dir_.Wide(), [](const std::wstring&) { return true; });
    EXPECT_TRUE(dir_.Has("tool.dll.abcdef.part"));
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
    // What an exchange with a parked module that was a link leaves where the link's removal
    // failed: the link goes, the file it names stays. Windows exchanges no names.
    const bool links = kSep == L'/';
    if (links) {
        fs::create_symlink(dir.path() / "tool.dll", dir.path() / "tool.dll.link.part");
    }
    const HeldFile held(dir.path() / "tool.dll.held.part");
    ASSERT_TRUE(held.valid());
    std::set<std::wstring> asked;
    platform::RemoveAbandonedTemporaries(dir.Wide(), [&](const std::wstring& name) {
        asked.insert(name);
        return name.size() > 5 && name.compare(name.size() - 5, 5, L".part") == 0 &&
               name.compare(0, 4, L"tool") == 0;
    });
    // Asked about every name; removed only the one of the pattern that nobody holds.
    EXPECT_EQ(asked.count(L"other.abandoned.part"), 1u);
    EXPECT_FALSE(dir.Has("tool.dll.abandoned.part"));
    EXPECT_FALSE(dir.Has("tool.dll.readonly.part"));
    if (links) {
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "tool.dll.link.part")));
    }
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
