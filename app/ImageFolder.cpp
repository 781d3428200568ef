#include "app/ImageFolder.h"

#include "platform/Files.h"

#include <QDir>
#include <QStandardPaths>

namespace application {

QString ImageFolder()
{
#if KADROVOZ_SAVE_BESIDE_PROGRAM
    const QString own = platform::ExecutableFolder();
    if (platform::CanCreateFilesIn(own))
        return own;
#endif
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty())
        pictures = QDir::homePath();
    const QString folder = platform::JoinPath(pictures, QStringLiteral("Kadrovoz"));
    // Made now so that the user finds it where the tool tips say; when it cannot be made, every
    // image that is to go there fails with the system's reason, which is the better place to say it.
    QDir().mkpath(folder);
    return folder;
}

} // namespace application
