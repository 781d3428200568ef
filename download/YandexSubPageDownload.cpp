#include "download/YandexSubPageDownload.h"

#include "download/ImageDownload.h"
#include "feed/AlbumCatalogue.h"
#include "feed/LineToArray.h"
#include "platform/Files.h"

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
    QStringList images;
    try {
        const QString feed = platform::HttpClient(context.limits).GetText(album->photosURL);
        images = TLineToArray(feed, catalogue::kImageStart, catalogue::kImageFinish).arr;
    } catch (const std::exception& error) {
        const QString message = QString::fromStdString(error.what());
        Synchronize([progress = context.progress, album = album, message] { progress->FeedFailed(album, message); });
        return;
    }
    Synchronize([progress = context.progress, album = album, tasks = int(images.size())] { progress->RoundStarted(album, tasks); });
    for (const QString& address : images) {
        const QString download = address + QStringLiteral(".jpg");
        try {
            auto image = std::make_unique<TImageDownload>(context);
            image->album = album;
            image->download = download;
            if (!context.downloadSlots->Take())
                return;  // the window has closed
            try {
                Start(std::move(image));
            } catch (...) {
                // no thread, no transfer: the slot would otherwise be lost to every copy
                context.downloadSlots->Give();
                throw;
            }
        } catch (const std::exception&) {
            // out of threads or memory: this image is not fetched this time, the next may be
            ReportNotStarted(download);
        }
    }
}

void TYandexSubPageDownload::ReportNotStarted(const QString& aDownload)
{
    const QString name = TImageDownload::FileNameOf(aDownload);
    const QString path = TImageDownload::PathOf(context.folder, *album, name);
    const bool onDisk = TImageDownload::SafeFileName(name) && platform::UsableFilePath(path) && platform::FileExists(path);
    Synchronize([progress = context.progress, album = album, name, onDisk] { progress->ReportDownloaded(album, name, onDisk); });
}
