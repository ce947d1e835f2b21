// Moves a module by a durable copy: temporary file, flush, atomic no-replace rename, then removal.
#include "switcher/MoveFileByCopy.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include "platform/Platform.h"

namespace {

// Writes every byte of `source` into a temporary file beside `target`, flushes it to stable
// storage and only then gives it the name `target`, refusing to replace anything there. So the
// name `target` either does not appear or names the whole module, even if the process dies.
bool CopyDurably(const QString& source, const QString& target) {
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QFileInfo targetInfo(target);
    QTemporaryFile output(targetInfo.absolutePath() + QLatin1Char('/') + targetInfo.fileName() +
                          QStringLiteral(".XXXXXX.part"));
    if (!output.open()) {
        return false;
    }
    const QByteArray bytes = input.readAll();
    // An empty module is no module: a copy of nothing counts as a failure.
    const bool readWhole = input.error() == QFileDevice::NoError && !bytes.isEmpty();
    // A short count (disk full, file-size limit) is a failure, not a partial success.
    bool complete = readWhole && output.write(bytes) == bytes.size() && output.flush();
    output.close();
    input.close();
    const std::wstring temporaryPath = output.fileName().toStdWString();
    complete = complete && output.error() == QFileDevice::NoError &&
               platform::FlushFileToDisk(temporaryPath);
    // The temporary file was made private; the module keeps the access its source had. This
    // comes after the flush, which needs to open the file for writing on Windows.
    complete = complete && output.setPermissions(input.permissions());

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
