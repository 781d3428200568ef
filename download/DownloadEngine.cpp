#include "download/DownloadEngine.h"

#include "platform/Thread.h"

TDownloadEngine::TDownloadEngine(const QString& aSlotsName, std::atomic<bool>* aCallOff)
    : callOff(aCallOff ? aCallOff : &ownCallOff),
      downloadSlots(std::make_shared<TDownloadSlots>(aSlotsName)),
      threads(std::make_shared<platform::TaskThreads>()),
      flusher(std::make_shared<os::DiskFlusher>())
{
}

TDownloadEngine::~TDownloadEngine()
{
    Shutdown();
}

TDownloadContext TDownloadEngine::Context(std::shared_ptr<TDownloadProgress> aProgress, const QString& aFolder,
                                          platform::HttpLimits aLimits) const
{
    TDownloadContext context;
    context.downloadSlots = downloadSlots;
    context.progress = std::move(aProgress);
    context.folder = aFolder;
    context.limits = aLimits;
    context.limits.cancel = callOff;
    context.threads = threads;
    context.flusher = flusher;
    return context;
}

void TDownloadEngine::Shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    callOff->store(true);
    // the tasks end within a moment of the call-off, some of them after a last step here
    threads->Join([] { platform::TThread::RunPendingSteps(); });
    downloadSlots->Close();
    flusher->Stop();
}
