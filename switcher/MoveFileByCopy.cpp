// Moves a module by a durable copy: temporary file, flush, atomic no-replace rename, then removal.
#include "switcher/MoveFileByCopy.h"

#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include "platform/Platform.h"

namespace {

// Enough tries that only a directory full of someone else's files under our names stops us.
constexpr int kTemporaryNameTries = 64;

// Six letters or digits, as in "opengl32.dll.h3Xq0b.part".
QString RandomTag() {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString tag;
    for (int i = 0; i < 6; ++i) {
        tag += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(62)]);
    }
    return tag;
}

// Writes every byte of `source` into a new temporary file beside `target`, flushes it to stable
// storage and only then gives it the name `target`, refusing to replace anything there. So the
// name `target` either does not appear or names the whole module, even if the process dies.
//
// The platform makes, writes and closes the temporary file itself: Windows refuses a second
// handle on a file that another one holds without sharing, so nothing else may hold it open.
bool CopyDurably(const QString& source, const QString& target) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const QString temporary = target + QLatin1Char('.') + RandomTag() + QStringLiteral(".part");
        const std::wstring temporaryPath = temporary.toStdWString();
        const platform::CopyOutcome copy =
            platform::CopyToNewFile(source.toStdWString(), temporaryPath);
        if (copy.result == platform::CopyResult::TargetExists) {
            continue;  // another run's temporary file, or a stranger's: never ours to touch
        }
        if (copy.result != platform::CopyResult::Copied) {
            return false;  // the platform left nothing behind
        }
        // An empty module is no module, so a copy of nothing fails too.
        if (copy.bytes > 0 && platform::MoveFileNoReplace(temporaryPath, target.toStdWString()) ==
                                  platform::MoveResult::Moved) {
            return true;
        }
        QFile::remove(temporary);
        return false;
    }
    return false;
}

}  // namespace

bool MoveFileByCopy(const QString& source, const QString& target) {
    if (!CopyDurably(source, target)) {
        return false;
    }
    if (QFile::remove(source) || !QFile::exists(source)) {
        // Gone either way: the copy under `target` is now the module.
        return true;
    }
    // The source stays, so taking the copy back loses nothing and leaves the directory as it was.
    QFile::remove(target);
    return false;
}
