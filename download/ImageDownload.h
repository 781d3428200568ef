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
    // - One handed to a shared flush holds no thread, only its open file: thirty for each slot.
    //   A batch of small images gathers for a few milliseconds while the one before it is
    //   flushed, and on loopback ten transfers bring in over a hundred in that time. With three
    //   for each slot, one small image in five met the bound and gave its slot back from the
    //   flush's thread instead of handing it on, which cost 50,000 images of 2 KB a tenth more
    //   time and processor.
    static constexpr int kDiskWaitsAtMost = 3 * kDownloadSlotCount;
    static constexpr int kSharedDiskWaitsAtMost = 30 * kDownloadSlotCount;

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
    // arrived. The bytes travel on the engine's transfer loop, with the slot: once they are in,
    // the slot goes on there to the next image due, or back. A try that ends before it returns
    // (the image is there, another writer holds it, the request could not start) leaves the slot
    // in aSlot for the caller to hand on, or gives it back at once when it waits for another
    // writer. While many images wait for the disk, the slot goes with the image and back once
    // the image is on the disk. Never throws; calls aTried once: on this thread before it
    // returns, or on the thread where the try ended (the transfers', a flush's, or a task thread
    // that waited for the disk or another writer).
    void Transfer(TDownloadSlots::Lease& aSlot, Tried aTried) const;

    TDownloadSlots* SlotsOf() const override { return context->downloadSlots.get(); }
    const net::Tries& TriesOf() const override { return tries; }
    void Starting(bool aRetry) override;
    std::optional<TDownloadQueue::Next> Run(TDownloadQueue& aQueue, TDownloadSlots::Lease& aSlot) override;
    void CalledOff() override;
    void Failed(const std::exception_ptr& aError) override;

private:
    // What a failed try tells: the image counts as on the disk when a copy elsewhere stored it.
    using OnFailure = std::function<void(const Tried& aTell, const std::exception_ptr& aError)>;
    // The try's end once its transfer has ended: aFile is flushed and put in place, or dropped
    // with the failure. A slot the image does not keep until it is on the disk is left in aSlot.
    void Settle(std::unique_ptr<platform::WholeFile> aFile, const std::exception_ptr& aError, TDownloadSlots::Lease& aSlot,
                const Tried& aTried, const OnFailure& aFailed) const;
    void Landed(std::unique_ptr<platform::WholeFile> aFile, TDownloadSlots::Lease& aSlot, const Tried& aTried,
                const OnFailure& aFailed) const;
    // The slot of a try that ended on the transfers' thread goes on to the next image due there.
    void HandOn(TDownloadSlots::Lease aSlot) const;
    // What waits for the disk or for another writer runs where it keeps no transfer waiting.
    void AsideFromTransfers(std::function<void()> aStep) const;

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
