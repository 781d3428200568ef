#include "download/YandexSubPageDownload.h"

#include "download/ImageDownload.h"
#include "feed/AlbumCatalogue.h"
#include "feed/AlbumFolder.h"
#include "feed/LineToArray.h"
#include "net/HttpClient.h"
#include "platform/Thread.h"

TYandexSubPageDownload::TYandexSubPageDownload(std::shared_ptr<const TDownloadContext> aContext, std::shared_ptr<TYandexAlbum> aAlbum)
    : album(std::move(aAlbum)), context(std::move(aContext)), pages(album->photosURL)
{
    tries.emplace(context->retry, pages.Address(), context->limits.cancel);
}

void TYandexSubPageDownload::StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext)
{
    StartFor(std::move(aAlbum), std::make_shared<const TDownloadContext>(aContext));
}

void TYandexSubPageDownload::StartFor(std::shared_ptr<TYandexAlbum> aAlbum, std::shared_ptr<const TDownloadContext> aContext)
{
    aContext->progress->RoundRequested(aAlbum);
    try {
        aContext->queue->Add(std::make_shared<TYandexSubPageDownload>(aContext, aAlbum));
    } catch (const std::exception&) {
        aContext->progress->FeedFailed(aAlbum, TOutcome::OfError(std::current_exception(), 0));
        throw;
    }
}

void TYandexSubPageDownload::Starting(bool aRetry)
{
    opened = true;
    if (aRetry)
        tries->Retry();
}

std::optional<TDownloadQueue::Next> TYandexSubPageDownload::Run(TDownloadQueue& aQueue, TDownloadSlots::Lease&)
{
    QString page;
    tries->Begin();
    requestsMade = tries->Made();
    try {
        page = net::HttpClient(context->limits, context->connections.get()).GetText(pages.Address());
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const net::RetryDecision decision = tries->Weigh(error);
        if (decision.again)
            return TDownloadQueue::Next::After(decision);
        // a later page's failure leaves the images already listed to go on
        EndListing(TOutcome::OfError(error, requestsMade));
        return std::nullopt;
    }
    tries->Answered();
    QStringList images;
    for (const QString& address : TLineToArray(page, catalogue::kImageStart, catalogue::kImageFinish).arr) {
        if (listed.contains(address))
            continue;
        listed.insert(address);
        images << address;
    }
    // known before this page's images start, so the round's end is known as soon as it comes
    const bool more = pages.Advance(page);
    std::optional<TOutcome> refused;
    if (!pages.Refused().isEmpty())
        refused = TOutcome::Of(TOutcome::Kind::Failed, 0, TOutcome::Cause::FeedPaging, pages.Refused());
    platform::TThread::Post([progress = context->progress, album = album, count = int(images.size()), more, refused] {
        progress->ImagesListed(album, count);
        if (!more)
            progress->RoundListed(album, refused);
    });
    listing = more ? Listing::Begun : Listing::Ended;
    AddImages(aQueue, images);
    if (!more) {
        ListingOver();
        return std::nullopt;
    }
    // the next page waits in the queue until this page's images have all started
    tries.emplace(context->retry, pages.Address(), context->limits.cancel);
    requestsMade = 0;
    return TDownloadQueue::Next::Now();
}

void TYandexSubPageDownload::AddImages(TDownloadQueue& aQueue, const QStringList& aImages)
{
    // counted before any of them is added, so that neither the next page can start nor the
    // round end in between
    round->unstarted += int(aImages.size());
    round->out += int(aImages.size());
    // One look at the folder for the round, not one for each image: a partial file a killed copy
    // left, or one a copy writes now. None to look for where every partial file has a name.
    if (!leftovers && !aImages.isEmpty()) {
        using Leftovers = platform::WholeFile::Leftovers;
        const bool none = platform::WholeFile::NamesByDescriptor()
                          && !platform::HoldsPartialFiles(TAlbumFolder(context->imageFolder, *album).Path());
        leftovers = none ? Leftovers::None : Leftovers::Maybe;
    }
    for (const QString& address : aImages) {
        auto image = std::make_shared<TImageDownload>(context, album, address + QStringLiteral(".jpg"), round,
                                                      leftovers.value_or(platform::WholeFile::Leftovers::Maybe));
        try {
            aQueue.Add(image);
        } catch (...) {
            // out of memory or threads: this image is not fetched this time, the next may be
            image->Failed(std::current_exception());
        }
    }
}

void TYandexSubPageDownload::CalledOff()
{
    if (!opened) {
        // its turn never came: it read nothing and started nothing
        listing = Listing::Ended;
        platform::TThread::Post([progress = context->progress, album = album] { progress->RoundHeldBack(album); });
        ListingOver();
        return;
    }
    if (listing == Listing::NothingYet)
        EndListing(TOutcome::Of(TOutcome::Kind::CalledOff, requestsMade));
    else
        EndListing(TOutcome::Of(TOutcome::Kind::CalledOff));
}

void TYandexSubPageDownload::Failed(const std::exception_ptr& aError)
{
    EndListing(TOutcome::OfError(aError, requestsMade));
}

void TYandexSubPageDownload::EndListing(const TOutcome& aOutcome)
{
    const Listing was = listing;
    if (was == Listing::Ended)
        return;
    listing = Listing::Ended;
    platform::TThread::Post([progress = context->progress, album = album, aOutcome, first = was == Listing::NothingYet] {
        if (first)
            progress->FeedFailed(album, aOutcome);
        else
            progress->RoundListed(album, aOutcome);
    });
    ListingOver();
}

void TYandexSubPageDownload::ListingOver()
{
    if (context->queue)
        context->queue->Over(*round);
}
