// The crash-state model on traces written by hand: each expected set of states is worked out here
// from what a file system may keep of a run's names and data, not taken from the model's output.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "PowerCut.h"

namespace {

using powercut::CrashModel;
using powercut::FileState;
using powercut::Kind;
using powercut::Labels;
using powercut::Location;
using powercut::Model;
using powercut::Operation;
using powercut::State;
using Trace = std::vector<Operation>;
using States = std::set<State>;

// Tables whose expected states are the same under both models loop over this. Where the models
// differ, the row carries its own Model instead.
constexpr Model kBothModels[] = {Model::Ordered, Model::Weak};

// Whole and Torn of one label are different states, so an expected set must list both wherever a
// write was not flushed before the cut.
FileState Whole(const std::string& label) { return {label, true}; }
FileState Torn(const std::string& label) { return {label, false}; }

const char* NameOf(Model model) { return model == Model::Ordered ? "ordered" : "weak"; }

// The whole trace goes to the constructor whatever the cut, so operations after the cut must be
// able to succeed too. The sets are compared exactly: a state too many fails as surely as one
// missing, while the order in which a row lists its states does not matter.
void ExpectStates(const Labels& before, const Trace& trace, std::size_t cut, Model model,
                  const States& expected) {
    // The rows of a table share the one EXPECT_EQ below, so without this a failure would not tell
    // which cut or model it came from.
    SCOPED_TRACE(std::string("cut after ") + std::to_string(cut) + " operations, " + NameOf(model));
    EXPECT_EQ(CrashModel(before, trace).StatesAfter(cut, model), expected);
}

const Labels kParkedModule = {{"app", {{"opengl32software.dll", "module"}}}};

// With a single unsettled change, the prefixes of the ordered model and the combinations of the
// weak one are the same two: nothing lasted, or the rename did. That is why each row holds for
// both models. A rename counts as one change, so no state shows both names or neither.
TEST(PowerCutModel, ARenameLastsOnlyOnceItsDirectoryIsFlushed) {
    const Operation rename{Kind::Rename, "app/opengl32software.dll", "app/opengl32.dll", false};
    const Operation flushDir{Kind::FlushDir, "app"};
    const Trace renamed = {rename, flushDir};
    // Flushing the file makes its data durable, not its new name.
    const Trace fileFlushed = {rename, {Kind::Flush, "app/opengl32.dll"}, flushDir};
    const State parked = {{"app", {{"opengl32software.dll", Whole("module")}}}};
    const State active = {{"app", {{"opengl32.dll", Whole("module")}}}};
    // Cut 0 leaves only the tree before the run, cut 1 either name, and cut 2 only the new one. In
    // fileFlushed the same certainty comes one operation later, at cut 3, because the Flush
    // between adds nothing to the name.
    const struct {
        const Trace& trace;
        std::size_t cut;
        States expected;
    } rows[] = {
        {renamed, 0, {parked}},     {renamed, 1, {parked, active}},
        {renamed, 2, {active}},     {fileFlushed, 2, {parked, active}},
        {fileFlushed, 3, {active}},
    };
    for (const auto& row : rows) {
        for (const Model model : kBothModels) {
            ExpectStates(kParkedModule, row.trace, row.cut, model, row.expected);
        }
    }
}

// The copy of an install in place of the original: unflushed, it may come back torn under the very
// name that held the module.
TEST(PowerCutModel, ACopyComesBackTornUnderItsNewNameUnlessFlushedFirst) {
    const std::string temporary = "opengl32software.dll.a1b2c3.part";
    const Operation create{Kind::Create, "app/" + temporary};
    // The third argument is the source, not the target: the temporary takes the label its source
    // has at that moment, "module". The copy therefore cannot be told from the original by its
    // label, only by being torn.
    const Operation write{Kind::Write, create.path, "app/opengl32software.dll"};
    const Operation flush{Kind::Flush, create.path};
    const Operation rename{Kind::Rename, create.path, "app/opengl32software.dll", true};
    const Operation flushDir{Kind::FlushDir, "app"};
    const Trace flushed = {create, write, flush, rename, flushDir};
    const Trace unflushed = {create, write, rename, flushDir};

    // Two outcomes share this form when the file is whole: the old file still under its name, or
    // the copy renamed over it. Their labels are equal, so they count as one state.
    const auto parked = [](FileState file) {
        return State{{"app", {{"opengl32software.dll", file}}}};
    };
    // The rename has not lasted here, so the installed name still leads to the original file. That
    // file was never written to and stays whole, whatever became of the temporary.
    const auto besideTemporary = [&](FileState file) {
        return State{{"app", {{"opengl32software.dll", Whole("module")}, {temporary, file}}}};
    };
    // Take the unflushed trace at cut 3. If no name lasted, the module is whole. If only the
    // create lasted, the temporary stands beside it, whole or torn. If the rename lasted, the copy
    // holds the module's name, whole or torn. The whole module occurs twice, which leaves four
    // distinct states. At cut 4 the directory's flush rules out the temporary's name but not the
    // torn data.
    const struct {
        const Trace& trace;
        std::size_t cut;
        States expected;
    } rows[] = {
        {flushed, 5, {parked(Whole("module"))}},
        {unflushed, 4, {parked(Whole("module")), parked(Torn("module"))}},
        // Before the directory's flush the temporary's name may have persisted, or the rename.
        {flushed, 4, {parked(Whole("module")), besideTemporary(Whole("module"))}},
        {unflushed,
         3,
         {parked(Whole("module")), parked(Torn("module")), besideTemporary(Whole("module")),
          besideTemporary(Torn("module"))}},
    };
    for (const auto& row : rows) {
        for (const Model model : kBothModels) {
            ExpectStates(kParkedModule, row.trace, row.cut, model, row.expected);
        }
    }
}

// The link must be durable in d2 before the name in d1 goes. Otherwise the weak model can keep the
// unlink and lose the link, and no name leads to the file any more.
TEST(PowerCutModel, ALinkThenAnUnlinkAcrossTwoDirectories) {
    const Labels before = {{"d1", {{"m", "module"}}}};
    const Operation link{Kind::Link, "d1/m", "d2/m"};
    const Operation unlink{Kind::Unlink, "d1/m"};
    const Trace noFlush = {link, unlink};
    const Trace targetFlushed = {link, {Kind::FlushDir, "d2"}, unlink};
    // Flushing d1 before the unlink settles nothing more than targetFlushed does: a directory's
    // flush covers only changes made before it, so the unlink stays open and both rows expect the
    // same two states.
    const Trace bothFlushed = {link, {Kind::FlushDir, "d1"}, {Kind::FlushDir, "d2"}, unlink};

    const State first = {{"d1", {{"m", Whole("module")}}}};
    const State both = {{"d1", {{"m", Whole("module")}}}, {"d2", {{"m", Whole("module")}}}};
    const State moved = {{"d2", {{"m", Whole("module")}}}};
    // The unlink alone lasted. d1 then holds no name and d2 never got one, and since directories
    // without names are left out, the state is an empty map.
    const State gone = {};
    const struct {
        const Trace& trace;
        Model model;
        States expected;
    } rows[] = {
        {noFlush, Model::Ordered, {first, both, moved}},
        {noFlush, Model::Weak, {first, both, moved, gone}},
        {targetFlushed, Model::Ordered, {both, moved}},
        {targetFlushed, Model::Weak, {both, moved}},
        {bothFlushed, Model::Ordered, {both, moved}},
        {bothFlushed, Model::Weak, {both, moved}},
    };
    for (const auto& row : rows) {
        ExpectStates(before, row.trace, row.trace.size(), row.model, row.expected);
    }
}

TEST(PowerCutModel, TwoNamesOfOneFileShareItsData) {
    const Labels before = {{"d1", {{"m", "module"}}}};
    // The two directory flushes make every name durable, but there is no Flush of the file, so its
    // data stays open at the end of the trace.
    const Trace trace = {{Kind::Create, "d1/t"},
                         {Kind::Write, "d1/t", "d1/m"},
                         {Kind::Link, "d1/t", "d2/t"},
                         {Kind::FlushDir, "d1"},
                         {Kind::FlushDir, "d2"}};
    // One argument fills both places because d1/t and d2/t lead to one file. They are whole or
    // torn together, giving two states and not four. The source d1/m is only read and stays whole.
    const auto linked = [](FileState file) {
        return State{{"d1", {{"m", Whole("module")}, {"t", file}}}, {"d2", {{"t", file}}}};
    };
    for (const Model model : kBothModels) {
        ExpectStates(before, trace, trace.size(), model,
                     {linked(Whole("module")), linked(Torn("module"))});
    }
}

// The rename changes two directories but remains one operation: the file is at the old place or at
// the new one, never at both or at neither. After the flush of just one directory, whichever it
// is, both outcomes are still possible.
TEST(PowerCutModel, ARenameAcrossDirectoriesIsSettledOnceBothAreFlushed) {
    const Labels before = {{"downloads", {{"m.dll", "module"}}}};
    const Operation rename{Kind::Rename, "downloads/m.dll", "app/opengl32software.dll", false};
    const Trace targetFirst = {rename, {Kind::FlushDir, "app"}, {Kind::FlushDir, "downloads"}};
    const Trace sourceFirst = {rename, {Kind::FlushDir, "downloads"}, {Kind::FlushDir, "app"}};
    const State there = {{"downloads", {{"m.dll", Whole("module")}}}};
    const State here = {{"app", {{"opengl32software.dll", Whole("module")}}}};
    const struct {
        const Trace& trace;
        std::size_t cut;
        States expected;
    } rows[] = {
        {targetFirst, 1, {there, here}}, {targetFirst, 2, {there, here}}, {targetFirst, 3, {here}},
        {sourceFirst, 2, {there, here}}, {sourceFirst, 3, {here}},
    };
    for (const auto& row : rows) {
        for (const Model model : kBothModels) {
            ExpectStates(before, row.trace, row.cut, model, row.expected);
        }
    }
}

// Names persisting in their order keep the first rename whenever the second lasted; a weak file
// system may keep the second alone.
TEST(PowerCutModel, OrderedAndWeakDifferOnRenamesInTwoDirectories) {
    const Labels before = {{"a", {{"x", "one"}}}, {"b", {{"y", "two"}}}};
    const Trace renames = {{Kind::Rename, "a/x", "a/x2", false},
                           {Kind::Rename, "b/y", "b/y2", false}};
    Trace secondFlushed = renames;
    // Only b is flushed. Under the ordered model the durable second rename brings the earlier one
    // in a with it, leaving one state. Under the weak model the rename in a stays open, leaving
    // two.
    secondFlushed.push_back({Kind::FlushDir, "b"});
    const auto state = [](const char* inA, const char* inB) {
        return State{{"a", {{inA, Whole("one")}}}, {"b", {{inB, Whole("two")}}}};
    };
    // Without a flush, two independent renames give three prefixes in the ordered model (none, the
    // first, both) and four combinations in the weak one. The extra state is ("x", "y2"), the
    // second rename without the first.
    const struct {
        const Trace& trace;
        Model model;
        States expected;
    } rows[] = {
        {renames, Model::Ordered, {state("x", "y"), state("x2", "y"), state("x2", "y2")}},
        {renames,
         Model::Weak,
         {state("x", "y"), state("x2", "y"), state("x2", "y2"), state("x", "y2")}},
        {secondFlushed, Model::Ordered, {state("x2", "y2")}},
        {secondFlushed, Model::Weak, {state("x", "y2"), state("x2", "y2")}},
    };
    for (const auto& row : rows) {
        ExpectStates(before, row.trace, row.trace.size(), row.model, row.expected);
    }
}

// Each trace ends with a flush of the only directory and is cut at its end, so all names are
// settled and the expected states can differ only in the data.
TEST(PowerCutModel, TheDataOfAFileIsDecidedByItsLastWriteAndFlush) {
    const Labels before = {{"d", {{"a", "one"}, {"b", "two"}}}};
    const Operation create{Kind::Create, "d/t"};
    const Operation copyA{Kind::Write, "d/t", "d/a"};
    const Operation copyB{Kind::Write, "d/t", "d/b"};
    const Operation flush{Kind::Flush, "d/t"};
    const Operation flushDir{Kind::FlushDir, "d"};
    const auto with = [](FileState t) {
        return State{{"d", {{"a", Whole("one")}, {"b", Whole("two")}, {"t", t}}}};
    };
    // In "written again after a flush" the flushed "one" is not a possible outcome of its own:
    // once copyB has begun, t is "two", whole or torn. The flush in "flushed before its write"
    // likewise does nothing for the write that follows it.
    const struct {
        const char* what;
        Trace trace;
        States expected;
    } rows[] = {
        {"never written", {create, flushDir}, {with(Whole(""))}},
        {"flushed after its write", {create, copyA, flush, flushDir}, {with(Whole("one"))}},
        {"flushed before its write",
         {create, flush, copyA, flushDir},
         {with(Whole("one")), with(Torn("one"))}},
        {"written again after a flush",
         {create, copyA, flush, copyB, flushDir},
         {with(Whole("two")), with(Torn("two"))}},
        {"flushed under a second name",
         {create, copyA, {Kind::Link, "d/t", "d/u"}, {Kind::Flush, "d/u"}, flushDir},
         {State{{"d",
                 {{"a", Whole("one")},
                  {"b", Whole("two")},
                  {"t", Whole("one")},
                  {"u", Whole("one")}}}}}},
        {"copied from a copy",
         {create,
          copyA,
          flush,
          {Kind::Create, "d/u"},
          {Kind::Write, "d/u", "d/t"},
          {Kind::Flush, "d/u"},
          flushDir},
         {State{{"d",
                 {{"a", Whole("one")},
                  {"b", Whole("two")},
                  {"t", Whole("one")},
                  {"u", Whole("one")}}}}}},
        // The copy holds what its source held when it was made, not what that name holds later.
        {"its source replaced afterwards",
         {create, copyA, flush, {Kind::Rename, "d/b", "d/a", true}, flushDir},
         {State{{"d", {{"a", Whole("two")}, {"t", Whole("one")}}}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const Model model : kBothModels) {
            ExpectStates(before, row.trace, row.trace.size(), model, row.expected);
        }
    }
}

// One directory spelled in the ways the program may form it: mixed separators on Windows,
// redundant parts everywhere.
TEST(PowerCutModel, SpellingsOfOneDirectoryAreOneDirectory) {
#ifdef _WIN32
    const std::string before = "C:\\users\\x\\app";
    const std::string parked = "C:/users/x/app\\opengl32software.dll";
    const std::string active = "C:\\users\\x\\app/opengl32.dll";
    const std::string flushed = "C:/users/x/app\\";
    const std::string normal = "C:/users/x/app";
#else
    // The tree before the run is keyed by a spelling that is not the normal one, so the model has
    // to normalize its directories as well as the paths in the trace.
    const std::string before = "/home/x/app/";
    const std::string parked = "/home/x/app/./opengl32software.dll";
    // The ".." is resolved on the text alone; no directory lib has to exist.
    const std::string active = "/home/x//lib/../app/opengl32.dll";
    const std::string flushed = "/home/x/app/.";
    const std::string normal = "/home/x/app";
#endif
    EXPECT_EQ(powercut::Locate(parked), (Location{normal, "opengl32software.dll"}));
    EXPECT_EQ(powercut::Locate(active), (Location{normal, "opengl32.dll"}));
    EXPECT_EQ(powercut::NormalDirectory(flushed), normal);
    EXPECT_EQ(powercut::NormalDirectory(before), normal);
    // Had the spellings been told apart, the rename would find no file, or stay unsettled.
    const Trace trace = {{Kind::Rename, parked, active, false}, {Kind::FlushDir, flushed}};
    for (const Model model : kBothModels) {
        // A single state is expected, under the normal spelling. It needs the rename to find its
        // file under `before` and the FlushDir to match the directory of both names.
        ExpectStates({{before, {{"opengl32software.dll", "module"}}}}, trace, 2, model,
                     {{{normal, {{"opengl32.dll", Whole("module")}}}}});
    }
}

TEST(PowerCutModel, PathsSplitIntoDirectoryAndName) {
    const struct {
        const char* path;
        Location expected;
    } rows[] = {
        {"opengl32.dll", {".", "opengl32.dll"}},
        {"./opengl32.dll", {".", "opengl32.dll"}},
        {"app/sub/../opengl32.dll", {"app", "opengl32.dll"}},
        {"/opengl32.dll", {"/", "opengl32.dll"}},
        {"app/modul\xc3\xa9.dll", {"app", "modul\xc3\xa9.dll"}},
#ifdef _WIN32
        {"C:\\opengl32.dll", {"C:/", "opengl32.dll"}},
#else
        // Only Windows separates with a backslash.
        {"app\\opengl32.dll", {".", "app\\opengl32.dll"}},
#endif
    };
    for (const auto& row : rows) {
        EXPECT_EQ(powercut::Locate(row.path), row.expected) << row.path;
    }
    // These end in a separator, ".." or ".", so they name no file in a directory. NormalDirectory,
    // in contrast, must accept such spellings, as the test above shows.
    for (const char* noFile : {"app/", "app/..", "."}) {
        EXPECT_THROW(powercut::Locate(noFile), std::invalid_argument) << noFile;
    }
}

TEST(PowerCutModel, ARecordedLineReadsBackAsItsOperation) {
    const struct {
        std::string line;
        Operation expected;
    } rows[] = {
        {"seam: op\tcreate\tC:/u/app\\opengl32.dll.a1b2c3.part",
         {Kind::Create, "C:/u/app\\opengl32.dll.a1b2c3.part"}},
        {"seam: op\twrite\tapp/t.part\tapp/opengl32software.dll",
         {Kind::Write, "app/t.part", "app/opengl32software.dll"}},
        {"seam: op\tflush\tapp/t.part", {Kind::Flush, "app/t.part"}},
        {"seam: op\trename\tapp/t.part\tapp/opengl32.dll\tnoreplace",
         {Kind::Rename, "app/t.part", "app/opengl32.dll", false}},
        {"seam: op\trename\tapp/t\tapp/opengl32software.dll\treplace",
         {Kind::Rename, "app/t", "app/opengl32software.dll", true}},
        {"seam: op\trename\tapp/t\tapp/modul\xc3\xa9.dll\tnoreplace",
         {Kind::Rename, "app/t", "app/modul\xc3\xa9.dll", false}},
        {"seam: op\tlink\td1/m\td2/m", {Kind::Link, "d1/m", "d2/m"}},
        {"seam: op\tunlink\tapp/t", {Kind::Unlink, "app/t"}},
        {"seam: op\tflushdir\tC:\\u\\app", {Kind::FlushDir, "C:\\u\\app"}},
    };
    // Paths pass through in both directions unchanged, mixed separators and UTF-8 bytes included;
    // normalizing is left to the model. A CRLF line end is accepted when reading and is absent
    // from what RecordedLine writes.
    for (const auto& row : rows) {
        EXPECT_EQ(powercut::ParseRecordedLine(row.line), row.expected) << row.line;
        EXPECT_EQ(powercut::ParseRecordedLine(row.line + "\r\n"), row.expected) << row.line;
        EXPECT_EQ(powercut::RecordedLine(row.expected), row.line);
    }
}

TEST(PowerCutModel, OtherLinesRecordNoOperationAndBrokenRecordsThrow) {
    // The last of these contains a full record, but not at the start of the line, so it does not
    // count as one.
    for (const char* other : {"", "seam: calls 31", "seam: point source-examined 8",
                              "seam: end 7 renameat2", "I0101 seam: op\tunlink\tapp/t"}) {
        EXPECT_EQ(powercut::ParseRecordedLine(other), std::nullopt) << other;
    }
    // In turn: two unknown kinds, a rename without its flag, one with an unknown flag, a field too
    // many, an empty path, a write without its source, and a link whose first path is empty.
    for (const char* broken :
         {"seam: op\tmove\ta\tb", "seam: op\texchange\ta\tb", "seam: op\trename\ta\tb",
          "seam: op\trename\ta\tb\tmaybe", "seam: op\tunlink\ta\tb", "seam: op\tunlink\t",
          "seam: op\twrite\ta", "seam: op\tlink\t\tb"}) {
        EXPECT_THROW(powercut::ParseRecordedLine(broken), std::invalid_argument) << broken;
    }
}

// A trace that could not have come from a run on that tree is a broken recording or a wrong tree
// before it, and must not quietly yield states.
TEST(PowerCutModel, ATraceThatCouldNotHaveSucceededIsRefused) {
    const Labels before = {{"d", {{"a", "one"}, {"b", "two"}}}};
    // The last operation of each trace is the impossible one. In the third, d/a exists at the
    // start but the rename before has taken it away, so the check must follow the tree as it
    // changes. The second is refused because d/b is taken and the rename was recorded as not
    // replacing.
    const Trace rows[] = {
        {{Kind::Rename, "d/missing", "d/c", false}},
        {{Kind::Rename, "d/a", "d/b", false}},
        {{Kind::Rename, "d/a", "e/c", false}, {Kind::Unlink, "d/a"}},
        {{Kind::Create, "d/a"}},
        {{Kind::Link, "d/a", "d/b"}},
        {{Kind::Write, "d/a", "d/missing"}},
        {{Kind::Flush, "d/missing"}},
    };
    for (const Trace& trace : rows) {
        // The constructor itself must throw, before any states are asked for.
        EXPECT_THROW(CrashModel(before, trace), std::invalid_argument)
            << powercut::RecordedLine(trace.back());
    }
}

TEST(PowerCutModel, TooManyUnsettledNamesToCombineFailLoudly) {
    Labels before;
    Trace trace;
    // The bound is inclusive on purpose of the limit: i runs from 0 to 16, giving 17 unsettled
    // renames, one more than the weak model will combine.
    for (std::size_t i = 0; i <= CrashModel::kMostUnsettled; ++i) {
        const std::string name = "f" + std::to_string(i);
        before["d"][name] = name;
        trace.push_back({Kind::Rename, "d/" + name, "d/" + name + ".moved", false});
    }
    // Building the model succeeds with any number of open names here; the limit applies only when
    // states are enumerated.
    const CrashModel unsettled(before, trace);
    EXPECT_THROW(unsettled.StatesAfter(trace.size(), Model::Weak), std::length_error);
    // The ordered model has one state per prefix, however many there are.
    EXPECT_EQ(unsettled.StatesAfter(trace.size(), Model::Ordered).size(), trace.size() + 1);

    // The limit counts unsettled names, not operations. The trace is now longer, yet the flush
    // settles all 17 renames and the weak model has a single state left.
    trace.push_back({Kind::FlushDir, "d"});
    EXPECT_EQ(CrashModel(before, trace).StatesAfter(trace.size(), Model::Weak).size(), 1u);
}

}  // namespace
