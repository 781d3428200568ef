#include "gui/ImageFolder.h"

#include "platform/Files.h"

#include <QDir>
#include <QStandardPaths>

#ifndef KADROVOZ_SAVE_BESIDE_PROGRAM
#error "the build says whether the window may save beside itself: KADROVOZ_SAVE_BESIDE_PROGRAM"
#endif

namespace application {

namespace {

// Decided when building, not by trying: the folder of a program that a package installed belongs
// to the package, and root may make files in /usr/bin that the package manager would never know.
constexpr bool kSaveBesideProgram = KADROVOZ_SAVE_BESIDE_PROGRAM;

} // namespace

QString ImageFolder()
{
    if (kSaveBesideProgram) {
        const QString own = platform::ExecutableFolder();
        if (platform::CanCreateFilesIn(own))
            return own;
    }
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
