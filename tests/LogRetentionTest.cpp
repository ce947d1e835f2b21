// The retention sweep on a real directory, with the clock moved instead of waited for.
#include "logging/LogRetention.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TempDirectory.h"
#include "TestSystem.h"

namespace {

namespace fs = std::filesystem;
using platform::kFileTimeTicksPerDay;

// Runs PurgeOldLogs on real files in a temporary directory and looks at what is left. Creation
// times are never set here: a test reads back what the platform reports, derives a "now" from it
// and hands that to the sweep as its clock. The fixture's helpers list the directory through the
// same platform call. Two tests wrap that listing to watch the visits, and the cutoff arithmetic
// is checked on its own with plain numbers.
const std::string kSuffix = ".20261201-101010.4242";

class LogSweep : public ::testing::Test {
  protected:
    // The creation time the platform reports for each entry of the directory.
    std::map<std::string, std::uint64_t> CreationTimes() const {
        std::map<std::string, std::uint64_t> times;
        // The empty prefix matches each name, and answering Keep leaves the files alone, so this
        // can be called before and after a sweep without disturbing it.
        platform::ForEachEntryWithPrefix(dir_.Wide(), L"", [&](const platform::DirectoryEntry& e) {
            times[platform::Utf8FromWide(e.name)] = e.creationTime;
            return platform::EntryAction::Keep;
        });
        return times;
    }

    // The newest creation time among the entries: "now" for the freshly made files.
    std::uint64_t Newest() const {
        // Stays 0 for an empty directory. Tests add 11 days to the result: measured from the
        // newest entry, the older ones are then at least 11 days old as well, past a retention of
        // 10.
        std::uint64_t newest = 0;
        for (const auto& [name, time] : CreationTimes()) {
            newest = std::max(newest, time);
        }
        return newest;
    }

    // Replaces only the clock; listing and deleting keep the defaults of LogSweepSystem, so files
    // really disappear.
    void Sweep(const std::wstring& base, std::uint64_t days, std::uint64_t now) {
        LogSweepSystem system;
        system.currentTime = [now] { return now; };
        PurgeOldLogs(dir_.Wide(), base, days, system);
    }

    // Holds names from the directory itself only. A file inside a subdirectory does not show up
    // here and has to be checked with Has.
    std::set<std::string> Left() const {
        std::set<std::string> names;
        for (const auto& [name, time] : CreationTimes()) {
            names.insert(name);
        }
        return names;
    }

    TempDirectory dir_;
};

// A file goes only when its creation lies strictly before the cutoff. With now = created + 10 days
// and a retention of 10 the cutoff equals the creation time and the file stays; one tick later the
// cutoff is created + 1 and it goes.
TEST_F(LogSweep, AgeDecidesByCreationTimeAgainstTheCutoff) {
    struct Case {
        const char* name;
        std::int64_t ticksAfterCreation;  // how far "now" lies past the file's creation
        std::uint64_t days;
        bool deleted;
    } cases[] = {
        {"eleven days old", 11 * kFileTimeTicksPerDay, 10, true},
        {"nine days old", 9 * kFileTimeTicksPerDay, 10, false},
        {"exactly at the cutoff", 10 * kFileTimeTicksPerDay, 10, false},
        {"one tick past the cutoff", 10 * kFileTimeTicksPerDay + 1, 10, true},
        {"retention 0, one tick old", 1, 0, true},
        {"retention 0, created this instant", 0, 0, false},
        {"a period beyond the start of the scale", 11 * kFileTimeTicksPerDay, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("tool.someone.INFO") + kSuffix;
        dir_.Write(name);
        // Read back from the platform rather than taken from a clock, since the one-tick cases
        // need the exact value the sweep will compare.
        const std::uint64_t created = CreationTimes().at(name);
        Sweep(L"tool", c.days, created + c.ticksAfterCreation);
        EXPECT_EQ(dir_.Has(name), !c.deleted);
        // Clears a kept file before the next case; when the sweep has already deleted it, remove
        // just returns false.
        fs::remove(dir_.path() / name);
    }
}

// The sweep matches the base name plus a dot. "tool." therefore passes over "tools.someone...",
// "xtool.someone..." and the bare "tool", while "my." also takes the files of a module called
// "my.tool".
TEST_F(LogSweep, OnlyThisModulesFilesInTheDirectoryItselfAreCandidates) {
    struct Case {
        const char* base;
        std::set<std::string> deleted;
    } cases[] = {
        {"tool", {"tool.someone.INFO" + kSuffix, "tool.other.ERROR" + kSuffix}},
        {"my", {"my.someone.INFO" + kSuffix, "my.tool.someone.INFO" + kSuffix}},
        {"my.tool", {"my.tool.someone.INFO" + kSuffix}},
    };
    const std::vector<std::string> names = {"tool.someone.INFO" + kSuffix,
                                            "tool.other.ERROR" + kSuffix,
                                            "tools.someone.INFO" + kSuffix,
                                            "other.tool.someone.INFO" + kSuffix,
                                            "my.someone.INFO" + kSuffix,
                                            "my.tool.someone.INFO" + kSuffix,
                                            "tool",
                                            "xtool.someone.INFO" + kSuffix};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        for (const std::string& name : names) {
            dir_.Write(name);
        }
        // The files below carry matching names and are old enough, so their survival shows that
        // the sweep does not descend into subdirectories.
        fs::create_directory(dir_.path() / "sub");
        dir_.Write("sub/tool.someone.INFO" + kSuffix);
        dir_.Write("sub/my.someone.INFO" + kSuffix);

        Sweep(platform::WideFromUtf8(c.base), 10, Newest() + 11 * kFileTimeTicksPerDay);
        for (const std::string& name : names) {
            EXPECT_EQ(dir_.Has(name), c.deleted.count(name) == 0) << name;
        }
        EXPECT_TRUE(dir_.Has("sub/tool.someone.INFO" + kSuffix));
        EXPECT_TRUE(dir_.Has("sub/my.someone.INFO" + kSuffix));
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            fs::remove_all(entry.path());
        }
    }
}

