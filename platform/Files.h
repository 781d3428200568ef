#pragma once

#include "platform/os/DiskFlusher.h"
#include "platform/os/PartialFiles.h"
#include "platform/os/System.h"
#include "platform/os/WholeFile.h"

#include <QString>

namespace platform {

// The file services of platform/os/ for QString paths.

// The folder that holds the running executable.
QString ExecutableFolder();

// Whether this process may make new files in aFolder, found by making a file there and removing
// it again: permission bits tell nothing of a read-only mount, of access lists or of root.
bool CanCreateFilesIn(const QString& aFolder);

// Owned by whoever owns the downloads: see os::DiskFlusher and os::PartialFiles.
using os::DiskFlusher;
using os::PartialFiles;

// What a failed file call throws, with the system's number for it.
using os::SystemError;

using os::NameHolds;
NameHolds LookAt(const QString& aPath);

// A regular file, not a folder, link or device, stands at aPath.
inline bool FileExists(const QString& aPath) { return LookAt(aPath) == NameHolds::File; }

// See os::UsableFilePath: whether the system keeps a file of its own at aPath by that name.
bool UsableFilePath(const QString& aPath);

// See os::KeptAsNamed: whether the system keeps a file or folder of that one name as named.
bool KeptAsNamed(const QString& aName);

// Creates aPath and every missing folder above it; throws with the system's reason.
void ForceDirectories(const QString& aPath);

// Whether anything in aFolder bears a partial file's name ("*.part"): a killed or older copy's,
// or a copy's that writes there now. False for a folder that is not there.
bool HoldsPartialFiles(const QString& aFolder);

// Joins with the platform's separator.
QString JoinPath(const QString& aFolder, const QString& aName);

// See os::WholeFile: a file that appears under its final name complete or not at all.
class WholeFile : public os::WholeFile {
public:
    // aLockFolder: see Writers::lockFolder.
    explicit WholeFile(const QString& aFinalPath, os::DiskFlusher* aFlusher = nullptr, os::PartialFiles* aHeld = nullptr,
                       Leftovers aLeftovers = Leftovers::Maybe, const QString& aLockFolder = {});
    static QString PartialPath(const QString& aFinalPath);
};

} // namespace platform
