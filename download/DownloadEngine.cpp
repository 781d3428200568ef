#include "download/DownloadEngine.h"

#include "platform/Thread.h"

TDownloadEngine::TDownloadEngine(const QString& aSlotsName, std::atomic<bool>* aCallOff, int aRoundsAtOnce)
    : callOff(aCallOff ? aCallOff : &ownCallOff),
      downloadSlots(std::make_shared<TDownloadSlots>(aSlotsName)),
      threads(std::make_shared<platform::TaskThreads>()),
      queue(std::make_shared<TDownloadQueue>(threads, callOff, aRoundsAtOnce)),
      connections(std::make_shared<net::ConnectionPool>()),
      transfers(std::make_shared<net::TransferLoop>(net::kKeptConnections)),
      flusher(std::make_shared<platform::DiskFlusher>()),
      partialFiles(std::make_shared<platform::PartialFiles>())
{
    // The album lists and photo lists go over the images' connections: a kept connection serves
    // whichever request comes next, so an album costs ten connections and one more only while a
    // photo list is read beside ten images.
    connections->TravelOn(transfers.get());
    // The images that share a flush take their names on the transfers' thread, which made their
    // files: the folder's lock, the writers' lock file and the memory of each image stay with one
    // thread, where a thread of their own met the transfers' at each of them.
    flusher->PlaceOn([loop = std::weak_ptr<net::TransferLoop>(transfers)](std::function<void()> aStep) {
        if (const auto alive = loop.lock())
            alive->Post(std::move(aStep));
        else
            aStep();
    });
}

TDownloadEngine::~TDownloadEngine()
{
    Shutdown();
}

TDownloadContext TDownloadEngine::Context(std::shared_ptr<TDownloadProgress> aProgress, const QString& aImageFolder,
                                          net::HttpLimits aLimits) const
{
    TDownloadContext context;
    context.downloadSlots = downloadSlots;
    context.progress = std::move(aProgress);
    context.imageFolder = aImageFolder;
    context.limits = aLimits;
    context.limits.cancel = callOff;
    context.threads = threads;
    context.queue = queue;
    context.awaitingDisk = awaitingDisk;
    context.connections = connections;
    context.transfers = transfers;
    context.flusher = flusher;
    context.partialFiles = partialFiles;
    return context;
}

void TDownloadEngine::RemovePartialFiles()
{
    partialFiles->RemoveAll();
}

void TDownloadEngine::Shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    callOff->store(true);
    // the waiting tasks end at once, the running ones within a moment of the call-off, some of
    // them after a last step here
    queue->Wake();
    threads->Join([] { platform::TThread::RunPendingSteps(); });
    // the transfers still on their way end as called off; what their ends start meanwhile runs
    // where they end, as no task thread is left
    transfers->Stop();
    // the images whose bytes are in end once they are on the disk, on the flusher's threads,
    // which wait for no step of ours
    flusher->Stop();
    // what the last of them handed over without waiting
    platform::TThread::RunPendingSteps();
    downloadSlots->Close();
    // the kept connections close with the last owner of the pool: no task is left to hold it
    connections.reset();
}
