#pragma once

#include "download/DownloadView.h"
#include "download/Outcome.h"
#include "feed/YandexAlbum.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

// What the downloads of one window have done, album by album, and when an album's "Загружено"
// cell may change. Lives on the GUI thread alone: the tasks reach it through steps run there.
//
// A round is one album task: it reads the photo feed page by page and runs one image task per
// image. The cell changes once the album's reports first reach its photo count and again whenever
// a later round ends, but only at a moment when none of the album's image tasks is still out and
// none of its rounds is still reading its feed, so the number it shows is always the images that
// stand whole on disk.
class TDownloadProgress {
public:
    // nullptr detaches: reports of running tasks are then kept but shown nowhere.
    void Attach(TDownloadView* aView) { view = aView; }

    // A round of aAlbum was started; its photo feed is being read.
    void RoundRequested(const std::shared_ptr<TYandexAlbum>& aAlbum);
    // One more page of the round's feed was read; it listed aImages images new to this round,
    // whose tasks are being started; each will report once. Called once per page, the first
    // page included.
    void ImagesListed(const std::shared_ptr<TYandexAlbum>& aAlbum, int aImages);
    // The round's feed has been read to its end: no more images come for this round. aIncomplete,
    // when given, says why it ended before its last page (a later page failed, a paging link was
    // not followed, or the run was called off).
    void RoundListed(const std::shared_ptr<TYandexAlbum>& aAlbum, const std::optional<TOutcome>& aIncomplete = {});
    // A feed of one page that listed aImages images: ImagesListed, then RoundListed.
    void RoundStarted(const std::shared_ptr<TYandexAlbum>& aAlbum, int aImages);
    // The round's first page could not be read; it starts nothing.
    void FeedFailed(const std::shared_ptr<TYandexAlbum>& aAlbum, const TOutcome& aOutcome);
    // One image task of aAlbum has ended with aOutcome.
    void ReportDownloaded(const std::shared_ptr<TYandexAlbum>& aAlbum, const QString& aFileName, const TOutcome& aOutcome);

    struct Counts {
        bool started = false;  // a round of the album was ever started
        int tasks = 0;         // image tasks of the rounds whose feed was read
        int reported = 0;      // of those, how many have ended
        int onDisk = 0;        // images that stand whole on disk, as their last reports said
        int failed = 0;        // images whose last report said they are not
        int feedsPending = 0;  // rounds still reading the photo feed
        std::optional<TOutcome> feedError;       // how the last photo feed read failed, when it did
        std::optional<TOutcome> feedIncomplete;  // why the last round's photo feed ended before its last page
        // The images whose last report said they are not on disk, with that report's outcome, in
        // the order of those reports.
        QList<QPair<QString, TOutcome>> failures;
    };
    Counts CountsOf(const TYandexAlbum* aAlbum) const;
    // What is known of aAlbum's downloads, for the user; empty for an album never started. Lists
    // up to five failed images with their reasons.
    QString Summary(const TYandexAlbum* aAlbum) const;
    // A reason on one line: the network errors' texts span two.
    static QString OneLine(const QString& aReason);

private:
    struct Album {
        std::weak_ptr<TYandexAlbum> record;  // tells a live record from a new one at a freed address
        int feedsPending = 0;
        int tasks = 0;     // image tasks of every round whose feed was read
        int reported = 0;  // of those, how many have ended
        bool due = false;  // the cell is to change once no task is out
        bool shownOnce = false;
        std::optional<TOutcome> feedError;       // of the round that ended its listing last
        std::optional<TOutcome> feedIncomplete;  // likewise
        QHash<QString, bool> onDisk;  // by file name, as the last report of each image said
        int onDiskCount = 0;
        // Failed images: the number of each one's last report, and by that number its name and
        // reason, so they read in report order and a later report of an image moves it.
        QHash<QString, std::int64_t> failedAt;
        std::map<std::int64_t, QPair<QString, TOutcome>> failures;
        std::int64_t reports = 0;
    };

    Album& Of(const std::shared_ptr<TYandexAlbum>& aAlbum);
    void ShowIfDue(TYandexAlbum& aRecord, Album& aAlbum);

    TDownloadView* view = nullptr;
    std::unordered_map<const TYandexAlbum*, Album> albums;
};
