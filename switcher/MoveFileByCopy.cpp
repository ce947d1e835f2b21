// Moves a module by a durable copy: temporary file, flush, atomic renames, then removal.
#include "switcher/MoveFileByCopy.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <optional>
#include <string>

namespace {

using platform::StepResult;

// Enough tries that only a directory full of someone else's files under our names stops us.
constexpr int kTemporaryNameTries = 64;
constexpr int kTagLength = 6;

// Six letters or digits, as in "opengl32.dll.h3Xq0b.part".
QString RandomTag() {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString tag;
    for (int i = 0; i < kTagLength; ++i) {
        tag += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(62)]);
    }
    return tag;
}

std::wstring Wide(const QString& path) { return path.toStdWString(); }

std::wstring DirectoryOf(const QString& path) { return Wide(QFileInfo(path).path()); }

bool IsModule(const platform::SourceFile& source) {
    const platform::SourceFile::Kind kind = source.kind();
    return (kind == platform::SourceFile::Kind::Regular ||
            kind == platform::SourceFile::Kind::LinkToRegular) &&
           source.size() > 0;  // an empty file is no module
}

// A complete, flushed copy of `source` in a new temporary file beside `target`, with the source's
// access; nothing, and no file left behind, when any step fails.
std::optional<platform::TemporaryFile> WriteCopy(platform::SourceFile& source,
                                                 const QString& target) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const QString name = target + QLatin1Char('.') + RandomTag() + QStringLiteral(".part");
        StepResult created = StepResult::Failed;
        platform::TemporaryFile temporary = platform::TemporaryFile::Create(Wide(name), &created);
        if (created == StepResult::TargetExists) {
            continue;  // another run's temporary file, or a stranger's: never ours to touch
        }
        if (created != StepResult::Done) {
            return std::nullopt;
        }
        platform::ReachedStopPoint(kStopTemporaryCreated);
        if (!temporary.CopyFrom(source) || !temporary.TakeAccessOf(source) || !temporary.Flush()) {
            return std::nullopt;  // the temporary is discarded on the way out
        }
        platform::ReachedStopPoint(kStopCopyFlushed);
        return temporary;
    }
    return std::nullopt;
}

// The copy takes the name `target`, then the source is removed. Until the source is gone the copy
// is taken back through the handle that still holds it, so that a failure leaves the source where
// it was and nothing at `target`.
Placement KeepAndRemoveSource(platform::TemporaryFile& copy, platform::SourceFile& source,
                              const QString& sourcePath, const QString& target) {
    if (copy.Keep(Wide(target)) != StepResult::Done) {
        return Placement::NotPlaced;  // still a temporary, discarded with its object
    }
    platform::ReachedStopPoint(kStopFinalName);
    const std::wstring directory = DirectoryOf(target);
    const auto takeBack = [&] {
        copy.Discard();
        platform::FlushDirectory(directory);
        return Placement::NotPlaced;
    };
    // A name that might not last is undone, so that a caller told of the failure finds everything
    // as it was.
    if (!platform::FlushDirectory(directory)) {
        return takeBack();
    }
    const StepResult removed = source.Remove();
    if (removed != StepResult::Done && removed != StepResult::NotFound) {
        return takeBack();
    }
    // The move is complete and cannot be undone any more. Should the removal not last through a
    // power cut, the source would come back beside its copy: nothing is lost, but nothing further
    // is to be changed on a directory whose state might not last.
    return platform::FlushDirectory(DirectoryOf(sourcePath)) ? Placement::Placed
                                                             : Placement::PlacedNotFlushed;
}

}  // namespace

bool MoveFileByCopy(const QString& source, const QString& target) {
    platform::SourceFile original = platform::SourceFile::Open(Wide(source));
    platform::ReachedStopPoint(kStopSourceExamined);
    if (!IsModule(original)) {
        return false;
    }
    std::optional<platform::TemporaryFile> copy = WriteCopy(original, target);
    if (!copy) {
        return false;
    }
    // The name is what gets replaced: the file itself, or a link to it.
    const platform::FileIdentity copied = original.nameIdentity();
    // Windows cannot replace a file that is open, this run's own handle included.
    original.Close();
    // The copy takes the source's own name in its place, in one atomic step, as long as the name
    // is still the file that was copied: from here on it holds the module's bytes, complete and
    // flushed, whatever happens next.
    switch (copy->KeepInPlaceOf(Wide(source), copied)) {
        case StepResult::Done:
            break;
        case StepResult::TargetInUse: {
            // Another program has the source open, sharing its deletion, and the file system will
            // not replace an open file: the copy takes the target's name beside the source, which
            // is removed afterwards, as long as it is still the file that was copied.
            platform::SourceFile again = platform::SourceFile::Open(Wide(source));
            if (!IsModule(again) || !(again.nameIdentity() == copied)) {
                return false;
            }
            // Once the source is gone the module has moved, whether or not that lasts.
            return KeepAndRemoveSource(*copy, again, source, target) != Placement::NotPlaced;
        }
        default:
            return false;  // the source is untouched, and the copy is discarded
    }
    const std::wstring directory = DirectoryOf(target);
    // Whether or not the step lasts, the source's name holds the module: the directory is as it
    // was, and the move stops here.
    if (!platform::FlushDirectory(directory)) {
        return false;
    }
    switch (copy->Keep(Wide(target))) {
        case StepResult::Done:
            break;
        case StepResult::TargetExists: {
            // Where two names cannot be exchanged (Windows), the source's was looked at right
            // before it was taken: another run may have moved the module on in that moment, so
            // that this copy now stands as a second name beside its own. The copy goes when the
            // target holds the very same bytes; a different module there stays, and so does the
            // copy.
            platform::SourceFile there = platform::SourceFile::Open(Wide(target));
            if (IsModule(there) && copy->HasTheBytesOf(there)) {
                there.Close();
                copy->Discard();
                platform::FlushDirectory(directory);
                return true;  // moved, by the other run
            }
            return false;
        }
        default:
            return false;  // still under the source's name
    }
    platform::ReachedStopPoint(kStopFinalName);
    if (!platform::FlushDirectory(directory)) {
        // Back under the source's name, so that a caller told of the failure finds the directory
        // as it was; where even that fails, the module has moved, and the result says so.
        if (copy->Keep(Wide(source)) == StepResult::Done) {
            platform::FlushDirectory(directory);
            return false;
        }
    }
    return true;
}

Placement CopyIntoPlace(platform::SourceFile& source, const QString& sourcePath,
                        const QString& target) {
    if (!IsModule(source)) {
        return Placement::NotPlaced;
    }
    std::optional<platform::TemporaryFile> copy = WriteCopy(source, target);
    return copy ? KeepAndRemoveSource(*copy, source, sourcePath, target) : Placement::NotPlaced;
}

bool IsTemporaryNameFor(const QString& fileName, const QString& targetName) {
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(targetName) +
        QStringLiteral("\\.[A-Za-z0-9]{%1}\\.part").arg(kTagLength)));
    return pattern.match(fileName).hasMatch();
}
