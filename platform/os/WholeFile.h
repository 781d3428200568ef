#pragma once

#include "platform/os/DiskFlusher.h"
#include "platform/os/SharedMutex.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace os {

class DiskFlusher;
class WriterLocks;
class PartialFiles;

// What stands under a name, looked at without following a link.
enum class NameHolds { Nothing, File, SomethingElse };
NameHolds LookAt(const std::string& aPath);

// Whether the system can keep a file of its own at aPath, and its partial file beside it, by the
// names the caller means. The feed names images; what one system takes as a plain name another
// reads as something else.
// - POSIX: a name of at most 255 bytes in a path of fewer than 4096.
// - Windows: no ":" (it would name a stream of another file), none of *?"<>|, no device name
//   (CON, NUL, COM1...) with or without an extension, no trailing dot or blank (the system drops
//   them, so the file would stand under another name), and a path of fewer than 260 units.
bool UsableFilePath(const std::string& aPath);

// Whether the system keeps a file or folder of the single name aName (not empty, no separator in
// it) under that very name, and not as something else:
// - POSIX: any such name;
// - Windows: none with ":" (a stream of another file), any of *?"<>| or a control character, no
//   device name (CON, NUL, COM1...) with or without an extension, no trailing dot or blank.
bool KeptAsNamed(const std::string& aName);

// Creates aPath and every missing folder above it; throws SystemError.
void ForceDirectories(const std::string& aPath);

// A file that appears under its final name complete or not at all. Bytes go to a partial file
// beside it, held for the writer alone, so that two writers of this or another process never
// write the same file at once; Commit flushes it to the disk and moves it into place without ever
// replacing an existing file. Destroyed without Commit, the partial file is removed.
// - POSIX: the partial file has no name at all (O_TMPFILE), so nothing is left of it when its
//   writer ends however it ends, and it takes its final name with linkat, which never replaces.
//   Two writers of an image keep apart by a lock on one byte, chosen by the image's name, of a
//   lock file (".kadrovoz-writers", which the last writer that shares it removes) in the image's
//   folder, or in one above it that the caller names and many folders' writers share. Where the
//   file system makes no unnamed files, and for an image whose named partial file a killed or
//   older copy left, the partial file is "<name>.part", locked with flock, opened without
//   following a link, refused when it has a second name, and moved with renameat2 without
//   replacing. An unnamed file costs the folder one change of its names instead of two, which
//   ten transfers into one folder otherwise queue for.
// - Windows: the partial file is opened with CreateFileW sharing only its deletion, so no other
//   writer can open it; FlushFileBuffers, then MoveFileExW without MOVEFILE_REPLACE_EXISTING.
class WholeFile {
public:
    // Whether a named partial file may stand beside the image, left by a killed or older copy or
    // written by a copy now: then it is looked for, and taken over or waited for. None: the
    // caller found no partial file in the folder when the album began, so the name is not looked
    // at for each image (a look that costs a search of a large folder's entries).
    enum class Leftovers { Maybe, None };
    // What a writer knows of the image's other writers.
    struct Writers {
        // The folder of the lock file by which they keep apart (POSIX, unnamed files): the
        // image's own when empty, or one above it that many folders' writers share, so that a
        // folder of one image makes and removes no lock file of its own.
        std::string lockFolder;
        Leftovers leftovers = Leftovers::Maybe;
    };

