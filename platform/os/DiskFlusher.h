#pragma once

#include <cstdint>
#include <memory>

#ifndef _WIN32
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
    // 0 once the aSize bytes written to aFd, on the file system of aDevice, stand on the disk;
    // else the system's error number.
    int Flush(int aFd, dev_t aDevice, std::int64_t aSize);
#endif

private:
    struct Systems;
    std::unique_ptr<Systems> systems;
};

} // namespace os
