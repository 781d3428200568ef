#pragma once

#include "download/DownloadContext.h"
#include "download/DownloadQueue.h"
#include "download/Outcome.h"
#include "feed/FeedPages.h"
#include "feed/YandexAlbum.h"
#include "platform/Files.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

// Downloads one album: reads its photo feed page by page and adds one image task per image to
// the engine's queue, in feed order; the next page is read once at most ten of a page's images
// wait to start. Ends when the last page has been read. A failed first page starts nothing, a
// later one ends the round with the images already listed; both are only noted in the album's
// progress.
// The round ends on every path, a failure the task did not foresee included: each image it
// listed is reported by its own task, and the end of its listing by this one. An entry of the
// queue itself: between its tries, and while its images start, it holds no thread.
class TYandexSubPageDownload : public TDownloadQueue::Entry {
public:
    TYandexSubPageDownload(std::shared_ptr<const TDownloadContext> aContext, std::shared_ptr<TYandexAlbum> aAlbum);

    std::shared_ptr<TYandexAlbum> album;

    // Starts a download of aAlbum in the engine's queue. Called on the GUI thread; throws when
    // the queue's thread cannot be made.
    static void StartFor(std::shared_ptr<TYandexAlbum> aAlbum, const TDownloadContext& aContext);
    // The same, with a context that many rounds share.
    static void StartFor(std::shared_ptr<TYandexAlbum> aAlbum, std::shared_ptr<const TDownloadContext> aContext);

    TDownloadSlots* SlotsOf() const override { return nullptr; }
    // Read while the last images of the page before still wait to start: slots that come free
    // meanwhile find the next page's images in line rather than nothing to start. Half a page
    // of the service's hundred: with only a slot's worth left, small images on a near server
    // ran out before the next page was in, and the slots went back to be dealt out again
    // (3,300 times for 500 pages).
    static constexpr int kUnstartedAtNextPage = 5 * kDownloadSlotCount;
    bool Ready() const override { return round->unstarted.load() <= kUnstartedAtNextPage; }
    TDownloadQueue::Round* Opens() const override { return round->open ? nullptr : round.get(); }
    const net::Tries& TriesOf() const override { return *tries; }
    void Starting(bool aRetry) override;
    std::optional<TDownloadQueue::Next> Run(TDownloadQueue& aQueue, TDownloadSlots::Lease& aSlot) override;
    void CalledOff() override;
    void Failed(const std::exception_ptr& aError) override;

private:
    // How far the round's listing has been reported.
    enum class Listing { NothingYet, Begun, Ended };

    // Adds the images of one page to aQueue, each counted unstarted until it starts.
    void AddImages(TDownloadQueue& aQueue, const QStringList& aImages);
    // The listing ends with aOutcome: the feed's failure before its first page was read, or why
    // the round lists no more.
    void EndListing(const TOutcome& aOutcome);
    // The listing is over: the round is over once its images have reported.
    void ListingOver();

    std::shared_ptr<const TDownloadContext> context;
    TFeedPages pages;
    std::optional<net::Tries> tries;  // of the page to read now
    int requestsMade = 0;                  // for that page, so far
    Listing listing = Listing::NothingYet;
    // A service may shift entries while photos are added, so an image can stand on two pages:
    // it is fetched and counted once.
    QSet<QString> listed;
    std::shared_ptr<TDownloadQueue::Round> round = std::make_shared<TDownloadQueue::Round>();
    bool opened = false;  // it has had its turn among the rounds
    // Whether the album's folder held a partial file when the round listed its first images.
    std::optional<platform::WholeFile::Leftovers> leftovers;
};
