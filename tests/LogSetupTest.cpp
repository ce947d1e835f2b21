// The texts the logging set-up builds, and the order of its steps, with the system replaced.
#include "logging/LogSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks PrepareLogging without touching the real environment or disk. FakeSystem supplies the
// answers and notes the calls that would change or inspect something; a test adjusts one of its
// fields, passes Get() to PrepareLogging, then compares the returned plan and searches the noted
// calls. Both sides matter: the plan carries the directory, the product name and four file name
// stems, while the calls show whether and in which order the directory was made, swept and
// exported. ResolveProductName is tested directly.
const std::array<std::string, 4> kSeverityNames = {"INFO", "WARNING", "ERROR", "FATAL"};
// A string rather than a character, because adding a wchar_t to a literal such as L"LAD" would
// move a pointer instead of joining text.
const std::wstring kSep(1, platform::PathSeparator());

std::string Narrow(const std::wstring& text) { return platform::Utf8FromWide(text); }

// A system whose environment is a map and whose every call is written down in order.
struct FakeSystem {
    // These defaults, with the fields below, let a full run succeed, so a test needs to change
    // only what it is about. GLOG_PRODUCT_NAME is absent unless a test adds it.
    std::map<std::wstring, std::wstring> environment{{L"LOCALAPPDATA", L"LAD"},
                                                     {L"USERNAME", L"someone"}};
    bool directoryThere = false;
    // Matters only while directoryThere is false; a directory that already stands is not made
    // again.
    platform::MakeDirectoryResult makeResult = platform::MakeDirectoryResult::Created;
    std::wstring executable = L"bin" + kSep + L"tool.exe";
    std::wstring account = L"account";
    std::vector<std::wstring> calls;

    // The lambdas capture this and read the fields when they are called, so the FakeSystem must
    // outlive the returned system and stay where it is.
    LogSetupSystem Get() {
        LogSetupSystem system;
        system.getEnvironment = [this](const std::wstring& name) -> std::optional<std::wstring> {
            const auto found = environment.find(name);
            if (found == environment.end()) {
                // Absent and empty are different answers: a variable set to an empty text is
                // returned as such, and both the product name and the user name depend on the
                // distinction.
                return std::nullopt;
            }
            return found->second;
        };
        system.putEnvironment = [this](const std::wstring& text) {
            // Only noted, not stored in the map, so a later getEnvironment does not see the
            // exported value.
            calls.push_back(L"put " + text);
            return true;
        };
        system.isDirectory = [this](const std::wstring& path) {
            calls.push_back(L"isDirectory " + path);
            return directoryThere;
        };
        system.makeDirectoryTree = [this](const std::wstring& path) {
            calls.push_back(L"make " + path);
            return makeResult;
        };
        // This and the account name are answered without a note in calls, as are environment
        // reads.
        system.executablePath = [this] { return executable; };
        system.accountName = [this] { return account; };
        system.purgeOldLogs = [this](const std::wstring& directory, const std::wstring& base,
                                     std::uint64_t days) {
            // The export comes after the sweep: nothing is exported yet.
            calls.push_back(L"sweep " + directory + L" " + base + L" " + std::to_wstring(days));
        };
        return system;
    }

    // How often `call` was made; what else was called, and in which order, is no concern here.
    std::size_t Count(const std::wstring& call) const {
        // Compares the whole text, so a call with another path or number of days counts as zero.
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // Where the first `call` was made among the calls, or past the end when it was not.
    std::size_t IndexOf(const std::wstring& call) const {
        return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) -
                                        calls.begin());
    }
};

// Ends in a separator, which lets the file name stems be appended directly.
const std::wstring kDirectory =
    L"LAD" + kSep + L"Zorvik" + kSep + L"Logs" + kSep + L"Quaverlintock" + kSep;

