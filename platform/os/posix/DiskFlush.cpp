#include "platform/os/posix/DiskFlush.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace os {
namespace {

// Files up to this size share a flush; it is also the step in which WholeFile starts writing a
// large file out while it arrives. Measured on ext4 over a virtual disk: 2,000 files of 20 KB in
// 0.27 s shared against 0.43 s flushed each, 200 files of 2 MB in 0.58 s against 0.57 s.
constexpr std::int64_t kSharedUpTo = 512 * 1024;

// The file systems whose syncfs writes out every file and commits the journal with a cache flush
// of the disk. Elsewhere it may do less (an older FUSE does not pass it on at all), so a file is
// flushed by itself there.
bool SharesFlushes(int aFd)
{
    struct statfs info{};
    if (::fstatfs(aFd, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // btrfs
        return true;
    default:
        return false;
    }
}

int FlushAlone(int aFd)
{
    return ::fdatasync(aFd) == 0 ? 0 : errno;
}

// The flushes of one file system. A file joins the batch that has not started yet; the first
// file of a batch that finds no flush running flushes the whole file system for every file of
// it, so one syncfs runs at a time and each covers every file that came while the last one ran.
class FileSystemFlushes {
public:
    // 0 when a syncfs that began after the caller's data was written has succeeded.
    int FlushShared(int aFd)
    {
        std::unique_lock guard(lock);
        if (!gathering)
            gathering = std::make_shared<Batch>();
        const std::shared_ptr<Batch> batch = gathering;
        while (!batch->finished) {
            if (running) {
                batch->changed.wait(guard);
                continue;
            }
            // this batch closes: whoever comes now waits for the next flush
            running = true;
            gathering.reset();
            guard.unlock();
            const int error = ::syncfs(aFd) == 0 ? 0 : errno;
            guard.lock();
            batch->error = error;
            batch->finished = true;
            running = false;
            batch->changed.notify_all();
            // one of those who came meanwhile flushes for all of them
            if (gathering)
                gathering->changed.notify_one();
        }
        return batch->error;
    }

private:
    struct Batch {
        std::condition_variable changed;
        bool finished = false;
        int error = 0;
    };

    std::mutex lock;
    std::shared_ptr<Batch> gathering;
    bool running = false;
};

// One set of flushes per file system this process writes to, found by its device. Shared by
// every thread of the process, since a flush can only cover what waits for it; never destroyed,
// as detached tasks may flush while the process ends.
class Flushes {
public:
    static Flushes& Shared()
    {
        static Flushes* const flushes = new Flushes;
        return *flushes;
    }

    // The flushes of the file system of aFd, on aDevice, or nullptr when it flushes file by file.
    FileSystemFlushes* Of(int aFd, dev_t aDevice)
    {
        const std::lock_guard guard(lock);
        auto found = systems.find(aDevice);
        if (found == systems.end())
            found = systems.emplace(aDevice, SharesFlushes(aFd) ? std::make_unique<FileSystemFlushes>() : nullptr).first;
        return found->second.get();
    }

private:
    std::mutex lock;
    std::map<dev_t, std::unique_ptr<FileSystemFlushes>> systems;
};

} // namespace

int FlushToDisk(int aFd, dev_t aDevice, std::int64_t aSize)
{
    FileSystemFlushes* const shared = aSize <= kSharedUpTo ? Flushes::Shared().Of(aFd, aDevice) : nullptr;
    if (!shared)
        return FlushAlone(aFd);
    if (shared->FlushShared(aFd) != 0)
        return FlushAlone(aFd);
    // The shared flush answers for the file system, not for this file: a write-back of this
    // file's data that failed before the flush began (the system writes on its own, and we start
    // large files early) is reported here, by the file's own error record, with no further I/O.
    if (::sync_file_range(aFd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) != 0)
        return errno;
    return 0;
}

} // namespace os