    // Opens and holds the partial file. Acquired() is false when another writer holds it (then
    // AwaitOtherWriter waits for that writer) or when something has appeared under the final name
    // meanwhile; then nothing is written. Throws when the partial file cannot be made or is not a
    // plain file of its own.
    // aFlusher, when given, lets small files share their flushes to the disk. aHeld, when given,
    // is the program's set of partial files, which removes this one when the program closes.
    explicit WholeFile(const std::string& aFinalPath, DiskFlusher* aFlusher = nullptr, PartialFiles* aHeld = nullptr);
    WholeFile(const std::string& aFinalPath, DiskFlusher* aFlusher, PartialFiles* aHeld, Writers aWriters);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    bool Acquired() const;
    // Waits until the other writer that holds the partial file has let go of it, by putting its
    // file in place or by giving up; returns at once when there was none. False when *aCancel
    // (when given) became true first, looked at every 50 ms at the latest: the other writer may
    // be a copy that trickles bytes or was stopped, and a call-off must not wait for it.
    bool AwaitOtherWriter(const std::atomic<bool>* aCancel = nullptr);
    // Gathered in memory and written out in large pieces: the network hands over a few
    // kilobytes at a time, and a system call for each would cost more than the copy.
    void Write(const char* aData, size_t aSize);
    // Throws when the final name is taken or the flush or move fails; the partial file is then
    // removed.
    void Commit();
    // Commit without waiting for the disk: aDone gets what Commit would have thrown, or nothing
    // once the file stands under its name. A small file that shares a flush is put in place by
    // the flush's thread, which then calls aDone, so that no thread of the caller's sleeps
    // through the flush and the folder's names are changed by one thread at a time; any other
    // file settles on the calling thread, before CommitThen returns. aDone must not throw, and
    // may destroy this object; until it is called, this object must stay.
    using Done = std::function<void(std::exception_ptr)>;
    void CommitThen(Done aDone);
    // Whether CommitThen would settle the file on the calling thread, waiting for the disk there,
    // were it called now: a caller may give up what others wait for first.
    bool CommitWaits() const;

    // "<name>.part", or, where that would be too long a name for a file system, a shortened name
    // that still derives from the final name alone, so a later run finds and takes it over.
    static std::string PartialPath(const std::string& aFinalPath);

    // Whether the system gives a file without a name one through its descriptor (never on Windows).
    static bool NamesByDescriptor();

private:
    friend class PartialFiles;
    // The set's lock, when there is a set: the partial file is made, put in place and removed
    // under it.
    std::shared_lock<SharedMutex> Guard() const;
    // Under Guard: whether the set has removed its files, and the set's knowledge of this one.
    bool SetRemoved() const;
    void Hold();
    void LetGo();
    // Under Guard, called by the set: the partial file goes, and the name is never touched again
    // by this writer (another program may make a partial file of that name afterwards).
    void RemoveForClose();

    void Discard();
    // each system's implementation: writing to the partial file, and the flush and move of Commit
    void WriteOut(const char* aData, size_t aSize);
    void Settle();
    // Settle, with aDone called where it ends.
    void SettleThen(Done aDone);
#ifndef _WIN32
    // The unnamed partial file and its lock, when the system makes such files here and no named
    // partial file of the image stands; false when it does not (then the named one is made).
    bool TakeUnnamed(Leftovers aLeftovers);
    // What names the image among the lock file's: its path below the lock's folder.
    std::string LockedName() const;
    void TakeNamed();
    std::string LockPath() const;
    // Lets go of the image's byte of the folder's lock file, and removes the file when no writer
    // holds any other.
    void LetGoOfTheImage();
    int PutInPlace();
    // The unnamed file's taking of its final name: 0 or the system's error.
    int NameUnnamed();
    int PutInPlaceWithoutNoReplace();
    // What Settle throws for what became of the file, and the file's end either way.
    std::exception_ptr Finished(int aFlushError, int aPlaceError);
#endif

    std::vector<char> pending;

    std::string finalPath;
    std::string partialPath;
    DiskFlusher* flusher = nullptr;
    PartialFiles* partials = nullptr;
    bool removedForClose = false;  // guarded by the set's lock
#ifdef _WIN32
    void* file = nullptr;  // INVALID_HANDLE_VALUE is kept as nullptr
    bool busy = false;
#else
    int fd = -1;
    // The other writer's named partial file, kept open only to wait for its lock.
    int busyFd = -1;
    bool unnamed = false;  // the partial file has no name, and the image's byte keeps writers apart
    std::string lockFolder;  // where the writers' lock file is; the image's folder when empty
    // The image's byte is held, or waited for, through a set of lock files: the program's, which
    // keeps each file open once for all its writers, or this writer's own when it has no set.
    std::unique_ptr<WriterLocks> ownLocks;
    WriterLocks& Locks() const;
    bool holdsWriters = false;
    bool awaitsWriters = false;
    bool AwaitWriters(const std::atomic<bool>* aCancel);
    std::int64_t lockAt = 0;  // the image's byte in it
    std::uint64_t device = 0;  // of the file system that holds it
    std::int64_t size = 0;        // bytes written
    std::int64_t startedOut = 0;  // bytes whose writing out to the disk has been started
    DiskFlusher::Coming coming;   // told to the flusher while the file is written
#endif
};

} // namespace os