// A given name wins, the environment comes next, and UnknownProduct is used only when the variable
// is absent, not when it is empty. The result is then cut after the last separator of either kind,
// on every platform: "a\b/c" and "a/b\c" both give "c", and a name ending in a separator gives an
// empty one.
TEST(LogSetup, ProductNameTable) {
    struct Case {
        std::wstring given;
        std::optional<std::wstring> environment;
        std::wstring expected;
    } cases[] = {
        {L"Quaverlintock", std::nullopt, L"Quaverlintock"},
        {L"Given", L"Other", L"Given"},
        {L"", L"FromEnvironment", L"FromEnvironment"},
        {L"", std::nullopt, L"UnknownProduct"},
        {L"", L"", L""},
        {L"a\\b/c", std::nullopt, L"c"},
        {L"a/b\\c", std::nullopt, L"c"},
        {L"", L"x\\y", L"y"},
        {L"ends\\", std::nullopt, L""},
        {L"ends/", std::nullopt, L""},
        {L"plain name", std::nullopt, L"plain name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.given) + " / " + Narrow(c.environment.value_or(L"(absent)")));
        EXPECT_EQ(ResolveProductName(c.given, c.environment), c.expected);
    }
}

TEST(LogSetup, FullRunMakesSweepsAndExportsInThatOrder) {
    FakeSystem fake;
    const auto plan = PrepareLogging(L"Quaverlintock", 0, 10, kSeverityNames, fake.Get());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->logDirectory, kDirectory);
    EXPECT_EQ(plan->productName, "Quaverlintock");
    // Each step once, and in the order that is required: the directory is made before it is
    // swept, and exported only once swept.
    const std::wstring make = L"make " + kDirectory;
    const std::wstring sweep = L"sweep " + kDirectory + L" tool 10";
    const std::wstring put = L"put ZorvikLogPath=" + kDirectory;
    EXPECT_EQ(fake.Count(make), 1u);
    EXPECT_EQ(fake.Count(sweep), 1u);
    EXPECT_EQ(fake.Count(put), 1u);
    // IndexOf answers calls.size() for a call that was not made, which would pass as "later". The
    // counts above rule that out.
    EXPECT_LT(fake.IndexOf(make), fake.IndexOf(sweep));
    EXPECT_LT(fake.IndexOf(sweep), fake.IndexOf(put));
    const std::string stem = Narrow(kDirectory) + "tool.someone.";
    const std::array<std::string, 4> destinations = {stem + "INFO.", stem + "WARNING.",
                                                     stem + "ERROR.", stem + "FATAL."};
    EXPECT_EQ(plan->destinations, destinations);
}

// A severity gets a destination when its index is at least the minimum: 2 leaves ERROR and FATAL,
// 4 leaves none, and negative values admit all four. INT32_MIN guards against a comparison that
// wraps.
TEST(LogSetup, DestinationsByMinimumSeverity) {
    const std::string stem = Narrow(kDirectory) + "tool.someone.";
    struct Case {
        std::int32_t minFileSeverity;
        std::array<bool, 4> hasFile;
    } cases[] = {
        {0, {true, true, true, true}},     {2, {false, false, true, true}},
        {4, {false, false, false, false}}, {-1, {true, true, true, true}},
        {3, {false, false, false, true}},  {INT32_MIN, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minFileSeverity);
        FakeSystem fake;
        const auto plan =
            PrepareLogging(L"Quaverlintock", c.minFileSeverity, 10, kSeverityNames, fake.Get());
        ASSERT_TRUE(plan);  // even with no file at all, glog is still to be initialised
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(plan->destinations[s], c.hasFile[s] ? stem + kSeverityNames[s] + "." : "")
                << s;
        }
    }
}

// Only the last extension of the file name is dropped: "my.tool.exe" gives "my.tool", and the dot
// in the directory "b.in" plays no part. The user comes from USERNAME, then the account name, then
// "unknown". Separators in it become underscores, so "../up/x" turns into ".._up_x" and the file
// stays in the log directory.
TEST(LogSetup, ModuleBaseNameAndUserName) {
    struct Case {
        std::wstring executable;
        std::optional<std::wstring> user;
        std::wstring account;
        // The user name is not part of it: the sweep is told the module alone and so covers the
        // files of other users too.
        std::wstring base;  // what the sweep is told
        std::string stem;   // after the directory
    } cases[] = {
        {L"bin" + kSep + L"my.tool.exe", L"someone", L"account", L"my.tool", "my.tool.someone."},
        {L"bin" + kSep + L"tool", L"someone", L"account", L"tool", "tool.someone."},
        {L"b.in" + kSep + L"tool.exe", L"someone", L"account", L"tool", "tool.someone."},
        {L"bin" + kSep + L"tool.exe", std::nullopt, L"account", L"tool", "tool.account."},
        {L"bin" + kSep + L"tool.exe", std::nullopt, L"", L"tool", "tool.unknown."},
        {L"bin" + kSep + L"tool.exe", L"", L"account", L"tool", "tool.."},
        {L"bin" + kSep + L"tool.exe", L"J\u00f6rg \u0141", L"account", L"tool",
         "tool.J\xc3\xb6rg \xc5\x81."},
        // A user name adds no path component, whichever separator it holds.
        {L"bin" + kSep + L"tool.exe", L"..\\..\\escaped", L"account", L"tool",
         "tool..._.._escaped."},
        {L"bin" + kSep + L"tool.exe", L"../up/x", L"account", L"tool", "tool..._up_x."},
        {L"bin" + kSep + L"tool.exe", std::nullopt, L"dom\\acc/t", L"tool", "tool.dom_acc_t."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.executable) + " " + c.stem);
        FakeSystem fake;
        fake.executable = c.executable;
        fake.account = c.account;
        if (c.user) {
            fake.environment[L"USERNAME"] = *c.user;
        } else {
            // The fake starts with a USERNAME, so the absent case has to take it out.
            fake.environment.erase(L"USERNAME");
        }
        const auto plan = PrepareLogging(L"Quaverlintock", 0, 10, kSeverityNames, fake.Get());
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->destinations[0], Narrow(kDirectory) + c.stem + "INFO.");
        EXPECT_EQ(fake.Count(L"sweep " + kDirectory + L" " + c.base + L" 10"), 1u);
    }
}

