#pragma once

#include <cstdint>
#include <memory>

#ifndef _WIN32
#include <functional>

#include <sys/types.h>
#endif

namespace os {

// The flushes to the disk that files put in place at the same moment share: on POSIX one thread
// per file system, which flushes the whole file system once for every batch of small files that
// wait (see FlushToDisk); on Windows nothing, as every file flushes itself there. Owned by whoever
// owns the downloads; Stop ends its threads, and files flushed afterwards flush themselves.
class DiskFlusher {
public:
    DiskFlusher();
    ~DiskFlusher();
    DiskFlusher(const DiskFlusher&) = delete;
    DiskFlusher& operator=(const DiskFlusher&) = delete;

    void Stop();
#ifndef _WIN32
    // What became of a file handed over: the system's error numbers of its flush (when that
    // failed it was not put in place) and of putting it in place.
    struct Settled {
        int flush = 0;
        int place = 0;
    };
    using PutInPlace = std::function<int()>;
    using Then = std::function<void(const Settled&)>;
    // Puts the aSize bytes written to aFd, on the file system of aDevice, on the disk, and then
    // calls aPutInPlace (0 or the system's error number). See FlushToDisk.
    Settled Flush(int aFd, dev_t aDevice, std::int64_t aSize, const PutInPlace& aPutInPlace);
    // The same without waiting: aThen gets what became of the file, from the shared flush's
    // thread, or from this one before the call returns when the file flushes itself.
    void FlushThen(int aFd, dev_t aDevice, std::int64_t aSize, PutInPlace aPutInPlace, Then aThen);
    // Whether FlushThen would hand a file of aSize bytes on aFd to a shared flush's thread rather
    // than flush it on the caller's.
    bool Shares(int aFd, dev_t aDevice, std::int64_t aSize);
#endif

private:
    struct Systems;
    std::unique_ptr<Systems> systems;
};

} // namespace os
