#pragma once

#include "download/DownloadContext.h"
#include "download/DownloadQueue.h"
#include "download/Outcome.h"
#include "feed/YandexAlbum.h"
#include "platform/Files.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Fetches one image of an album into <folder>/<user>/<album id>/<last segment of the address>,
// unless it is on disk already, and has the GUI thread count it as done. An entry of the engine's
// queue: each try runs with a slot of its own, which it is done with as soon as the bytes are in,
// and between tries it waits in the queue, holding neither a slot nor a thread. Whatever happens
// on the way, it ends in that report: a failure the task did not foresee is the image's failure.
class TImageDownload : public TDownloadQueue::Entry, public std::enable_shared_from_this<TImageDownload> {
public:
    // Images that wait for the disk with their slots given back, at most; beyond them an image
    // keeps its slot until it is on the disk, and the transfers wait for the disk.
    // - One that flushes itself waits on a thread of its own: three for each slot keep the
    //   threads and the memory of a large album bounded.
    // - One handed to a shared flush holds no thread, only its open file: ten for each slot. A
    //   shared flush takes a few milliseconds, in which ten transfers of small images bring in
    //   some sixty more on loopback. With three for each slot, one small image in five met the
    //   bound and gave its slot back from the flush's thread instead of handing it on, which cost
    //   50,000 images of 2 KB a tenth more time and processor.
    static constexpr int kDiskWaitsAtMost = 3 * kDownloadSlotCount;
    static constexpr int kSharedDiskWaitsAtMost = 10 * kDownloadSlotCount;

    // aRound: what the round that listed it shares, where it is counted unstarted and out.
    // aLeftovers: whether a partial file of another copy's may stand in the album's folder (one
    // did when the round began), so that each image looks for its own.
    TImageDownload(std::shared_ptr<const TDownloadContext> aContext, std::shared_ptr<TYandexAlbum> aAlbum, QString aDownload,
                   std::shared_ptr<TDownloadQueue::Round> aRound,
                   platform::WholeFile::Leftovers aLeftovers = platform::WholeFile::Leftovers::Maybe);

    std::shared_ptr<TYandexAlbum> album;
    QString download;  // the image address with ".jpg" appended

    // What a try came to, and what a failed try threw. No outcome when another writer held the
    // image and let it go without putting it in place: the image is then this task's to fetch,
    // as if it had found nobody.
    using Tried = std::function<void(std::optional<TOutcome> aOutcome, std::exception_ptr aError)>;
    // One try of the transfer, with aSlot, which the task is done with as soon as the bytes have
    // arrived: it is given back at once when the task only waits for another writer of the image
    // or for the disk, and else left in aSlot for the caller to hand on. While many images wait
    // for the disk, it goes with the image and back once the image is on the disk. Never throws;
    // calls aTried once, on this thread before it returns, or, for an image whose bytes are in
    // and that shares a flush to the disk, on the flush's thread once it stands under its name.
    void Transfer(TDownloadSlots::Lease& aSlot, Tried aTried) const;

    TDownloadSlots* SlotsOf() const override { return context->downloadSlots.get(); }
    const net::Tries& TriesOf() const override { return tries; }
    void Starting(bool aRetry) override;
    std::optional<TDownloadQueue::Next> Run(TDownloadQueue& aQueue, TDownloadSlots::Lease& aSlot) override;
    void CalledOff() override;
    void Failed(const std::exception_ptr& aError) override;

private:
    // What follows a try: nothing when it has ended and reported, else what it waits for.
    std::optional<TDownloadQueue::Next> AfterTry(std::optional<TOutcome> aOutcome, const std::exception_ptr& aError);
    // Its last word: the GUI thread counts it, and its round has one part fewer out.
    void ReportDownloaded(const TOutcome& aOutcome);
    // Once, when it starts or ends without having started: the round's next page may be read
    // once every image before it has started.
    void LeaveUnstarted();

    std::shared_ptr<const TDownloadContext> context;
    net::Tries tries;
    std::shared_ptr<TDownloadQueue::Round> round;
    platform::WholeFile::Leftovers leftovers;
    bool started = false;
    int requestsMade = 0;  // so far, for a failure or a call-off that ends the task half-way
};