// Six entries match the prefix and are past their time, but only the four plain files may go.
// Whatever order the directory is listed in, a refusal must not end the sweep early.
TEST_F(LogSweep, RefusedEntriesStayAndTheSweepGoesOn) {
    const std::vector<std::string> old = {"tool.a.INFO" + kSuffix, "tool.b.INFO" + kSuffix,
                                          "tool.c.INFO" + kSuffix, "tool.d.INFO" + kSuffix};
    for (const std::string& name : old) {
        dir_.Write(name);
    }
    // A matching subdirectory, with a matching file inside it, and a read-only log file.
    fs::create_directory(dir_.path() / ("tool.dir" + kSuffix));
    dir_.Write("tool.dir" + kSuffix + "/tool.inner.INFO" + kSuffix);
    const fs::path readOnly = dir_.Write("tool.readonly.INFO" + kSuffix);
    // POSIX lets a file without write permission be unlinked if its directory is writable, so
    // there the refusal has to come from the platform layer and not from the system.
    fs::permissions(readOnly,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    Sweep(L"tool", 10, Newest() + 11 * kFileTimeTicksPerDay);
    EXPECT_EQ(Left(),
              (std::set<std::string>{"tool.dir" + kSuffix, "tool.readonly.INFO" + kSuffix}));
    EXPECT_TRUE(dir_.Has("tool.dir" + kSuffix + "/tool.inner.INFO" + kSuffix));
}

TEST_F(LogSweep, LastWriteTimePlaysNoPart) {
    if (RunningUnderWine()) {
        GTEST_SKIP() << "Wine reports the last-write time as the creation time; see "
                        "WineReportsTheLastWriteTimeAsTheCreationTime";
    }
    const std::string name = "tool.someone.INFO" + kSuffix;
    dir_.Write(name);
    const std::uint64_t created = CreationTimes().at(name);
    fs::last_write_time(dir_.path() / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    // The file is one day old by creation but was last written about 31 days before this "now".
    // With a retention of 10 it would be deleted if the last write counted.
    Sweep(L"tool", 10, created + 1 * kFileTimeTicksPerDay);
    EXPECT_TRUE(dir_.Has(name));
}

// Windows keeps a file's creation time when its last-write time is set; Wine hands out the
// last-write time as the creation time, so under Wine the sweep decides by the last write.
TEST_F(LogSweep, WineReportsTheLastWriteTimeAsTheCreationTime) {
    if (!RunningUnderWine()) {
        GTEST_SKIP() << "only Wine does this";
    }
    const std::string name = "tool.someone.INFO" + kSuffix;
    dir_.Write(name);
    const std::uint64_t created = CreationTimes().at(name);
    fs::last_write_time(dir_.path() / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    // The reported time moves back about 30 days, so adding 29 still ends about a day before the
    // first reading. The spare day absorbs the time that passes between the steps.
    EXPECT_LT(CreationTimes().at(name) + 29 * kFileTimeTicksPerDay, created);
}

// Records the sweep as a list of events. The clock is read once, before the listing, so all
// entries are measured against one cutoff, and each decision directly follows its own entry
// instead of being collected for later.
TEST_F(LogSweep, EachEntryIsDecidedAsItIsListed) {
    for (const char* name : {"tool.a.INFO", "tool.b.INFO", "tool.c.INFO"}) {
        dir_.Write(name);
    }
    const std::uint64_t now = Newest() + 11 * kFileTimeTicksPerDay;
    std::vector<std::wstring> events;
    LogSweepSystem system;
    system.currentTime = [&] {
        events.push_back(L"clock");
        return now;
    };
    system.forEachEntry =
        [&](const std::wstring& directory, const std::wstring& prefix,
            const std::function<platform::EntryAction(const platform::DirectoryEntry&)>& visit) {
            events.push_back(L"list " + directory + prefix);
            platform::ForEachEntryWithPrefix(
                directory, prefix, [&](const platform::DirectoryEntry& entry) {
                    events.push_back(L"entry " + entry.name);
                    const platform::EntryAction action = visit(entry);
                    // The entry listed before this one is already gone.
                    events.push_back(
                        (action == platform::EntryAction::Delete ? L"delete " : L"keep ") +
                        entry.name);
                    return action;
                });
        };
    PurgeOldLogs(dir_.Wide(), L"tool", 10, system);

    // Eight events: the clock, the listing, then an entry and its decision for each of the three
    // files. The ASSERT keeps the indexing below within bounds.
    ASSERT_EQ(events.size(), 2u + 2 * 3);
    EXPECT_EQ(events[0], L"clock");
    EXPECT_EQ(events[1], L"list " + dir_.Wide() + L"tool.");
    for (std::size_t i = 2; i < events.size(); i += 2) {
        // Compares each pair with itself, so the order of the listing does not matter; substr(6)
        // drops "entry ".
        ASSERT_EQ(events[i].rfind(L"entry ", 0), 0u) << platform::Utf8FromWide(events[i]);
        EXPECT_EQ(events[i + 1], L"delete " + events[i].substr(6));
    }
    EXPECT_TRUE(Left().empty());
}

// The cutoff stops at 0 where the period reaches back beyond the scale. Plain 64-bit arithmetic
// would fail dangerously: UINT64_MAX days wraps to minus one day, so 100 days minus that gives
// 101, a cutoff after "now" that would make fresh files look old.
TEST(LogSweepCutoff, NeverWrapsToALaterMoment) {
    struct Case {
        std::uint64_t now, days, cutoff;
    } cases[] = {
        {100 * kFileTimeTicksPerDay, 10, 90 * kFileTimeTicksPerDay},
        {100 * kFileTimeTicksPerDay, 0, 100 * kFileTimeTicksPerDay},
        {100 * kFileTimeTicksPerDay, 100, 0},
        {100 * kFileTimeTicksPerDay, 101, 0},
        {UINT64_MAX, UINT64_MAX, 0},
        {UINT64_MAX, 1, UINT64_MAX - kFileTimeTicksPerDay},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RetentionCutoff(c.now, c.days), c.cutoff) << c.now << " " << c.days;
    }
}

// Retention 0 is the setting under which nearly any file would be deleted, yet nothing is visited.
// The sweep must also not create the directory it failed to find.
TEST(LogSweepMissing, ADirectoryThatCannotBeListedDeletesNothing) {
    TempDirectory dir;
    const std::wstring missing = dir.Wide() + L"absent" + platform::PathSeparator();
    int visited = 0;
    LogSweepSystem system;
    system.forEachEntry =
        [&](const std::wstring& directory, const std::wstring& prefix,
            const std::function<platform::EntryAction(const platform::DirectoryEntry&)>& visit) {
            platform::ForEachEntryWithPrefix(directory, prefix,
                                             [&](const platform::DirectoryEntry& entry) {
                                                 ++visited;
                                                 return visit(entry);
                                             });
        };
    PurgeOldLogs(missing, L"tool", 0, system);
    EXPECT_EQ(visited, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

}  // namespace
