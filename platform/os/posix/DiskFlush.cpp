#include "platform/os/posix/DiskFlush.h"
#include "platform/os/DiskFlusher.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace os {

// Where the writers of files and the flushes' thread of their file system meet: the batch that
// gathers, and how many files being written are still to join one. Held by every Coming too, so
// a file that outlives the flushes gives up on something that is still there.
struct DiskFlusher::Coming::Gate {
    std::mutex lock;
    std::condition_variable arrived;
    int coming = 0;  // guarded by lock
};

namespace {

// Files up to this size share a flush; it is also the step in which WholeFile starts writing a
// large file out while it arrives. Measured on ext4 over a virtual disk, files written and put in
// place as WholeFile does: 2,000 files of 20 KB in 0.27 s sharing against 0.43 s flushing each;
// 200 files of 2 MB, ten at a time, in 0.77 s sharing against 0.61 s flushing each.
constexpr std::int64_t kSharedUpTo = 512 * 1024;
// How many files a batch gathers at most: well within the images that may wait for the disk.
constexpr std::size_t kGatherAtMost = 128;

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

using Settled = DiskFlusher::Settled;
using Gate = DiskFlusher::Coming::Gate;

Settled SettleAlone(int aFd, const DiskFlusher::PutInPlace& aPutInPlace)
{
    if (::fdatasync(aFd) != 0)
        return {errno, 0};
    return {0, aPutInPlace()};
}

// A file whose file system a syncfs has just flushed. The shared flush answers for the file
// system, not for this file: a write-back of this file's data that the system started on its own
// and that failed before the flush began is reported here, by the file's own error record, with
// no further I/O.
Settled SettleShared(int aFd, const DiskFlusher::PutInPlace& aPutInPlace)
{
    if (::sync_file_range(aFd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) != 0)
        return {errno, 0};
    return {0, aPutInPlace()};
}

// The flushes of one file system, made by a thread of their own. A file joins the batch that has
// not started yet; the thread flushes the whole file system once for each batch, one after
// another, so every syncfs covers each file that came while the last one ran. The flushed batch's
// files are then put in place in the order they came, while the next batch is flushed, by the
// runner the flusher was given or else by a second thread: one thread doing both left the disk
// idle during the renames, which made 50,000 small images take a fifth longer. A file's writer
// waits for that, or hands over what is to follow it and goes on.
class FileSystemFlushes {
public:
    // nullptr when the system makes no thread for it: files then flush themselves
    static std::unique_ptr<FileSystemFlushes> Start(std::chrono::milliseconds aGatherFor, DiskFlusher::Runner aRunner)
    {
        auto flushes = std::make_unique<FileSystemFlushes>();
        flushes->gatherFor = aGatherFor;
        flushes->runner = std::move(aRunner);
        try {
            flushes->placer = std::thread([flushes = flushes.get()] { flushes->Place(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        try {
            flushes->thread = std::thread([flushes = flushes.get()] { flushes->Run(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return flushes;
    }

    // The batch gathering meanwhile is flushed and put in place first: nobody is left waiting.
    // Also what Start gives up when it cannot make both threads.
    ~FileSystemFlushes()
    {
        {
            const std::lock_guard guard(gate->lock);
            stopping = true;
            gate->arrived.notify_one();
        }
        if (thread.joinable())
            thread.join();
        {
            const std::lock_guard guard(placeLock);
            placerEnding = true;
            flushedOne.notify_one();
        }
        if (placer.joinable())
            placer.join();
    }

    // The file, once a syncfs that began after its data was written has returned, is settled by
    // the thread, which then calls aThen with what became of it.
    void Join(int aFd, DiskFlusher::PutInPlace aPutInPlace, DiskFlusher::Then aThen, bool aWaited)
    {
        auto member = std::make_unique<Member>(Member{aFd, std::move(aPutInPlace), std::move(aThen), aWaited});
        const std::lock_guard guard(gate->lock);
        if (!gathering) {
            gathering = std::make_unique<Batch>();
            gate->arrived.notify_one();
        }
        gathering->members.push_back(std::move(member));
        if (gathering->members.size() == kGatherAtMost)
            gate->arrived.notify_one();
    }

    const std::shared_ptr<Gate>& GateOf() const { return gate; }

private:
    struct Member {
        int fd = -1;  // open until its then has been called
        DiskFlusher::PutInPlace putInPlace;
        DiskFlusher::Then then;
        bool waited = false;  // its writer waits for then, on a thread the runner may need
    };
    struct Batch {
        std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
        // the first one's descriptor names the file system
        std::vector<std::unique_ptr<Member>> members;
        bool flushed = false;
    };

    void Place()
    {
        for (;;) {
            std::unique_ptr<Batch> batch;
            {
                std::unique_lock guard(placeLock);
                flushedOne.wait(guard, [this] { return !flushed.empty() || placerEnding; });
                if (flushed.empty())
                    return;
                batch = std::move(flushed.front());
                flushed.pop_front();
            }
            Settle(*batch);
        }
    }

    static void Settle(const Batch& aBatch)
    {
        // a shared flush that failed lets each file flush itself
        for (const std::unique_ptr<Member>& member : aBatch.members)
            member->then(aBatch.flushed ? SettleShared(member->fd, member->putInPlace) : SettleAlone(member->fd, member->putInPlace));
    }

    // The batch's files that the runner puts in place, handed to it; the rest stay for the
    // flusher's own thread. After a failed shared flush each file flushes itself, which waits
    // for the disk: that stays here too.
    void HandToRunner(Batch& aBatch)
    {
        if (!runner || !aBatch.flushed)
            return;
        auto handed = std::make_shared<Batch>();
        handed->flushed = true;
        std::vector<std::unique_ptr<Member>> kept;
        for (std::unique_ptr<Member>& member : aBatch.members)
            (member->waited ? kept : handed->members).push_back(std::move(member));
        aBatch.members = std::move(kept);
        if (handed->members.empty())
            return;
        try {
            runner([handed] { Settle(*handed); });
        } catch (...) {
            // not taken (no memory for it, say): the flusher's own thread puts them in place
            for (std::unique_ptr<Member>& member : handed->members)
                aBatch.members.push_back(std::move(member));
        }
    }

    void Run()
    {
        for (;;) {
            std::unique_ptr<Batch> batch;
            {
                std::unique_lock guard(gate->lock);
                gate->arrived.wait(guard, [this] { return gathering != nullptr || stopping; });
                if (!gathering)
                    return;
                // A flush costs the processor a walk over the file system's files whatever it
                // covers: one for every few small images cost 50,000 of them a sixth of the
                // program's time. The batch gathers a moment longer while files it may take are
                // still being written, unless it is large already; one that no such file is
                // left for goes at once, as an album of one image waits for it.
                gate->arrived.wait_until(guard, gathering->begun + gatherFor, [this] {
                    return stopping || gathering->members.size() >= kGatherAtMost || gate->coming == 0;
                });
                // this batch closes: whoever comes now waits for the next flush
                batch = std::move(gathering);
            }
            batch->flushed = ::syncfs(batch->members.front()->fd) == 0;
            HandToRunner(*batch);
            if (batch->members.empty())
                continue;
            const std::lock_guard guard(placeLock);
            if (flushed.empty())
                flushedOne.notify_one();
            flushed.push_back(std::move(batch));
        }
    }

    std::chrono::milliseconds gatherFor{};
    DiskFlusher::Runner runner;
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::unique_ptr<Batch> gathering;  // guarded by the gate's lock
    bool stopping = false;
    std::mutex placeLock;
    std::condition_variable flushedOne;
    std::deque<std::unique_ptr<Batch>> flushed;  // guarded by placeLock
    bool placerEnding = false;
    std::thread placer;
    std::thread thread;
};

} // namespace

// One set of flushes per file system the program writes to, found by its device.
struct DiskFlusher::Systems {
    std::chrono::milliseconds gatherFor{};
    Runner runner;  // set before the first file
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
            found = byDevice.emplace(aDevice, SharesFlushes(aFd) ? FileSystemFlushes::Start(gatherFor, runner) : nullptr).first;
        return found->second.get();
    }

    // The flushes that a file of aSize bytes shares, or nullptr when it flushes itself.
    FileSystemFlushes* For(int aFd, dev_t aDevice, std::int64_t aSize) { return aSize <= kSharedUpTo ? Of(aFd, aDevice) : nullptr; }
};

DiskFlusher::DiskFlusher(std::chrono::milliseconds aGatherFor) : systems(std::make_unique<Systems>())
{
    systems->gatherFor = aGatherFor;
}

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

DiskFlusher::Coming::~Coming()
{
    GiveUp();
}

DiskFlusher::Coming& DiskFlusher::Coming::operator=(Coming&& aOther) noexcept
{
    if (this != &aOther) {
        GiveUp();
        gate = std::move(aOther.gate);
    }
    return *this;
}

void DiskFlusher::Coming::GiveUp()
{
    if (!gate)
        return;
    {
        const std::lock_guard guard(gate->lock);
        // the batch that waited for this file alone need wait no longer
        if (--gate->coming == 0)
            gate->arrived.notify_one();
    }
    gate = nullptr;
}

DiskFlusher::Coming DiskFlusher::Expect(int aFd, dev_t aDevice)
{
    FileSystemFlushes* const shared = systems->Of(aFd, aDevice);
    if (!shared)
        return {};
    std::shared_ptr<Coming::Gate> gate = shared->GateOf();
    {
        const std::lock_guard guard(gate->lock);
        ++gate->coming;
    }
    return Coming(std::move(gate));
}

void DiskFlusher::PlaceOn(Runner aRunner)
{
    const std::lock_guard guard(systems->lock);
    systems->runner = std::move(aRunner);
}

Settled DiskFlusher::Flush(int aFd, dev_t aDevice, std::int64_t aSize, const PutInPlace& aPutInPlace, Coming aComing)
{
    std::promise<Settled> result;
    std::future<Settled> settled = result.get_future();
    Hand(aFd, aDevice, aSize, aPutInPlace, [&result](const Settled& aSettled) { result.set_value(aSettled); }, std::move(aComing), true);
    return settled.get();
}

bool DiskFlusher::Shares(int aFd, dev_t aDevice, std::int64_t aSize)
{
    return systems->For(aFd, aDevice, aSize) != nullptr;
}

void DiskFlusher::FlushThen(int aFd, dev_t aDevice, std::int64_t aSize, PutInPlace aPutInPlace, Then aThen, Coming aComing)
{
    Hand(aFd, aDevice, aSize, std::move(aPutInPlace), std::move(aThen), std::move(aComing), false);
}

void DiskFlusher::Hand(int aFd, dev_t aDevice, std::int64_t aSize, PutInPlace aPutInPlace, Then aThen, Coming aComing, bool aWaited)
{
    if (FileSystemFlushes* const shared = systems->For(aFd, aDevice, aSize)) {
        shared->Join(aFd, std::move(aPutInPlace), std::move(aThen), aWaited);
        // given up once the file is in the batch, so a batch never flushes just before it joins
        return;
    }
    // a file that flushes itself keeps no batch waiting while it does
    aComing = {};
    aThen(SettleAlone(aFd, aPutInPlace));
}

Settled FlushToDisk(DiskFlusher* aFlusher, int aFd, dev_t aDevice, std::int64_t aSize, const DiskFlusher::PutInPlace& aPutInPlace,
                    DiskFlusher::Coming aComing)
{
    return aFlusher ? aFlusher->Flush(aFd, aDevice, aSize, aPutInPlace, std::move(aComing)) : SettleAlone(aFd, aPutInPlace);
}

void FlushToDiskThen(DiskFlusher* aFlusher, int aFd, dev_t aDevice, std::int64_t aSize, DiskFlusher::PutInPlace aPutInPlace,
                     DiskFlusher::Then aThen, DiskFlusher::Coming aComing)
{
    if (aFlusher)
        aFlusher->FlushThen(aFd, aDevice, aSize, std::move(aPutInPlace), std::move(aThen), std::move(aComing));
    else
        aThen(SettleAlone(aFd, aPutInPlace));
}

} // namespace os