// The product name is joined as a path part even when it is empty, which leaves the separator
// before it and the one after it side by side.
TEST(LogSetup, EmptyProductNameEndsTheDirectoryInTwoSeparators) {
    FakeSystem fake;
    fake.environment[L"GLOG_PRODUCT_NAME"] = L"";
    const auto plan = PrepareLogging(L"", 0, 10, kSeverityNames, fake.Get());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->logDirectory, L"LAD" + kSep + L"Zorvik" + kSep + L"Logs" + kSep + kSep);
    EXPECT_EQ(plan->productName, "");
}

// Only Failed ends the set-up, and it does so before the sweep and the export. AlreadyExists goes
// on even though isDirectory said no. The first row pairs a standing directory with Failed to
// prove that the result is not consulted there.
TEST(LogSetup, WhereTheDirectoryStandsOrCannotBeMade) {
    using platform::MakeDirectoryResult;
    struct Case {
        const char* name;
        bool directoryThere;
        MakeDirectoryResult makeResult;
        bool planned;
        bool madeCalled;
    } cases[] = {
        {"already a directory", true, MakeDirectoryResult::Failed, true, false},
        {"made fresh", false, MakeDirectoryResult::Created, true, true},
        {"something else stands there", false, MakeDirectoryResult::AlreadyExists, true, true},
        {"cannot be made", false, MakeDirectoryResult::Failed, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem fake;
        fake.directoryThere = c.directoryThere;
        fake.makeResult = c.makeResult;
        const auto plan = PrepareLogging(L"Quaverlintock", 0, 10, kSeverityNames, fake.Get());
        EXPECT_EQ(plan.has_value(), c.planned);
        EXPECT_EQ(fake.Count(L"make " + kDirectory), c.madeCalled ? 1u : 0u);
        EXPECT_EQ(fake.Count(L"sweep " + kDirectory + L" tool 10"), c.planned ? 1u : 0u);
        EXPECT_EQ(fake.Count(L"put ZorvikLogPath=" + kDirectory), c.planned ? 1u : 0u);
    }
}

TEST(LogSetup, NoLocalAppDataDoesNothingAtAll) {
    FakeSystem fake;
    fake.environment.erase(L"LOCALAPPDATA");
    EXPECT_FALSE(PrepareLogging(L"Quaverlintock", 0, 10, kSeverityNames, fake.Get()));
    // No directory was looked for or made, nothing swept and nothing exported.
    EXPECT_TRUE(fake.calls.empty());
}

// UINT64_MAX would come out changed if the value passed through a signed or narrower type on its
// way, and 0 must not be taken for "not set".
TEST(LogSetup, RetentionReachesTheSweepUnchanged) {
    for (std::uint64_t days : {std::uint64_t{0}, std::uint64_t{10}, UINT64_MAX}) {
        FakeSystem fake;
        ASSERT_TRUE(PrepareLogging(L"Quaverlintock", 0, days, kSeverityNames, fake.Get()));
        EXPECT_EQ(fake.Count(L"sweep " + kDirectory + L" tool " + std::to_wstring(days)), 1u);
    }
}

// The lengths lie far beyond the 260 characters of a classic Windows path, so a fixed buffer would
// cut them. The last character is a surrogate pair where wchar_t has 16 bits and one unit where it
// has 32; either way it must become the same four UTF-8 bytes.
TEST(LogSetup, LongAndOddTextsHaveNoLengthLimit) {
    FakeSystem fake;
    const std::wstring longValue(5000, L'd');
    fake.environment[L"LOCALAPPDATA"] = longValue;
    fake.environment[L"USERNAME"] = std::wstring(3000, L'u') + L"\u00e9\U0001F600";
    const auto plan = PrepareLogging(L"Quaverlintock", 0, 10, kSeverityNames, fake.Get());
    ASSERT_TRUE(plan);
    const std::string expected = Narrow(longValue + kSep + L"Zorvik" + kSep + L"Logs" + kSep +
                                        L"Quaverlintock" + kSep + L"tool.") +
                                 std::string(3000, 'u') + "\xc3\xa9\xf0\x9f\x98\x80" + ".FATAL.";
    EXPECT_EQ(plan->destinations[3], expected);
    // Equal lengths mean that no terminator or other zero character was counted into the string
    // during conversion.
    EXPECT_EQ(plan->destinations[3].size(), std::strlen(plan->destinations[3].c_str()));
}

}  // namespace
