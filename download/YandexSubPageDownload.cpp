#include "download/YandexSubPageDownload.h"

#include "download/ImageDownload.h"
#include "feed/LineToArray.h"

void TYandexSubPageDownload::StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext)
{
    auto task = std::make_unique<TYandexSubPageDownload>(aContext);
    task->album = std::move(aAlbum);
    Start(std::move(task));
}

void TYandexSubPageDownload::Execute()
{
    const QString feed = platform::HttpClient(context.limits).GetText(album->photosURL);
    const TLineToArray images(feed, kImageStart, kImageFinish);
    for (const QString& address : images.arr) {
        auto image = std::make_unique<TImageDownload>(context);
        image->album = album;
        image->download = address + QStringLiteral(".jpg");
        if (!context.downloadSlots->Take())
            return;  // the window has closed
        try {
            Start(std::move(image));
        } catch (...) {
            // no thread, no transfer: the slot would otherwise be lost to every copy
            context.downloadSlots->Give();
            throw;
        }
    }
}
