#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace os {

// The lock files by which the writers of images keep apart, each open once for the whole program
// instead of once for each image: a writer of this program takes its image's byte of the file
// here, where another writer of this program holding that byte is seen, and by an open file
// description lock on the program's one open file, where another program's is. The program's
// last writer of a file lets go of it as a lone writer did: it removes the file when no other
// program holds a byte of it, so the folders hold nothing but the images once they are in.
class WriterLocks {
public:
    enum class Took {
        Yes,   // the byte is this writer's until LetGo
        Busy,  // another writer, of this program or another, holds it
        No,    // no lock file can be had here, or no such locks: the caller keeps apart otherwise
    };

    WriterLocks() = default;
    // Closes the files still open; their writers are gone by then.
    ~WriterLocks();
    WriterLocks(const WriterLocks&) = delete;
    WriterLocks& operator=(const WriterLocks&) = delete;

    // aAt of the lock file aPath, made when missing.
    Took Take(const std::string& aPath, std::int64_t aAt);
    // aAt, taken with Take, let go of; the program's last byte of the file takes the file with it.
    void LetGo(const std::string& aPath, std::int64_t aAt);

private:
    struct File {
        int fd = -1;
        std::set<std::int64_t> held;
    };
    std::mutex lock;
    std::map<std::string, File> files;  // only while this program's writers hold a byte of each
};

} // namespace os
