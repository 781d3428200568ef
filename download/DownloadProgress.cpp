#include "download/DownloadProgress.h"

#include <algorithm>

int TDownloadProgress::Subscribe(AlbumChanged aListener)
{
    listeners.emplace(nextSubscription, std::move(aListener));
    return nextSubscription++;
}

void TDownloadProgress::Unsubscribe(int aSubscription)
{
    listeners.erase(aSubscription);
}

TDownloadProgress::Tally& TDownloadProgress::Tally::operator+=(const Tally& aOther)
{
    tasks += aOther.tasks;
    reported += aOther.reported;
    failures += aOther.failures;
    feedsPending += aOther.feedsPending;
    return *this;
}

TDownloadProgress::Tally& TDownloadProgress::Tally::operator-=(const Tally& aOther)
{
    tasks -= aOther.tasks;
    reported -= aOther.reported;
    failures -= aOther.failures;
    feedsPending -= aOther.feedsPending;
    return *this;
}

TDownloadProgress::Tally TDownloadProgress::TallyOfBook(const TAlbumBook& aBook)
{
    const int feedFailures = (aBook.feedError && aBook.feedError->Failure() ? 1 : 0)
                             + (aBook.feedIncomplete && aBook.feedIncomplete->Failure() ? 1 : 0);
    return {aBook.tasks, aBook.reported, aBook.failing + feedFailures, aBook.feedsPending};
}

std::optional<TDownloadProgress::Tally> TDownloadProgress::TallyOf(const TYandexAlbum* aAlbum) const
{
    const auto found = albums.find(aAlbum);
    if (found == albums.end() || found->second.record.expired())
        return std::nullopt;
    return TallyOfBook(found->second.book);
}

TDownloadProgress::Album& TDownloadProgress::Of(const std::shared_ptr<TYandexAlbum>& aAlbum)
{
    Album& entry = albums[aAlbum.get()];
    if (entry.record.expired()) {
        // a new album, or a new record where a freed one stood
        entry = Album();
        entry.record = aAlbum;
    }
    entry.book.count = aAlbum->count;
    return entry;
}

void TDownloadProgress::Changed(TYandexAlbum& aRecord, Album& aAlbum)
{
    const Tally now = TallyOfBook(aAlbum.book);
    total -= aAlbum.counted;
    total += now;
    aAlbum.counted = now;
    std::optional<int> cell;
    if (CellDue(aAlbum.book)) {
        aAlbum.book.Shown();
        cell = aAlbum.book.onDiskCount;
    }
    // a listener may subscribe or leave while it is told
    const auto told = listeners;
    for (const auto& [subscription, listener] : told)
        listener(aRecord, cell);
}

void TDownloadProgress::ForgetFreedRecords()
{
    // Looked for only when the entries have doubled: walking them all at every start would make
    // a backup of many albums cost the square of their number.
    constexpr size_t kFewest = 64;
    if (albums.size() < forgetAt)
        return;
    // records freed since (their rows are gone and their tasks ended) leave nothing behind
    std::erase_if(albums, [](const auto& aEntry) { return aEntry.second.record.expired(); });
    forgetAt = std::max(kFewest, 2 * albums.size());
}

void TDownloadProgress::RoundRequested(const std::shared_ptr<TYandexAlbum>& aAlbum)
{
    ForgetFreedRecords();
    Album& album = Of(aAlbum);
    album.book.RoundRequested();
    Changed(*aAlbum, album);
}

void TDownloadProgress::RoundHeldBack(const std::shared_ptr<TYandexAlbum>& aAlbum)
{
    Album& album = Of(aAlbum);
    album.book.RoundHeldBack();
    Changed(*aAlbum, album);
}

void TDownloadProgress::ImagesListed(const std::shared_ptr<TYandexAlbum>& aAlbum, int aImages)
{
    Album& album = Of(aAlbum);
    album.book.ImagesListed(aImages);
    Changed(*aAlbum, album);
}

void TDownloadProgress::RoundListed(const std::shared_ptr<TYandexAlbum>& aAlbum, const std::optional<TOutcome>& aIncomplete)
{
    Album& album = Of(aAlbum);
    album.book.RoundListed(aIncomplete);
    // its images may all have reported while the feed was still being read
    Changed(*aAlbum, album);
}

void TDownloadProgress::RoundStarted(const std::shared_ptr<TYandexAlbum>& aAlbum, int aImages)
{
    ImagesListed(aAlbum, aImages);
    RoundListed(aAlbum);
}

void TDownloadProgress::FeedFailed(const std::shared_ptr<TYandexAlbum>& aAlbum, const TOutcome& aOutcome)
{
    Album& album = Of(aAlbum);
    album.book.FeedFailed(aOutcome);
    // the other rounds may have been waiting for this one alone
    Changed(*aAlbum, album);
}

void TDownloadProgress::ReportDownloaded(const std::shared_ptr<TYandexAlbum>& aAlbum, const QString& aFileName, const TOutcome& aOutcome)
{
    Album& album = Of(aAlbum);
    ++aAlbum->downloaded;
    album.book.ImageEnded(aFileName, aOutcome);
    Changed(*aAlbum, album);
}

TDownloadProgress::Counts TDownloadProgress::CountsOf(const TYandexAlbum* aAlbum) const
{
    const auto found = albums.find(aAlbum);
    if (found == albums.end() || found->second.record.expired())
        return {};
    const TAlbumBook& book = found->second.book;
    Counts counts{true, book.tasks, book.reported, book.onDiskCount, int(book.onDisk.size()) - book.onDiskCount,
                  book.feedsPending, book.heldBack, book.feedError, book.feedIncomplete, {}};
    counts.failures.reserve(qsizetype(book.failures.size()));
    for (const auto& [at, failure] : book.failures)
        counts.failures.append(failure);
    return counts;
}
