#pragma once

#include <QString>

#include <string>

namespace platform {

// The folder that holds the running executable.
QString ExecutableFolder();

// A file, not a folder, stands at aPath.
bool FileExists(const QString& aPath);

// Creates aPath and every missing folder above it; throws with the system's reason.
void ForceDirectories(const QString& aPath);

// Joins with the platform's separator.
QString JoinPath(const QString& aFolder, const QString& aName);

// A file that appears under its final name complete or not at all. Bytes go to "<name>.part"
// beside it, locked for the writer alone, so that two writers of this or another process never
// fetch the same file at once; Commit moves it into place without ever replacing an existing file.
// Destroyed without Commit, the partial file is removed.
class WholeFile {
public:
    // Opens and locks the partial file. Acquired() is false when another writer holds it or the
    // final file has appeared meanwhile; then nothing is written. Throws when the file cannot be made.
    explicit WholeFile(const QString& aFinalPath);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    bool Acquired() const { return fd >= 0; }
    void Write(const char* aData, size_t aSize);
    // Throws when the final name is taken or the move fails; the partial file is then removed.
    void Commit();

    static QString PartialPath(const QString& aFinalPath);

private:
    void Discard();

    std::string finalPath;
    std::string partialPath;
    int fd = -1;
};

} // namespace platform
