#include "platform/Files.h"

#include "platform/os/System.h"

#include <QDir>
#include <QTemporaryFile>

namespace platform {
namespace {

std::string Native(const QString& aPath)
{
    return aPath.toStdString();
}

} // namespace

QString ExecutableFolder()
{
    return QString::fromStdString(os::ExecutableFolder());
}

bool CanCreateFilesIn(const QString& aFolder)
{
    QTemporaryFile probe(JoinPath(aFolder, QStringLiteral(".kadrovoz-probe-XXXXXX")));
    // Removal is left to the explicit call below, whose result is part of the answer: a folder
    // where files can be made but not deleted counts as no.
    probe.setAutoRemove(false);
    if (!probe.open())
        return false;
    return probe.remove();
}

NameHolds LookAt(const QString& aPath)
{
    return os::LookAt(Native(aPath));
}

bool UsableFilePath(const QString& aPath)
{
    return os::UsableFilePath(Native(aPath));
}

bool KeptAsNamed(const QString& aName)
{
    return os::KeptAsNamed(Native(aName));
}

void ForceDirectories(const QString& aPath)
{
    os::ForceDirectories(Native(aPath));
}

// An empty aFolder gives a path that starts with the separator, not a relative one.
QString JoinPath(const QString& aFolder, const QString& aName)
{
    // in the system's own form throughout, as the tool tips show it: Qt hands folders over with "/"
    return QDir::toNativeSeparators(aFolder + QDir::separator() + aName);
}

bool HoldsPartialFiles(const QString& aFolder)
{
    // links, folders and devices too: whatever stands under a partial name is dealt with as one
    return !QDir(aFolder).entryList({QStringLiteral("*.part")}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

WholeFile::WholeFile(const QString& aFinalPath, os::DiskFlusher* aFlusher, os::PartialFiles* aHeld, Leftovers aLeftovers,
                     const QString& aLockFolder)
    : os::WholeFile(Native(aFinalPath), aFlusher, aHeld, {aLockFolder.isEmpty() ? std::string() : Native(aLockFolder), aLeftovers})
{
}

QString WholeFile::PartialPath(const QString& aFinalPath)
{
    return QString::fromStdString(os::WholeFile::PartialPath(Native(aFinalPath)));
}

} // namespace platform
