#include "platform/os/posix/DiskFlush.h"
#include "platform/os/DiskFlusher.h"

#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace os {
namespace {

// Files up to this size share a flush; it is also the step in which WholeFile starts writing a
// large file out while it arrives. Measured on ext4 over a virtual disk, files written and put in
// place as WholeFile does: 2,000 files of 20 KB in 0.27 s sharing against 0.43 s flushing each;
// 200 files of 2 MB, ten at a time, in 0.77 s sharing against 0.61 s flushing each.
constexpr std::int64_t kSharedUpTo = 512 * 1024;

// The file systems whose syncfs writes out every file and its metadata (committing the journal
// where there is one) and then flushes the disk's cache. Elsewhere it may do less (an older FUSE
// does not pass it on at all), so a file is flushed by itself there.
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

// The flushes of one file system, made by a thread of their own. A file joins the batch that has
// not started yet and waits for its result; the thread flushes the whole file system once for
// each batch, one after another, so every syncfs covers each file that came while the last one ran.
// The waiters are woken by the result alone: a batch of a hundred files does not line up for a
// lock to read it.
class FileSystemFlushes {
public:
    // nullptr when the system makes no thread for it: files then flush themselves
    static std::unique_ptr<FileSystemFlushes> Start()
    {
        auto flushes = std::make_unique<FileSystemFlushes>();
        try {
            flushes->thread = std::thread([flushes = flushes.get()] { flushes->Run(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return flushes;
    }

    // The batch gathering meanwhile is flushed first: nobody is left waiting.
    ~FileSystemFlushes()
    {
        {
            const std::lock_guard guard(lock);
            stopping = true;
            arrived.notify_one();
        }
        thread.join();
    }

    // 0 when a syncfs that began after the caller's data was written has succeeded.
    int FlushShared(int aFd)
    {
        std::shared_future<int> result;
        {
            const std::lock_guard guard(lock);
            if (!gathering) {
                // its first file's descriptor names the file system, and stays open until the
                // result is in, since that file waits for it too
                gathering = std::make_unique<Batch>();
                gathering->fd = aFd;
                arrived.notify_one();
            }
            result = gathering->done;
        }
        return result.get();
    }

private:
    struct Batch {
        int fd = -1;
        std::promise<int> result;
        std::shared_future<int> done = result.get_future().share();
    };

    void Run()
    {
        for (;;) {
            std::unique_ptr<Batch> batch;
            {
                std::unique_lock guard(lock);
                arrived.wait(guard, [this] { return gathering != nullptr || stopping; });
                if (!gathering)
                    return;
                // this batch closes: whoever comes now waits for the next flush
                batch = std::move(gathering);
            }
            const int error = ::syncfs(batch->fd) == 0 ? 0 : errno;
            batch->result.set_value(error);
        }
    }

    std::mutex lock;
    std::condition_variable arrived;
    std::unique_ptr<Batch> gathering;
    bool stopping = false;
    std::thread thread;
};

} // namespace

// One set of flushes per file system the program writes to, found by its device.
struct DiskFlusher::Systems {
    std::mutex lock;
    bool stopped = false;
    std::map<dev_t, std::unique_ptr<FileSystemFlushes>> byDevice;

    // The flushes of the file system of aFd, on aDevice, or nullptr when it flushes file by file.
    FileSystemFlushes* Of(int aFd, dev_t aDevice)
    {
        const std::lock_guard guard(lock);
        if (stopped)
            return nullptr;
        auto found = byDevice.find(aDevice);
        if (found == byDevice.end())
            found = byDevice.emplace(aDevice, SharesFlushes(aFd) ? FileSystemFlushes::Start() : nullptr).first;
        return found->second.get();
    }
};

DiskFlusher::DiskFlusher() : systems(std::make_unique<Systems>()) {}

DiskFlusher::~DiskFlusher()
{
    Stop();
}

void DiskFlusher::Stop()
{
    std::map<dev_t, std::unique_ptr<FileSystemFlushes>> ending;
    {
        const std::lock_guard guard(systems->lock);
        systems->stopped = true;
        ending.swap(systems->byDevice);
    }
    // their threads are joined here, outside the lock, once their last batch is flushed
}

int DiskFlusher::Flush(int aFd, dev_t aDevice, std::int64_t aSize)
{
    FileSystemFlushes* const shared = aSize <= kSharedUpTo ? systems->Of(aFd, aDevice) : nullptr;
    if (!shared)
        return FlushAlone(aFd);
    if (shared->FlushShared(aFd) != 0)
        return FlushAlone(aFd);
    // The shared flush answers for the file system, not for this file: a write-back of this
    // file's data that the system started on its own and that failed before the flush began is
    // reported here, by the file's own error record, with no further I/O.
    if (::sync_file_range(aFd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) != 0)
        return errno;
    return 0;
}

int FlushToDisk(DiskFlusher* aFlusher, int aFd, dev_t aDevice, std::int64_t aSize)
{
    return aFlusher ? aFlusher->Flush(aFd, aDevice, aSize) : FlushAlone(aFd);
}

} // namespace os
