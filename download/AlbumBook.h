#pragma once

#include "download/Outcome.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

// What the rounds of one album have done so far, as a value: every event of its downloads
// applied in the order it came. A round is one album task: it reads the photo feed page by page
// and runs one image task per image.
struct TAlbumBook {
    int count = 0;         // the album's photo count
    int feedsPending = 0;  // rounds still reading their feed
    int heldBack = 0;      // rounds called off before their turn came: they read nothing
    int tasks = 0;         // image tasks of every round whose feed was read so far
    int reported = 0;      // of those, how many have ended
    bool due = false;      // the cell is to change once no task is out
    bool shownOnce = false;
    std::optional<TOutcome> feedError;       // of the round that ended its listing last
    std::optional<TOutcome> feedIncomplete;  // likewise
    QHash<QString, bool> onDisk;  // by file name, as the last report of each image said
    int onDiskCount = 0;
    // Failed images: the number of each one's last report, and by that number its name and
    // outcome, so they read in report order and a later report of an image moves it.
    QHash<QString, std::int64_t> failedAt;
    std::map<std::int64_t, QPair<QString, TOutcome>> failures;
    int failing = 0;  // of those, the ones that failed of their own accord (not called off)
    std::int64_t reports = 0;

    void RoundRequested() { ++feedsPending; }
    void RoundHeldBack()
    {
        --feedsPending;
        ++heldBack;
    }
    void ImagesListed(int aImages) { tasks += aImages; }
    void RoundListed(const std::optional<TOutcome>& aIncomplete);
    void FeedFailed(const TOutcome& aOutcome);
    void ImageEnded(const QString& aFileName, const TOutcome& aOutcome);
    // The cell has just shown what is on disk.
    void Shown();
};

// Whether the album's "Загружено" cell is to change now. It changes once the album's distinct
// images reported first reach its photo count, and again whenever a later round ends, but only
// at a moment when none of its image tasks is still out and none of its rounds still reads its
// feed, so that the number it shows is always the images that stand whole on disk.
bool CellDue(const TAlbumBook& aBook);
