#include "download/YandexSubPageDownload.h"

#include "download/ImageDownload.h"
#include "feed/AlbumCatalogue.h"
#include "feed/FeedPages.h"
#include "feed/LineToArray.h"
#include "platform/Files.h"
#include "platform/Retries.h"

#include <QSet>

void TYandexSubPageDownload::StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext)
{
    auto task = std::make_unique<TYandexSubPageDownload>(aContext);
    task->album = aAlbum;
    aContext.progress->RoundRequested(aAlbum);
    try {
        Start(std::move(task), *aContext.threads);
    } catch (const std::exception&) {
        aContext.progress->FeedFailed(aAlbum, TOutcome::OfError(std::current_exception(), 0));
        throw;
    }
}

QString TYandexSubPageDownload::ReadPage(const QString& aAddress, int& aTries) const
{
    return platform::WithTries(context.retry, aAddress, context.limits.cancel,
                               [&] { return platform::HttpClient(context.limits, context.connections.get()).GetText(aAddress); }, &aTries);
}

void TYandexSubPageDownload::Execute()
{
    TFeedPages pages(album->photosURL);
    QString page;
    try {
        page = ReadPage(pages.Address(), feedTries);
    } catch (...) {
        Synchronize([progress = context.progress, album = album, outcome = TOutcome::OfError(std::current_exception(), feedTries)] {
            progress->FeedFailed(album, outcome);
        });
        listing = Listing::Ended;
        return;
    }
    // A service may shift entries while photos are added, so an image can stand on two pages:
    // it is fetched and counted once.
    QSet<QString> listed;
    for (;;) {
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
            refused = TOutcome::Of(TOutcome::Kind::Failed, 0, pages.Refused());
        Synchronize([progress = context.progress, album = album, tasks = int(images.size()), more, refused] {
            progress->ImagesListed(album, tasks);
            if (!more)
                progress->RoundListed(album, refused);
        });
        // counted by the album now: each of them is owed a report
        owed = images;
        nextOwed = 0;
        listing = more ? Listing::Begun : Listing::Ended;
        if (!StartImages() || !more)
            return;
        if (Cancelled()) {
            // called off: no further page is read, and the round ends with what it listed
            Synchronize([progress = context.progress, album = album] {
                progress->RoundListed(album, TOutcome::Of(TOutcome::Kind::CalledOff));
            });
            listing = Listing::Ended;
            return;
        }
        try {
            page = ReadPage(pages.Address(), feedTries);
        } catch (...) {
            // the images already started go on; the round simply lists no more
            Synchronize([progress = context.progress, album = album, outcome = TOutcome::OfError(std::current_exception(), feedTries)] {
                progress->RoundListed(album, outcome);
            });
            listing = Listing::Ended;
            return;
        }
    }
}

bool TYandexSubPageDownload::StartImages()
{
    // an image leaves the owed ones once its task has started or it has been reported
    for (; nextOwed < owed.size(); ++nextOwed) {
        const QString download = owed[nextOwed] + QStringLiteral(".jpg");
        // called off: the rest start nothing but still count as ended, so the round ends
        if (Cancelled()) {
            ReportNotStarted(download, TOutcome::Of(TOutcome::Kind::NotStarted));
            continue;
        }
        try {
            // While the host refuses connections, a new image waits for its turn like a next try;
            // a host that stays down holds nothing back, so that each image costs its own tries
            // and the album no pause of the host's per image.
            if (!platform::Tries(context.retry, download, context.limits.cancel).AwaitHost()) {
                ReportNotStarted(download, TOutcome::Of(TOutcome::Kind::NotStarted));
                continue;
            }
            TDownloadSlots::Lease slot = context.downloadSlots->Take(context.limits.cancel);
            if (!slot) {
                if (!Cancelled())
                    return false;  // the window has closed
                ReportNotStarted(download, TOutcome::Of(TOutcome::Kind::NotStarted));
                continue;
            }
            // the slot travels with the image; a task that cannot start gives it back as it goes
            auto image = std::make_unique<TImageDownload>(context, std::move(slot));
            image->album = album;
            image->download = download;
            Start(std::move(image), *context.threads);
        } catch (const std::exception&) {
            // out of threads, memory or slots: this image is not fetched this time, the next may be
            ReportNotStarted(download, TOutcome::OfError(std::current_exception(), 0));
        }
    }
    return true;
}

void TYandexSubPageDownload::Failed(const std::exception_ptr& aError)
{
    // the images counted but never started end as failed, for the reason the round failed
    for (; nextOwed < owed.size(); ++nextOwed)
        ReportNotStarted(owed[nextOwed] + QStringLiteral(".jpg"), TOutcome::OfError(aError, 0));
    if (listing == Listing::Ended)
        return;
    const TOutcome outcome = TOutcome::OfError(aError, feedTries);
    if (listing == Listing::NothingYet)
        Synchronize([progress = context.progress, album = album, outcome] { progress->FeedFailed(album, outcome); });
    else
        Synchronize([progress = context.progress, album = album, outcome] { progress->RoundListed(album, outcome); });
}

bool TYandexSubPageDownload::Cancelled() const
{
    return context.limits.cancel && context.limits.cancel->load();
}

void TYandexSubPageDownload::ReportNotStarted(const QString& aDownload, const TOutcome& aOutcome)
{
    const QString name = TImageDownload::FileNameOf(aDownload);
    const QString path = TImageDownload::PathOf(context.folder, *album, name);
    const bool onDisk = TImageDownload::SafeFileName(name) && platform::UsableFilePath(path) && platform::FileExists(path);
    const TOutcome outcome = onDisk ? TOutcome::Of(TOutcome::Kind::OnDiskAlready) : aOutcome;
    Synchronize([progress = context.progress, album = album, name, outcome] { progress->ReportDownloaded(album, name, outcome); });
}
