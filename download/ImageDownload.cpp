#include "download/ImageDownload.h"

#include "feed/AlbumFolder.h"
#include "platform/Files.h"

#include <mutex>

TImageDownload::TImageDownload(std::shared_ptr<const TDownloadContext> aContext, std::shared_ptr<TYandexAlbum> aAlbum,
                               QString aDownload, std::shared_ptr<TDownloadQueue::Round> aRound,
                               platform::WholeFile::Leftovers aLeftovers)
    : album(std::move(aAlbum)), download(std::move(aDownload)), context(std::move(aContext)),
      tries(context->retry, download, context->limits.cancel), round(std::move(aRound)), leftovers(aLeftovers)
{
}

void TImageDownload::Transfer(TDownloadSlots::Lease& aSlot, Tried aTried) const
{
    using Kind = TOutcome::Kind;
    using Holds = TAlbumFolder::Holds;
    const QString name = TAlbumFolder::ImageNameOf(download);
    const TAlbumFolder folder(context->imageFolder, *album);
    switch (folder.Look(name)) {
    case Holds::BadName: return aTried(TOutcome::Of(Kind::Failed, 0, TOutcome::Cause::BadFileName), nullptr);
    case Holds::BadPath: return aTried(TOutcome::Of(Kind::Failed, 0, TOutcome::Cause::PathNotUsable), nullptr);
    case Holds::Image: return aTried(TOutcome::Of(Kind::OnDiskAlready), nullptr);
    // a folder, link or device under the image's name is not the image, and is left alone
    case Holds::SomethingElse: return aTried(TOutcome::Of(Kind::Failed, 0, TOutcome::Cause::NotAFile), nullptr);
    case Holds::Nothing: break;
    }
    // A failed image is counted, not shown; the next tick of its album fetches it again. A copy
    // elsewhere may have stored it meanwhile.
    const OnFailure failed = [folder, name](const Tried& aTell, const std::exception_ptr& aError) {
        if (folder.OnDisk(name))
            aTell(TOutcome::Of(Kind::OnDiskAlready), nullptr);
        else
            aTell(TOutcome::OfError(aError, 1), aError);
    };
    const QString path = folder.ImagePath(name);
    try {
        const auto make = [&] {
            return std::make_unique<platform::WholeFile>(path, context->flusher.get(), context->partialFiles.get(), leftovers,
                                                         folder.OwnerPath());
        };
        // The album's folder is made when a file cannot be made in it, not looked at for each
        // image: its first images make it, and one that was removed meanwhile is made again.
        std::unique_ptr<platform::WholeFile> file;
        try {
            file = make();
        } catch (const platform::SystemError&) {
            platform::ForceDirectories(folder.Path());
            file = make();
        }
        if (!file->Acquired()) {
            // Another task, here or in another copy, is fetching it: no second transfer, and no
            // slot held while we wait for the first one to end, nor the transfers' thread.
            aSlot.Give();
            AsideFromTransfers([context = context, file = std::shared_ptr<platform::WholeFile>(std::move(file)), folder, name,
                                tried = std::move(aTried)] {
                ++*context->awaitingOtherWriters;
                const bool waited = file->AwaitOtherWriter(context->limits.cancel);
                --*context->awaitingOtherWriters;
                if (folder.OnDisk(name))
                    return tried(TOutcome::Of(Kind::OnDiskAlready), nullptr);
                if (!waited)
                    return tried(TOutcome::Of(Kind::CalledOff), nullptr);
                // It ended without the image: a try of its own that failed for a moment, say,
                // which its next try may mend later or never. The image is ours to fetch now.
                tried(std::nullopt, nullptr);
            });
            return;
        }
        // What the try holds while its bytes travel (a handler must be copyable). Its end may
        // come before Start returns, on this thread or on the transfers' own: the slot is then
        // the caller's to hand on, as for any try that ends here.
        struct InFlight {
            std::unique_ptr<platform::WholeFile> file;
            TDownloadSlots::Lease slot;
            std::mutex lock;
            bool returned = false;
            bool ended = false;
            std::exception_ptr error;
        };
        auto flight = std::make_shared<InFlight>();
        flight->file = std::move(file);
        flight->slot = std::move(aSlot);
        std::atomic<std::int64_t>* received = context->bytesReceived.get();
        context->transfers->Start(
            download, context->limits,
            [file = flight->file.get(), received](const char* aData, size_t aSize) {
                file->Write(aData, aSize);
                if (received)
                    *received += std::int64_t(aSize);
            },
            [self = shared_from_this(), flight, tried = aTried, failed](std::exception_ptr aError, const std::string&) {
                {
                    const std::lock_guard guard(flight->lock);
                    if (!flight->returned) {
                        flight->ended = true;
                        flight->error = std::move(aError);
                        return;
                    }
                }
                // As where a task thread hands a slot on: the slot goes on, or back, before the
                // image waits for its next try, so that an image that waits holds no slot.
                TDownloadSlots::Lease slot = std::move(flight->slot);
                if (aError) {
                    flight->file.reset();
                    self->HandOn(std::move(slot));
                    return failed(tried, aError);
                }
                self->Settle(std::move(flight->file), nullptr, slot, tried, failed);
                self->HandOn(std::move(slot));
            });
        {
            const std::lock_guard guard(flight->lock);
            flight->returned = true;
            if (!flight->ended)
                return;
        }
        aSlot = std::move(flight->slot);
        Settle(std::move(flight->file), flight->error, aSlot, aTried, failed);
    } catch (...) {
        failed(aTried, std::current_exception());
    }
}

