// Moves a module by a durable copy: temporary file, flush, atomic renames, then removal.
#include "switcher/MoveFileByCopy.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <optional>
#include <string>

namespace {

using platform::LockedDirectory;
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

// A complete, flushed copy of `source` in a new temporary file beside `target` in `directory`,
// with the source's access; nothing, and no file left behind, when any step fails.
std::optional<TemporaryFile> WriteCopy(const LockedDirectory& directory, SourceFile& source,
                                       const QString& target) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        auto created = TemporaryFile::Create(directory, Wide(TemporaryNameFor(target)));
        TemporaryFile* const temporary = std::get_if<TemporaryFile>(&created);
        if (temporary == nullptr && std::get<StepResult>(created) == StepResult::TargetExists) {
            continue;  // a stranger's file under a name of our pattern: never ours to touch
        }
        if (temporary == nullptr || !FillCopy(*temporary, source)) {
            return std::nullopt;
        }
        return std::move(*temporary);
    }
    return std::nullopt;
}

// The copy holds the source's name: it takes the target's, durably, or goes back to the source's.
// The target was seen free under the directory's lock: anything there now is another program's,
// and both names are taken, as a look tells.
Outcome MoveCopyOn(const LockedDirectory& directory, TemporaryFile& copy, const QString& source,
                   const QString& target) {
    const auto rename = [&] {
        const StepResult renamed = copy.RenameTo(Wide(target));
        if (renamed == StepResult::Done) {
            platform::ReachedStopPoint(kStopFinalName);
        }
        return renamed;
    };
    StepResult why = StepResult::Failed;
    const Outcome moved = TakeStep(
        rename, FlushOf(directory), [&] { return copy.RenameTo(Wide(source)); }, &why);
    const bool taken = moved == Outcome::NotDone && why == StepResult::TargetExists &&
                       platform::IsTaken(directory.Probe(Wide(target)));
    return taken ? Outcome::BothNames : moved;
}

// Another program has the source open, sharing its deletion, and the file system will not replace
// an open file (Windows): the copy takes the target's name beside the source, which is removed
// afterwards, as long as it is still the file that was copied. That program holds it open, so its
// number cannot have gone to another file since this run let go of it.
Outcome MoveBesideHeldSource(const LockedDirectory& directory, TemporaryFile& copy,
                             const QString& source, const QString& target,
                             const platform::FileIdentity& copied) {
    SourceFile again = SourceFile::Open(directory, Wide(source));
    if (!IsModule(again) || !(again.nameIdentity() == copied)) {
        return Outcome::NotDone;
    }
    return NameThenReleaseSource([&] { return copy.RenameTo(Wide(target)); },
                                 [&] { return copy.Remove(); }, FlushOf(directory), again, source);
}

}  // namespace

Outcome MoveFileByCopy(const LockedDirectory& directory, const QString& source,
                       const QString& target) {
    SourceFile original = SourceFile::Open(directory, Wide(source));
    platform::ReachedStopPoint(kStopSourceExamined);
    if (!IsModule(original)) {
        return Outcome::NotDone;
    }
    std::optional<TemporaryFile> copy = WriteCopy(directory, original, target);
    if (!copy) {
        return Outcome::NotDone;
    }
    // The name is what gets replaced: the file itself, or a link to it.
    const platform::FileIdentity copied = original.nameIdentity();
    // The copy takes the source's own name in its place, in one atomic step, as long as the name
    // still stands for the file that was copied: from here on it holds the module's bytes,
    // complete and flushed, whatever happens next. That name need not be durable before the next
    // step: whether a power cut keeps either rename or both, one name holds the whole module.
    switch (copy->RenameInPlaceOf(Wide(source), original)) {
        case StepResult::Done:
            return MoveCopyOn(directory, *copy, source, target);
        case StepResult::TargetInUse:
            return MoveBesideHeldSource(directory, *copy, source, target, copied);
        default:
            return Outcome::NotDone;  // the source is untouched, and the copy goes with its object
    }
}

Outcome CopyIntoPlace(const LockedDirectory& directory, SourceFile& source,
                      const QString& sourcePath, const QString& target) {
    if (!IsModule(source)) {
        return Outcome::NotDone;
    }
    std::optional<TemporaryFile> copy = WriteCopy(directory, source, target);
    if (!copy) {
        return Outcome::NotDone;
    }
    return NameThenReleaseSource([&] { return copy->RenameTo(Wide(target)); },
                                 [&] { return copy->Remove(); }, FlushOf(directory), source,
                                 sourcePath);
}

Outcome NameThenReleaseSource(const Step& name, const Step& takeBack, const Flush& flush,
                              SourceFile& source, const QString& sourcePath) {
    const Outcome named = TakeStep(name, flush, takeBack);
    if (named != Outcome::Done) {
        return named;
    }
    platform::ReachedStopPoint(kStopFinalName);
    const Outcome released =
        TakeStep(Removal([&] { return source.Remove(); }), FlushOfDirectoryOf(sourcePath));
    if (released != Outcome::NotDone) {
        return released;
    }
    // The source keeps its name: the new one goes again, so that a caller told of the failure
    // finds everything as it was; where even that fails, the file stands under both.
    const Outcome back = TakeStep(takeBack, flush);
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
