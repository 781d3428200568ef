#pragma once

#include "download/DownloadContext.h"
#include "download/Outcome.h"
#include "feed/YandexAlbum.h"
#include "platform/Thread.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Fetches one image of an album into <folder>/<user>/<album id>/<last segment of the address>,
// unless it is on disk already, gives its slot back and has the GUI thread count it as done.
// Started with the lease of a slot, which it holds for as long as it transfers. Whatever happens
// on the way, it ends in that report: a failure the task did not foresee is the image's failure.
class TImageDownload : public platform::TThread {
public:
    TImageDownload(TDownloadContext aContext, TDownloadSlots::Lease aSlot) : context(std::move(aContext)), slot(std::move(aSlot)) {}

    std::shared_ptr<TYandexAlbum> album;
    QString download;  // the image address with ".jpg" appended

    // The part of aDownload after its last "/".
    static QString FileNameOf(const QString& aDownload);
    // The folder aAlbum's images are stored in: <aFolder>/<user>/<album number>.
    static QString AlbumFolderOf(const QString& aFolder, const TYandexAlbum& aAlbum);
    // Where the image named aFileName of aAlbum is stored.
    static QString PathOf(const QString& aFolder, const TYandexAlbum& aAlbum, const QString& aFileName);
    // A name that could leave the album's folder or is unusable as a file name on some platform.
    static bool SafeFileName(const QString& aName);

    // One try of the transfer; never throws. aTransferOver is called once, as soon as the task no
    // longer needs its slot: after the bytes have arrived, or at once when it only waits for
    // another writer of the image. aError, when given, receives what a failed try threw. Empty
    // when another writer held the image and let it go without putting it in place: the image
    // is then this task's to fetch, as if it had found nobody.
    std::optional<TOutcome> Transfer(const std::function<void()>& aTransferOver, std::exception_ptr* aError = nullptr) const;

protected:
    void Execute() override;
    void Failed(const std::exception_ptr& aError) override;

private:
    // The tries of the image, each with a slot, as the run's policy allows: what it came to.
    TOutcome Fetch();
    // A task that gave its slot back takes one again like any other image, once the host gives
    // it its turn. False when called off.
    bool TakeSlotAgain(const platform::Tries& aTries);
    void ReportDownloaded(const TOutcome& aOutcome);

    TDownloadContext context;
    TDownloadSlots::Lease slot;
    int requestsMade = 0;  // so far, for a failure that ends the task half-way
};
