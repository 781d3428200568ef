#pragma once

#include "download/DownloadContext.h"
#include "feed/YandexAlbum.h"
#include "platform/Thread.h"

#include <QString>

#include <memory>

// Downloads one album: reads its photo feed and starts one image task per image, in feed order,
// each once a download slot is free. Ends when the last one is started; a failed feed ends it
// quietly.
class TYandexSubPageDownload : public platform::TThread {
public:
    explicit TYandexSubPageDownload(TDownloadContext aContext) : context(std::move(aContext)) {}

    static inline const QString kImageStart = QStringLiteral("<content src=\"");
    static inline const QString kImageFinish = QStringLiteral("\" type=\"image/*\" />");

    std::shared_ptr<TYandexAlbum> album;

    // Starts a download of aAlbum on its own thread.
    static void StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext);

protected:
    void Execute() override;

private:
    TDownloadContext context;
};
