#include "download/AlbumBook.h"

void TAlbumBook::RoundListed(const std::optional<TOutcome>& aIncomplete)
{
    --feedsPending;
    feedError.reset();
    feedIncomplete = aIncomplete;
}

void TAlbumBook::FeedFailed(const TOutcome& aOutcome)
{
    --feedsPending;
    feedError = aOutcome;
    feedIncomplete.reset();
}

void TAlbumBook::ImageEnded(const QString& aFileName, const TOutcome& aOutcome)
{
    const bool stands = aOutcome.OnDisk();
    ++reported;
    auto known = onDisk.find(aFileName);
    const bool firstOfImage = known == onDisk.end();
    if (firstOfImage) {
        onDisk.insert(aFileName, stands);
        onDiskCount += stands ? 1 : 0;
    } else if (*known != stands) {
        // the latest word on an image holds: a re-tick may have fetched what failed before
        onDiskCount += stands ? 1 : -1;
        *known = stands;
    }
    // the latest report of an image holds here too
    if (const auto failed = failedAt.find(aFileName); failed != failedAt.end()) {
        const auto entry = failures.find(*failed);
        failing -= entry->second.second.Failure() ? 1 : 0;
        failures.erase(entry);
        failedAt.erase(failed);
    }
    if (!stands) {
        const std::int64_t at = reports++;
        failedAt.insert(aFileName, at);
        failures.emplace(at, qMakePair(aFileName, aOutcome));
        failing += aOutcome.Failure() ? 1 : 0;
    }
    // The first time the album's distinct images reported reach its photo count, as a single
    // round of a whole album does with its last report; after that, the end of every round. Both
    // wait for the album's other tasks, whose images may still be on their way. Images, not
    // reports: two rounds of a feed that lists too few images must not add up to the count.
    const bool countReached = firstOfImage && int(onDisk.size()) == count;
    if (countReached || (shownOnce && reported == tasks))
        due = true;
}

void TAlbumBook::Shown()
{
    due = false;
    shownOnce = true;
}

bool CellDue(const TAlbumBook& aBook)
{
    // a round still reading its feed may list images that are not on disk yet
    return aBook.due && aBook.reported == aBook.tasks && aBook.feedsPending == 0;
}
