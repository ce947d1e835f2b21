// Moves a module by a durable copy: temporary file, flush, atomic no-replace rename, then removal.
#include "switcher/MoveFileByCopy.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace {

// Writes every byte of `source` into a temporary file beside `target`, flushes it to stable
// storage and only then gives it the name `target`, refusing to replace anything there. So the
// name `target` either does not appear or names the whole module, even if the process dies.
bool CopyDurably(const QString& source, const QString& target) {
    const QFileInfo sourceInfo(source);
    const QFileInfo targetInfo(target);
    QTemporaryFile output(targetInfo.absolutePath() + QLatin1Char('/') + targetInfo.fileName() +
                          QStringLiteral(".XXXXXX.part"));
    if (!output.open()) {
        return false;
    }
    // The bytes go in through a descriptor of the platform's own; Qt's stays closed meanwhile.
    const std::wstring temporaryPath = output.fileName().toStdWString();
    output.close();
    const std::optional<std::uint64_t> copied =
        platform::CopyFileContents(source.toStdWString(), temporaryPath);
    // A short count (disk full, file-size limit) is a failure, not a partial success; and an
    // empty module is no module, so a copy of nothing fails too.
    bool complete = copied.has_value() && *copied > 0;
    // The temporary file was made private; the module keeps the access its source had. This
    // comes after the copy, which opens the file for writing and could not once it is read-only.
    complete = complete && output.setPermissions(sourceInfo.permissions());

    if (!complete || platform::MoveFileNoReplace(temporaryPath, target.toStdWString()) !=
                         platform::MoveResult::Moved) {
        return false;  // the temporary file removes itself
    }
    output.setAutoRemove(false);
    return true;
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
