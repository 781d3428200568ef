#pragma once

#include "download/DownloadContext.h"
#include "feed/YandexAlbum.h"
#include "platform/Thread.h"

#include <QString>

#include <functional>
#include <memory>

// Fetches one image of an album into <folder>/<user>/<album id>/<last segment of the address>,
// unless it is on disk already, gives its slot back and has the GUI thread count it as done.
// Started only while holding a slot.
class TImageDownload : public platform::TThread {
public:
    explicit TImageDownload(TDownloadContext aContext) : context(std::move(aContext)) {}

    std::shared_ptr<TYandexAlbum> album;
    QString download;  // the image address with ".jpg" appended

    // The part of aDownload after its last "/".
    static QString FileNameOf(const QString& aDownload);
    // Where the image named aFileName of aAlbum is stored.
    static QString PathOf(const QString& aFolder, const TYandexAlbum& aAlbum, const QString& aFileName);
    // A name that could leave the album's folder or is unusable as a file name on some platform.
    static bool SafeFileName(const QString& aName);

    // How a task ended: the image stands whole under its name, or reason says why it does not
    // (the status line as received, the network error's text, the file error's text).
    struct Outcome {
        bool onDisk = false;
        QString reason;
    };

    // The transfer alone; never throws. aTransferOver is called once, as soon as the task no
    // longer needs its slot: after the bytes have arrived, or at once when it only waits for
    // another writer of the image.
    Outcome Transfer(const std::function<void()>& aTransferOver) const;

protected:
    void Execute() override;

private:
    void ReportDownloaded(const Outcome& aOutcome);

    TDownloadContext context;
};
