// Moves a module by a durable copy: temporary file, flush, atomic renames, then removal.
#include "switcher/MoveFileByCopy.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <optional>
#include <string>

namespace {

using platform::SourceFile;
using platform::StepResult;
using platform::TemporaryFile;

// The temporary's name: "<target>.<tag>.part", the tag six letters or digits, as in
// "opengl32.dll.h3Xq0b.part". Made and recognised from these alone.
constexpr int kTagLength = 6;
constexpr char kTemporarySuffix[] = ".part";
// Enough tries that only a directory full of someone else's files under our names stops us.
constexpr int kTemporaryNameTries = 64;

QString TemporaryNameFor(const QString& target) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString tag;
    for (int i = 0; i < kTagLength; ++i) {
        tag += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(62)]);
    }
    return target + QLatin1Char('.') + tag + QLatin1String(kTemporarySuffix);
}

bool IsModule(const SourceFile& source) {
    const SourceFile::Kind kind = source.kind();
    return (kind == SourceFile::Kind::Regular || kind == SourceFile::Kind::LinkToRegular) &&
           source.size() > 0;  // an empty file is no module
}

// Fills a new temporary with a complete, flushed copy of `source` and its access; false when any
// step fails, and the temporary then goes with its object.
bool FillCopy(TemporaryFile& temporary, SourceFile& source) {
    platform::ReachedStopPoint(kStopTemporaryCreated);
    if (!temporary.CopyFrom(source) || !temporary.TakeAccessOf(source) || !temporary.Flush()) {
        return false;
    }
    platform::ReachedStopPoint(kStopCopyFlushed);
    return true;
}

// A complete, flushed copy of `source` in a new temporary file beside `target`, with the source's
// access; nothing, and no file left behind, when any step fails.
std::optional<TemporaryFile> WriteCopy(SourceFile& source, const QString& target) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        StepResult created = StepResult::Failed;
        TemporaryFile temporary = TemporaryFile::Create(Wide(TemporaryNameFor(target)), &created);
        if (created == StepResult::TargetExists) {
            continue;  // another run's temporary file, or a stranger's: never ours to touch
        }
        if (created != StepResult::Done || !FillCopy(temporary, source)) {
            return std::nullopt;
        }
        return temporary;
    }
    return std::nullopt;
}

// Where two names cannot be exchanged (Windows), the source's was looked at right before it was
// taken: another run may have moved the module on in that moment, so that this copy now stands as
// a second name beside its own. The copy goes when the target holds the very same bytes; a
// different file there stays, and so does the copy: both names are taken.
Outcome SettleBesideAnotherRun(TemporaryFile& copy, const QString& target) {
    SourceFile there = SourceFile::Open(Wide(target));
    if (there.kind() == SourceFile::Kind::Missing) {
        return Outcome::NotDone;  // gone again: the copy holds the source's name alone
    }
    if (!IsModule(there) || !copy.HoldsTheBytesOf(there)) {
        return Outcome::BothNames;
    }
    there.Close();
    const Outcome removed = TakeStep([&] { return copy.Remove(); }, DirectoryOf(target));
    // Moved, by the other run; a copy that cannot be removed stands beside it.
    return removed == Outcome::NotDone ? Outcome::BothNames : removed;
}

// The copy holds the source's name: it takes the target's, durably, or goes back to the source's.
Outcome MoveCopyOn(TemporaryFile& copy, const QString& source, const QString& target) {
    const auto rename = [&] {
        const StepResult renamed = copy.RenameTo(Wide(target));
        if (renamed == StepResult::Done) {
            platform::ReachedStopPoint(kStopFinalName);
        }
        return renamed;
    };
    StepResult why = StepResult::Failed;
    const Outcome moved = TakeStep(
        rename, DirectoryOf(target), [&] { return copy.RenameTo(Wide(source)); }, &why);
    return moved == Outcome::NotDone && why == StepResult::TargetExists
               ? SettleBesideAnotherRun(copy, target)
               : moved;
}

// Another program has the source open, sharing its deletion, and the file system will not replace
// an open file (Windows): the copy takes the target's name beside the source, which is removed
// afterwards, as long as it is still the file that was copied.
Outcome MoveBesideHeldSource(TemporaryFile& copy, const QString& source, const QString& target,
                             const platform::FileIdentity& copied) {
    SourceFile again = SourceFile::Open(Wide(source));
    if (!IsModule(again) || !(again.nameIdentity() == copied)) {
        return Outcome::NotDone;
    }
    return NameThenReleaseSource([&] { return copy.RenameTo(Wide(target)); },
                                 [&] { return copy.Remove(); }, again, source, target);
}

}  // namespace

Outcome MoveFileByCopy(const QString& source, const QString& target) {
    SourceFile original = SourceFile::Open(Wide(source));
    platform::ReachedStopPoint(kStopSourceExamined);
    if (!IsModule(original)) {
        return Outcome::NotDone;
    }
    std::optional<TemporaryFile> copy = WriteCopy(original, target);
    if (!copy) {
        return Outcome::NotDone;
    }
    // The name is what gets replaced: the file itself, or a link to it.
    const platform::FileIdentity copied = original.nameIdentity();
    // Windows cannot replace a file that is open, this run's own handle included.
    original.Close();
    // The copy takes the source's own name in its place, in one atomic step, as long as the name
    // is still the file that was copied: from here on it holds the module's bytes, complete and
    // flushed, whatever happens next. That name need not be durable before the next step: whether
    // a power cut keeps either rename or both, one name holds the whole module.
    switch (copy->RenameInPlaceOf(Wide(source), copied)) {
        case StepResult::Done:
            return MoveCopyOn(*copy, source, target);
        case StepResult::TargetInUse:
            return MoveBesideHeldSource(*copy, source, target, copied);
        default:
            return Outcome::NotDone;  // the source is untouched, and the copy goes with its object
    }
}

Outcome CopyIntoPlace(SourceFile& source, const QString& sourcePath, const QString& target) {
    if (!IsModule(source)) {
        return Outcome::NotDone;
    }
    std::optional<TemporaryFile> copy = WriteCopy(source, target);
    if (!copy) {
        return Outcome::NotDone;
    }
    return NameThenReleaseSource([&] { return copy->RenameTo(Wide(target)); },
                                 [&] { return copy->Remove(); }, source, sourcePath, target);
}

Outcome NameThenReleaseSource(const Step& name, const Step& takeBack, SourceFile& source,
                              const QString& sourcePath, const QString& target) {
    const Outcome named = TakeStep(name, DirectoryOf(target), takeBack);
    if (named != Outcome::Done) {
        return named;
    }
    platform::ReachedStopPoint(kStopFinalName);
    const Outcome released =
        TakeStep(Removal([&] { return source.Remove(); }), DirectoryOf(sourcePath));
    if (released != Outcome::NotDone) {
        return released;
    }
    // The source keeps its name: the target's goes again, so that a caller told of the failure
    // finds everything as it was; where even that fails, the file stands under both.
    const Outcome back = TakeStep(takeBack, DirectoryOf(target));
    return back == Outcome::Done || back == Outcome::DoneNotDurable ? Outcome::NotDone
                                                                    : Outcome::BothNames;
}

bool IsTemporaryNameFor(const QString& fileName, const QString& targetName) {
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(targetName) +
        QStringLiteral("\\.[A-Za-z0-9]{%1}").arg(kTagLength) +
        QRegularExpression::escape(QLatin1String(kTemporarySuffix))));
    return pattern.match(fileName).hasMatch();
}
