#pragma once

#include "download/DownloadContext.h"
#include "feed/YandexAlbum.h"
#include "platform/Thread.h"

#include <QString>

#include <memory>

// Fetches one image of an album into <folder>/<user>/<album id>/<last segment of the address>,
// unless it is on disk already, gives its slot back and has the GUI thread count it as done.
// Started only while holding a slot.
class TImageDownload : public platform::TThread {
public:
    enum class Outcome { Stored, AlreadyThere, FetchedElsewhere, Failed };

    explicit TImageDownload(TDownloadContext aContext) : context(std::move(aContext)) {}

    std::shared_ptr<TYandexAlbum> album;
    QString download;  // the image address with ".jpg" appended

    // The part of aDownload after its last "/".
    static QString FileNameOf(const QString& aDownload);
    // A name that could leave the album's folder or is unusable as a file name on some platform.
    static bool SafeFileName(const QString& aName);

    // The transfer alone, without the slot or the report; never throws.
    Outcome Transfer() const;

protected:
    void Execute() override;

private:
    void ReportDownloaded(Outcome aOutcome);

    TDownloadContext context;
};
