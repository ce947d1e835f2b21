// Moves a module by a durable copy: temporary file, flush, atomic no-replace rename, then removal.
#include "switcher/MoveFileByCopy.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include "platform/Platform.h"

namespace {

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

}  // namespace

bool MoveFileByCopy(const QString& source, const QString& target) {
    // The platform makes, writes, renames and closes the temporary file itself, holding it all
    // the while: Windows refuses a second handle on a file that another one holds unshared, and
    // another run's clean-up must see that it is still in use.
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const QString temporary = target + QLatin1Char('.') + RandomTag() + QStringLiteral(".part");
        switch (platform::MoveByCopy(source.toStdWString(), temporary.toStdWString(),
                                     target.toStdWString())) {
            case platform::CopyResult::Moved:
                return true;
            case platform::CopyResult::TemporaryTaken:
                continue;  // another run's temporary file, or a stranger's: never ours to touch
            case platform::CopyResult::Failed:
                return false;
        }
    }
    return false;
}

bool IsTemporaryNameFor(const QString& fileName, const QString& targetName) {
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(targetName) +
        QStringLiteral("\\.[A-Za-z0-9]{%1}\\.part").arg(kTagLength)));
    return pattern.match(fileName).hasMatch();
}
