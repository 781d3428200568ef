#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
    // How long a batch of small files gathers at most while files it may take are still being
    // written: a wait a person never notices.
    static constexpr std::chrono::milliseconds kGatherFor{4};

    explicit DiskFlusher(std::chrono::milliseconds aGatherFor = kGatherFor);
    ~DiskFlusher();
    DiskFlusher(const DiskFlusher&) = delete;
    DiskFlusher& operator=(const DiskFlusher&) = delete;

    void Stop();
    // Where the files that FlushThen handed to a shared flush are put in place and told of, once
    // their batch is flushed: a thread of the flusher's own unless set, before the first file.
    // aRunner gets each flushed batch's step, which must run whatever comes. Windows shares no
    // flush, so nothing goes there.
    using Runner = std::function<void(std::function<void()>)>;
    void PlaceOn(Runner aRunner);
#ifndef _WIN32
    // What became of a file handed over: the system's error numbers of its flush (when that
    // failed it was not put in place) and of putting it in place.
    struct Settled {
        int flush = 0;
        int place = 0;
    };
    using PutInPlace = std::function<int()>;
    using Then = std::function<void(const Settled&)>;

    // A file that is being written and will ask for its flush soon. A batch that gathers waits,
    // within its time, for the files so told of, and flushes as soon as none is left: so a batch
    // grows while transfers run beside it, and the file of an album of one image waits for
    // nothing. Given up when the file is handed over, when it turns out too large to share a
    // flush, or when it goes.
    class Coming {
    public:
        Coming() = default;
        ~Coming();
        Coming(Coming&& aOther) noexcept = default;
        Coming& operator=(Coming&& aOther) noexcept;
        Coming(const Coming&) = delete;
        Coming& operator=(const Coming&) = delete;
        explicit operator bool() const { return gate != nullptr; }
        // the flushes' side of it, which outlives the flushes
        struct Gate;

    private:
        friend class DiskFlusher;
        explicit Coming(std::shared_ptr<Gate> aGate) : gate(std::move(aGate)) {}
        void GiveUp();
        std::shared_ptr<Gate> gate;
    };
    // For a file just opened on aFd, on the file system of aDevice; told nothing when that
    // file system flushes file by file.
    Coming Expect(int aFd, dev_t aDevice);

    // Puts the aSize bytes written to aFd, on the file system of aDevice, on the disk, and then
    // calls aPutInPlace (0 or the system's error number). See FlushToDisk. aComing, the file's
    // own, is given up once the file is handed over.
    Settled Flush(int aFd, dev_t aDevice, std::int64_t aSize, const PutInPlace& aPutInPlace, Coming aComing = {});
    // The same without waiting: aThen gets what became of the file, from the shared flush's
    // thread, or from this one before the call returns when the file flushes itself.
    void FlushThen(int aFd, dev_t aDevice, std::int64_t aSize, PutInPlace aPutInPlace, Then aThen, Coming aComing = {});
    // Whether FlushThen would hand a file of aSize bytes on aFd to a shared flush's thread rather
    // than flush it on the caller's.
    bool Shares(int aFd, dev_t aDevice, std::int64_t aSize);
#endif

private:
#ifndef _WIN32
    // aWaited: its caller waits for aThen, and may be where the runner runs
    void Hand(int aFd, dev_t aDevice, std::int64_t aSize, PutInPlace aPutInPlace, Then aThen, Coming aComing, bool aWaited);
#endif
    struct Systems;
    std::unique_ptr<Systems> systems;
};

} // namespace os
