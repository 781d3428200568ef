#pragma once

#include <string>
#include <vector>

// The calls with which files are flushed and put in place, seen from inside the test program:
// it defines open, fdatasync, syncfs, sync_file_range, renameat2, rename, link, linkat and flock itself, so the
// code under test calls these, which record what they were asked and then do what the system
// would. A test can also have them behave as other file systems, other writers and a failing disk
// do.
namespace disk_calls {

struct Call {
    // "flush" (fdatasync), "shared flush" (syncfs: one call for each partial image file the
    // process has open at that moment), "rename" (renameat2 or rename), "link" (link, or linkat
    // of an open file, by its descriptor or its entry under /proc, which gives it its name)
    std::string what;
    // The file flushed, or the name moved or linked from; a file without a name as the system
    // shows its descriptor: "<folder>/#<inode> (deleted)".
    std::string from;
    std::string to;      // the name moved or linked to
    long long size = -1;  // a flushed file's size when its flush began
};

struct Behaviour {
    bool record = false;
    // renameat2 fails with EINVAL, as on a file system without no-replace renames
    bool noReplaceMissing = false;
    // a file with the bytes "planted" appears under a final name just before anything is moved or
    // linked to it, as if another program wrote it at that moment
    bool plantBeforePut = false;
    // Before the first lock of each partial file, that file is removed, as when its holder gives
    // up between another writer's open and lock.
    bool discardBeforeFirstLock = false;
    // open with O_TMPFILE fails with EOPNOTSUPP, as on a file system that makes no unnamed files
    bool noUnnamedFiles = false;
    // linkat of a descriptor by itself (AT_EMPTY_PATH) fails with ENOENT, as before Linux 6.10
    // for a process without CAP_DAC_READ_SEARCH
    bool descriptorLinksRefused = false;
    // syncfs fails with EIO, as when something on the file system failed to be written
    bool sharedFlushFails = false;
    // fdatasync fails with EIO, and so does the look at a file's own write errors
    // (sync_file_range with SYNC_FILE_RANGE_WAIT_BEFORE alone), as for a file whose data the disk
    // could not write
    bool ownFlushFails = false;
    // every flush (fdatasync, syncfs) waits until ReleaseFlushes, as on a disk far slower than
    // the network
    bool flushesHeld = false;
};

// Sets the behaviour and forgets what was recorded; Behaviour{} is the system's own.
void Set(const Behaviour& aBehaviour);
std::vector<Call> Recorded();
// Lets every held flush go, now and from now on.
void ReleaseFlushes();

// Restores the system's own behaviour however a test ends.
struct Scope {
    explicit Scope(const Behaviour& aBehaviour) { Set(aBehaviour); }
    ~Scope() { Set({}); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

} // namespace disk_calls
