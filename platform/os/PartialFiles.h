#pragma once

#include <mutex>
#include <vector>

namespace os {

class WholeFile;

// The partial files that a program's WholeFiles hold, so that a program that closes while it
// downloads removes them before it ends, without waiting for its transfers. Owned by whoever owns
// the downloads and given to each WholeFile. A partial file is made, put in place and removed
// under its lock: one that RemoveAll missed is one not made yet, and none is made afterwards.
class PartialFiles {
public:
    PartialFiles() = default;
    PartialFiles(const PartialFiles&) = delete;
    PartialFiles& operator=(const PartialFiles&) = delete;

    // Removes every partial file held now. From then on a WholeFile of this set makes no partial
    // file (its making throws) and puts none in place (Commit throws): for a program that ends
    // right after, while its transfers still run.
    void RemoveAll();

private:
    friend class WholeFile;
    std::mutex lock;
    std::vector<WholeFile*> held;  // guarded by lock
    bool removed = false;          // guarded by lock
};

} // namespace os
