#pragma once

#include "download/AlbumBook.h"
#include "download/Outcome.h"
#include "feed/YandexAlbum.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

// What the downloads of one program have done, album by album, and when an album's "Загружено"
// cell may change (see CellDue). Lives on the GUI thread alone: the tasks reach it through steps
// run there, and whoever shows the albums hears of every change through one notification.
class TDownloadProgress {
public:
    // Told after every change of an album's downloads; aOnDisk, when given, is the number of the
    // album's images on disk that its "Загружено" cell is to show from now on.
    using AlbumChanged = std::function<void(const TYandexAlbum& aAlbum, std::optional<int> aOnDisk)>;
    // Until Unsubscribe with the number returned, aListener hears of every change.
    int Subscribe(AlbumChanged aListener);
    void Unsubscribe(int aSubscription);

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
    // The round was called off while it waited for its turn among the rounds at once: it read
    // nothing and started nothing.
    void RoundHeldBack(const std::shared_ptr<TYandexAlbum>& aAlbum);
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
        int heldBack = 0;      // rounds called off before their turn came
        std::optional<TOutcome> feedError;       // how the last photo feed read failed, when it did
        std::optional<TOutcome> feedIncomplete;  // why the last round's photo feed ended before its last page
        // The images whose last report said they are not on disk, with that report's outcome, in
        // the order of those reports.
        QList<QPair<QString, TOutcome>> failures;
    };
    Counts CountsOf(const TYandexAlbum* aAlbum) const;

    // The figures a display of many albums needs, without the failures' names: as cheap to ask for
    // at every change as to keep up to date.
    struct Tally {
        int tasks = 0;         // as in Counts
        int reported = 0;
        int failures = 0;      // images whose last report says they failed of their own accord (a
                               // call-off is none), and rounds whose photo list failed or ended early
        int feedsPending = 0;
        Tally& operator+=(const Tally& aOther);
        Tally& operator-=(const Tally& aOther);
    };
    // Empty for an album never started.
    std::optional<Tally> TallyOf(const TYandexAlbum* aAlbum) const;
    // Summed over every album this progress was told of, freed records' last figures included;
    // kept as the events come, so no one walks the albums to learn it.
    const Tally& Total() const { return total; }

private:
    struct Album {
        std::weak_ptr<TYandexAlbum> record;  // tells a live record from a new one at a freed address
        TAlbumBook book;
        Tally counted;  // the album's share of the total
    };

    static Tally TallyOfBook(const TAlbumBook& aBook);
    Album& Of(const std::shared_ptr<TYandexAlbum>& aAlbum);
    // After an event of aAlbum: the total, its cell when due, and the news for every listener.
    void Changed(TYandexAlbum& aRecord, Album& aAlbum);
    // Drops the entries of freed records, once their number may have doubled since the last time:
    // a round's start costs the same however many albums there are.
    void ForgetFreedRecords();

    std::unordered_map<const TYandexAlbum*, Album> albums;
    size_t forgetAt = 0;  // the number of entries at which freed records are looked for again
    Tally total;
    std::map<int, AlbumChanged> listeners;
    int nextSubscription = 0;
};
