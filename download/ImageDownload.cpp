#include "download/ImageDownload.h"

#include "feed/AlbumFolder.h"
#include "platform/Files.h"

namespace {

// Images that wait for the disk with their slots given back, at most: three for each slot keep
// a shared flush's batch large while the disk is slower than the network for a moment.
constexpr int kDiskWaitsAtMost = 3 * kDownloadSlotCount;

} // namespace

TImageDownload::TImageDownload(std::shared_ptr<const TDownloadContext> aContext, std::shared_ptr<TYandexAlbum> aAlbum,
                               QString aDownload, std::shared_ptr<TDownloadQueue::Round> aRound)
    : album(std::move(aAlbum)), download(std::move(aDownload)), context(std::move(aContext)),
      tries(context->retry, download, context->limits.cancel), round(std::move(aRound))
{
}

std::optional<TOutcome> TImageDownload::Transfer(const std::function<void()>& aTransferOver, std::exception_ptr* aError) const
{
    using Kind = TOutcome::Kind;
    using Holds = TAlbumFolder::Holds;
    const QString name = TAlbumFolder::ImageNameOf(download);
    const TAlbumFolder folder(context->imageFolder, *album);
    switch (folder.Look(name)) {
    case Holds::BadName: return TOutcome::Of(Kind::Failed, 0, TOutcome::Cause::BadFileName);
    case Holds::BadPath: return TOutcome::Of(Kind::Failed, 0, TOutcome::Cause::PathNotUsable);
    case Holds::Image: return TOutcome::Of(Kind::OnDiskAlready);
    // a folder, link or device under the image's name is not the image, and is left alone
    case Holds::SomethingElse: return TOutcome::Of(Kind::Failed, 0, TOutcome::Cause::NotAFile);
    case Holds::Nothing: break;
    }
    const QString path = folder.ImagePath(name);
    try {
        platform::ForceDirectories(folder.Path());
        platform::WholeFile file(path, context->flusher.get(), context->partialFiles.get());
        if (!file.Acquired()) {
            // Another task, here or in another copy, is fetching it: no second transfer, and no
            // slot held while we wait for the first one to end.
            aTransferOver();
            ++*context->awaitingOtherWriters;
            const bool waited = file.AwaitOtherWriter(context->limits.cancel);
            --*context->awaitingOtherWriters;
            if (folder.OnDisk(name))
                return TOutcome::Of(Kind::OnDiskAlready);
            if (!waited)
                return TOutcome::Of(Kind::CalledOff);
            // It ended without the image: a try of its own that failed for a moment, say, which
            // its next try may mend later or never. The image is ours to fetch now.
            return std::nullopt;
        }
        std::atomic<std::int64_t>* received = context->bytesReceived.get();
        net::HttpClient(context->limits, context->connections.get()).Get(download, [&](const char* aData, size_t aSize) {
            file.Write(aData, aSize);
            if (received)
                *received += std::int64_t(aSize);
        });
        // The flush to the disk need not keep the next transfer waiting, unless many images wait
        // for the disk already: a small file's flush is shared by every file that waits with it,
        // but each waiter holds a thread.
        struct DiskWait {
            std::atomic<int>& waiting;
            const bool early = waiting.fetch_add(1) < kDiskWaitsAtMost;
            ~DiskWait() { --waiting; }
        } diskWait{*context->awaitingDisk};
        if (diskWait.early)
            aTransferOver();
        file.Commit();
        if (!diskWait.early)
            aTransferOver();
        return TOutcome::Of(Kind::Fetched, 1);
    } catch (...) {
        // A failed image is counted, not shown; the next tick of its album fetches it again. A
        // copy elsewhere may have stored it meanwhile.
        if (folder.OnDisk(name))
            return TOutcome::Of(Kind::OnDiskAlready);
        if (aError)
            *aError = std::current_exception();
        return TOutcome::OfError(std::current_exception(), 1);
    }
}

void TImageDownload::LeaveUnstarted()
{
    if (started)
        return;
    started = true;
    if (round)
        --round->unstarted;
}

void TImageDownload::Starting(bool aRetry)
{
    LeaveUnstarted();
    if (aRetry)
        tries.Retry();
}

std::optional<TDownloadQueue::Next> TImageDownload::Run(TDownloadQueue&, TDownloadSlots::Lease aSlot)
{
    tries.Begin();
    std::exception_ptr error;
    const std::optional<TOutcome> tried = Transfer([&] { aSlot.Give(); }, &error);
    // what the try left of the slot goes back now, before any wait for the next try
    aSlot = {};
    if (!tried) {
        // the other writer's wait was no try of ours: the image is fetched with this task's own
        // tries, and a slot of its own, taken in turn like any other image's
        return TDownloadQueue::Next::Now();
    }
    TOutcome outcome = *tried;
    outcome.tries = outcome.kind == TOutcome::Kind::OnDiskAlready ? 0 : tries.Made();
    requestsMade = outcome.tries;
    if (!error) {
        if (outcome.kind == TOutcome::Kind::Fetched)
            tries.Answered();
        ReportDownloaded(outcome);
        return std::nullopt;
    }
    const net::RetryDecision decision = tries.Weigh(error);
    if (!decision.again) {
        ReportDownloaded(outcome);
        return std::nullopt;
    }
    return TDownloadQueue::Next::After(decision);
}

void TImageDownload::CalledOff()
{
    if (started) {
        ReportDownloaded(TOutcome::Of(TOutcome::Kind::CalledOff, requestsMade));
        return;
    }
    LeaveUnstarted();
    // never started: an image already there still counts as on disk
    const bool onDisk = TAlbumFolder(context->imageFolder, *album).OnDisk(TAlbumFolder::ImageNameOf(download));
    ReportDownloaded(TOutcome::Of(onDisk ? TOutcome::Kind::OnDiskAlready : TOutcome::Kind::NotStarted));
}

void TImageDownload::Failed(const std::exception_ptr& aError)
{
    // a slot or a thread that could not be had for the next try, say
    LeaveUnstarted();
    ReportDownloaded(TOutcome::OfError(aError, requestsMade));
}

void TImageDownload::ReportDownloaded(const TOutcome& aOutcome)
{
    platform::TThread::Post([progress = context->progress, album = album, name = TAlbumFolder::ImageNameOf(download), aOutcome] {
        progress->ReportDownloaded(album, name, aOutcome);
    });
    if (round && context->queue)
        context->queue->Over(*round);
}
