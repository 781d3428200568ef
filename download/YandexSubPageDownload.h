#pragma once

#include "download/DownloadContext.h"
#include "feed/YandexAlbum.h"
#include "platform/Thread.h"

#include <QString>

#include <memory>

// Downloads one album: reads its photo feed and starts one image task per image, in feed order,
// each once a download slot is free. Ends when the last one is started. A failed feed starts
// nothing and is only noted in the album's progress.
class TYandexSubPageDownload : public platform::TThread {
public:
    explicit TYandexSubPageDownload(TDownloadContext aContext) : context(std::move(aContext)) {}

    std::shared_ptr<TYandexAlbum> album;

    // Starts a download of aAlbum on its own thread. Called on the GUI thread; throws when no
    // thread can be made.
    static void StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext);

protected:
    void Execute() override;

private:
    // An image whose task could not start counts as ended, so the album's round still ends.
    void ReportNotStarted(const QString& aDownload);

    TDownloadContext context;
};
