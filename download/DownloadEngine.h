#pragma once

#include "download/DownloadContext.h"
#include "download/DownloadSlots.h"

#include <QString>

#include <atomic>
#include <memory>

// The machinery every download of a program shares, with its one owner: the download slots, the
// queue every task waits in, the kept connections, the loop the images' bytes travel on, the task
// threads, the flushes to the disk and the partial files. Each program's main makes one,
// as does each test that downloads. A task holds what it uses by shared ownership, through its
// context, for as long as it runs; the engine's own call-off flag, which tasks only look at, lives
// as long as the engine, and Shutdown joins every task before the engine goes.
// Albums whose rounds run at once in a program that starts many together (a backup). One at a
// time would leave slots idle while the next album's photo feed is read; all at once would send
// the service every feed request together.
inline constexpr int kAlbumsAtOnce = 4;

class TDownloadEngine {
public:
    // aCallOff: the flag the tasks look at, when the program has one of its own (set by a signal
    // handler, say); else the engine's own. aRoundsAtOnce: how many albums' rounds run at once,
    // the later ones waiting for their turn; 0: each round at once, as a tick in the window asks.
    explicit TDownloadEngine(const QString& aSlotsName = kDownloadSlotsName, std::atomic<bool>* aCallOff = nullptr,
                             int aRoundsAtOnce = 0);
    // Shuts down, if that has not been done.
    ~TDownloadEngine();
    TDownloadEngine(const TDownloadEngine&) = delete;
    TDownloadEngine& operator=(const TDownloadEngine&) = delete;

    // What a task of this engine starts with: the engine's machinery and call-off, and aProgress,
    // aImageFolder and aLimits' time limits of its caller.
    TDownloadContext Context(std::shared_ptr<TDownloadProgress> aProgress, const QString& aImageFolder, net::HttpLimits aLimits = {}) const;
    const std::shared_ptr<TDownloadSlots>& Slots() const { return downloadSlots; }
    const std::atomic<bool>& CallOffFlag() const { return *callOff; }
    net::ConnectionPool* Connections() const { return connections.get(); }

    // Removes the partial files of every image now on its way, and from now on no image of this
    // engine makes one or takes its name: for a program that ends right after, without waiting for
    // its tasks (a window that closes). The tasks themselves go on until the program ends.
    void RemovePartialFiles();

    // Calls every task off, waits until each has ended (running on the calling thread, the GUI
    // thread, the steps they hand over meanwhile), gives every slot of this copy back, closes
    // every kept connection and ends every thread of the engine. No task starts afterwards.
    void Shutdown();

private:
    std::atomic<bool> ownCallOff = false;
    std::atomic<bool>* callOff;
    std::shared_ptr<TDownloadSlots> downloadSlots;
    std::shared_ptr<platform::TaskThreads> threads;
    std::shared_ptr<TDownloadQueue> queue;
    std::shared_ptr<std::atomic<int>> awaitingDisk = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<net::ConnectionPool> connections;
    std::shared_ptr<net::TransferLoop> transfers;
    std::shared_ptr<platform::DiskFlusher> flusher;
    std::shared_ptr<platform::PartialFiles> partialFiles;
    bool shutDown = false;
};