void TImageDownload::Settle(std::unique_ptr<platform::WholeFile> aFile, const std::exception_ptr& aError, TDownloadSlots::Lease& aSlot,
                            const Tried& aTried, const OnFailure& aFailed) const
{
    if (aError) {
        // the partial file goes first, so the next writer of the image finds it free
        aFile.reset();
        return aFailed(aTried, aError);
    }
    Landed(std::move(aFile), aSlot, aTried, aFailed);
}

void TImageDownload::Landed(std::unique_ptr<platform::WholeFile> aFile, TDownloadSlots::Lease& aSlot, const Tried& aTried,
                            const OnFailure& aFailed) const
{
    // The flush to the disk need not keep the next transfer waiting, unless many images wait for
    // the disk already: the slot then goes back once the image is on the disk, so that a disk
    // slower than the network holds the transfers back rather than piling up images. A file that
    // flushes on its own waits for the disk off the transfers' thread.
    std::atomic<int>* const awaitingDisk = context->awaitingDisk.get();
    const bool flushesAlone = aFile->CommitWaits();
    TDownloadSlots::Lease kept;
    if (awaitingDisk->fetch_add(1) >= (flushesAlone ? kDiskWaitsAtMost : kSharedDiskWaitsAtMost))
        kept = std::move(aSlot);
    // what the image holds until it is on the disk (a handler must be copyable)
    struct Committing {
        std::unique_ptr<platform::WholeFile> file;
        TDownloadSlots::Lease slot;
    };
    auto committing = std::make_shared<Committing>(Committing{std::move(aFile), std::move(kept)});
    const auto commit = [committing, tried = aTried, failed = aFailed, waiting = context->awaitingDisk] {
        try {
            committing->file->CommitThen([committing, tried, failed, waiting](std::exception_ptr aError) {
                --*waiting;
                committing->slot = {};
                committing->file.reset();
                if (aError)
                    failed(tried, aError);
                else
                    tried(TOutcome::Of(TOutcome::Kind::Fetched, 1), nullptr);
            });
        } catch (...) {
            // what fails before the handler is handed over (memory, say) is told here; nothing
            // fails after it was called
            --*waiting;
            committing->slot = {};
            committing->file.reset();
            failed(tried, std::current_exception());
        }
    };
    if (!flushesAlone)
        return commit();
    // off the transfers' thread the flush waits right here: the slot goes back first
    if (!context->transfers->OnLoopThread())
        aSlot.Give();
    AsideFromTransfers(commit);
}

void TImageDownload::HandOn(TDownloadSlots::Lease aSlot) const
{
    if (aSlot && context->queue)
        context->queue->HandOnHere(SlotsOf(), std::move(aSlot));
}

void TImageDownload::AsideFromTransfers(std::function<void()> aStep) const
{
    if (!context->transfers->OnLoopThread())
        return aStep();
    platform::RunAside(*context->threads, std::move(aStep));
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

std::optional<TDownloadQueue::Next> TImageDownload::Run(TDownloadQueue&, TDownloadSlots::Lease& aSlot)
{
    tries.Begin();
    // A try that ends on another thread, once its image is on the disk, goes on from there; one
    // that ends before Transfer returns goes on here, on the queue's task thread.
    struct Ending {
        std::mutex lock;
        bool returned = false;
        bool tried = false;
        std::optional<TOutcome> outcome;
        std::exception_ptr error;
    };
    const auto ending = std::make_shared<Ending>();
    Transfer(aSlot, [self = shared_from_this(), ending](std::optional<TOutcome> aOutcome, std::exception_ptr aError) {
        {
            const std::lock_guard guard(ending->lock);
            if (!ending->returned) {
                ending->tried = true;
                ending->outcome = std::move(aOutcome);
                ending->error = std::move(aError);
                return;
            }
        }
        const std::optional<TDownloadQueue::Next> next = self->AfterTry(std::move(aOutcome), aError);
        if (const auto& queue = self->context->queue)
            queue->Continue(self, next);
    });
    {
        const std::lock_guard guard(ending->lock);
        ending->returned = true;
        if (!ending->tried)
            return std::nullopt;
    }
    return AfterTry(std::move(ending->outcome), ending->error);
}

std::optional<TDownloadQueue::Next> TImageDownload::AfterTry(std::optional<TOutcome> aOutcome, const std::exception_ptr& aError)
{
    if (!aOutcome) {
        // the other writer's wait was no try of ours: the image is fetched with this task's own
        // tries, and a slot of its own, taken in turn like any other image's
        return TDownloadQueue::Next::Now();
    }
    TOutcome outcome = *aOutcome;
    outcome.tries = outcome.kind == TOutcome::Kind::OnDiskAlready ? 0 : tries.Made();
    requestsMade = outcome.tries;
    if (!aError) {
        if (outcome.kind == TOutcome::Kind::Fetched)
            tries.Answered();
        ReportDownloaded(outcome);
        return std::nullopt;
    }
    const net::RetryDecision decision = tries.Weigh(aError);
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
