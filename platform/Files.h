#pragma once

#include <QString>

#include <string>

#include <sys/types.h>

namespace platform {

// The folder that holds the running executable.
QString ExecutableFolder();

// What stands under a name, looked at without following a link.
enum class NameHolds { Nothing, File, SomethingElse };
NameHolds LookAt(const QString& aPath);

// A regular file, not a folder, link or device, stands at aPath.
inline bool FileExists(const QString& aPath) { return LookAt(aPath) == NameHolds::File; }

// Creates aPath and every missing folder above it; throws with the system's reason.
void ForceDirectories(const QString& aPath);

// Joins with the platform's separator.
QString JoinPath(const QString& aFolder, const QString& aName);

// A file that appears under its final name complete or not at all. Bytes go to a partial file
// beside it, locked for the writer alone, so that two writers of this or another process never
// fetch the same file at once; Commit flushes it to the disk and moves it into place without ever
// replacing an existing file. Destroyed without Commit, the partial file is removed.
class WholeFile {
public:
    // Opens and locks the partial file. Acquired() is false when another writer holds it (then
    // AwaitOtherWriter waits for that writer) or when something has appeared under the final name
    // meanwhile; then nothing is written. Throws when the partial file cannot be made or is not
    // a plain file of its own: a link there is never followed.
    explicit WholeFile(const QString& aFinalPath);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    bool Acquired() const { return fd >= 0; }
    // Blocks until the other writer that holds the partial file has let go of it, by putting its
    // file in place or by giving up. Returns at once when there was none.
    void AwaitOtherWriter();
    void Write(const char* aData, size_t aSize);
    // Throws when the final name is taken or the flush or move fails; the partial file is then
    // removed.
    void Commit();

    // "<name>.part", or, where that would be too long a name for the file system, a shortened name
    // that still derives from the final name alone, so a later run finds and takes it over.
    static QString PartialPath(const QString& aFinalPath);

private:
    void Discard();

    std::string finalPath;
    std::string partialPath;
    int fd = -1;
    int busyFd = -1;  // the other writer's partial file, kept open only to wait for its lock
    off_t size = 0;        // bytes written
    off_t startedOut = 0;  // bytes whose writing out to the disk has been started
};

} // namespace platform
