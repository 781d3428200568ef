#pragma once

#include "platform/os/SharedMutex.h"
#ifndef _WIN32
#include "platform/os/posix/WriterLocks.h"
#endif

#include <atomic>
#include <mutex>
#include <vector>

namespace os {

class WholeFile;

// The partial files that a program's WholeFiles hold, so that a program that closes while it
// downloads removes them before it ends, without waiting for its transfers. Owned by whoever owns
// the downloads and given to each WholeFile. A partial file is made, put in place and removed
// under its lock, which the files share with one another and RemoveAll takes alone: one that
// RemoveAll missed is one not made yet, none is made afterwards, and the files of ten transfers
// never wait for one another's renames.
class PartialFiles {
public:
    PartialFiles();
    PartialFiles(const PartialFiles&) = delete;
    PartialFiles& operator=(const PartialFiles&) = delete;

    // Removes every partial file held now. From then on a WholeFile of this set makes no partial
    // file (its making throws) and puts none in place (Commit throws): for a program that ends
    // right after, while its transfers still run.
    void RemoveAll();

private:
    friend class WholeFile;
    // Whether a file without a name can be given one here (through /proc/self/fd on Linux),
    // looked at once for the program rather than once for each image.
    const bool namesByDescriptor;
    // The system refused to give a file a name through its descriptor alone (before Linux 6.10),
    // learnt from the first file it refused: from then on each file is named through /proc.
    std::atomic<bool> namesThroughProc = false;
    SharedMutex lock;
    bool removed = false;          // written under lock alone, read under it shared
    std::mutex heldLock;           // for held, which files change under lock shared
    std::vector<WholeFile*> held;  // guarded by heldLock
#ifndef _WIN32
    // the lock files the writers of images keep apart by, open once for the program
    WriterLocks writers;
#endif
};

} // namespace os
