#include "download/YandexSubPageDownload.h"

#include "download/ImageDownload.h"
#include "feed/AlbumCatalogue.h"
#include "feed/FeedPages.h"
#include "feed/LineToArray.h"
#include "platform/Files.h"

#include <QSet>

namespace {

// What an image the album task did not start after the call-off reads, as a transfer that was
// cut by it does.
const QString kCancelledReason = QStringLiteral("Загрузка прервана");

} // namespace

void TYandexSubPageDownload::StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext)
{
    auto task = std::make_unique<TYandexSubPageDownload>(aContext);
    task->album = aAlbum;
    aContext.progress->RoundRequested(aAlbum);
    try {
        Start(std::move(task));
    } catch (const std::exception& error) {
        aContext.progress->FeedFailed(aAlbum, QString::fromStdString(error.what()));
        throw;
    }
}

void TYandexSubPageDownload::Execute()
{
    TFeedPages pages(album->photosURL);
    QString page;
    try {
        page = platform::HttpClient(context.limits).GetText(pages.Address());
    } catch (const std::exception& error) {
        const QString message = QString::fromStdString(error.what());
        Synchronize([progress = context.progress, album = album, message] { progress->FeedFailed(album, message); });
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
        Synchronize([progress = context.progress, album = album, tasks = int(images.size()), more, refused = pages.Refused()] {
            progress->ImagesListed(album, tasks);
            if (!more)
                progress->RoundListed(album, refused);
        });
        if (!StartImages(images) || !more)
            return;
        if (Cancelled()) {
            // called off: no further page is read, and the round ends with what it listed
            Synchronize([progress = context.progress, album = album] { progress->RoundListed(album, kCancelledReason); });
            return;
        }
        try {
            page = platform::HttpClient(context.limits).GetText(pages.Address());
        } catch (const std::exception& error) {
            // the images already started go on; the round simply lists no more
            const QString message = QString::fromStdString(error.what());
            Synchronize([progress = context.progress, album = album, message] { progress->RoundListed(album, message); });
            return;
        }
    }
}

bool TYandexSubPageDownload::StartImages(const QStringList& aImages)
{
    for (const QString& address : aImages) {
        const QString download = address + QStringLiteral(".jpg");
        // called off: the rest start nothing but still count as ended, so the round ends
        if (Cancelled()) {
            ReportNotStarted(download, kCancelledReason);
            continue;
        }
        try {
            auto image = std::make_unique<TImageDownload>(context);
            image->album = album;
            image->download = download;
            if (!context.downloadSlots->Take())
                return false;  // the window has closed
            if (Cancelled()) {
                // called off while we waited: the slot goes straight back
                context.downloadSlots->Give();
                ReportNotStarted(download, kCancelledReason);
                continue;
            }
            try {
                Start(std::move(image));
            } catch (...) {
                // no thread, no transfer: the slot would otherwise be lost to every copy
                context.downloadSlots->Give();
                throw;
            }
        } catch (const std::exception& error) {
            // out of threads or memory: this image is not fetched this time, the next may be
            ReportNotStarted(download, QString::fromUtf8(error.what()));
        }
    }
    return true;
}

bool TYandexSubPageDownload::Cancelled() const
{
    return context.limits.cancel && context.limits.cancel->load();
}

void TYandexSubPageDownload::ReportNotStarted(const QString& aDownload, const QString& aReason)
{
    const QString name = TImageDownload::FileNameOf(aDownload);
    const QString path = TImageDownload::PathOf(context.folder, *album, name);
    const bool onDisk = TImageDownload::SafeFileName(name) && platform::UsableFilePath(path) && platform::FileExists(path);
    const QString reason = onDisk ? QString() : aReason;
    Synchronize([progress = context.progress, album = album, name, onDisk, reason] { progress->ReportDownloaded(album, name, onDisk, reason); });
}
