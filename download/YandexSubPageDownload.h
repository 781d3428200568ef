#pragma once

#include "download/DownloadContext.h"
#include "download/Outcome.h"
#include "feed/YandexAlbum.h"
#include "platform/Thread.h"

#include <QString>
#include <QStringList>

#include <memory>

// Downloads one album: reads its photo feed page by page and starts one image task per image, in
// feed order, each once a download slot is free; a page's images are all started before the next
// page is read. Ends when the last one is started. A failed first page starts nothing, a later one
// ends the round with the images already started; both are only noted in the album's progress.
// The round ends on every path, a failure the task did not foresee included: each image it
// listed is reported, by its own task or by this one, and so is the end of its listing.
class TYandexSubPageDownload : public platform::TThread {
public:
    explicit TYandexSubPageDownload(TDownloadContext aContext) : context(std::move(aContext)) {}

    std::shared_ptr<TYandexAlbum> album;

    // Starts a download of aAlbum on its own thread. Called on the GUI thread; throws when no
    // thread can be made.
    static void StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext);

protected:
    void Execute() override;
    void Failed(const std::exception_ptr& aError) override;

private:
    // How far the round's listing has been reported.
    enum class Listing { NothingYet, Begun, Ended };

    // One page of the photo feed, tried as the run's policy says; aTries learns how often.
    QString ReadPage(const QString& aAddress, int& aTries) const;
    // Starts the images still owed, in turn. False when the slots closed before every image
    // could start.
    bool StartImages();
    // The limits' flag is set: no further image starts.
    bool Cancelled() const;
    // An image whose task could not start counts as ended, so the album's round still ends.
    void ReportNotStarted(const QString& aDownload, const TOutcome& aOutcome);

    TDownloadContext context;
    int feedTries = 0;
    Listing listing = Listing::NothingYet;
    // The images of the page being started; those from nextOwed on have neither a task nor a
    // report yet.
    QStringList owed;
    qsizetype nextOwed = 0;
};
