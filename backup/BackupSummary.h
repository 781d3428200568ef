#pragma once

#include "download/DownloadProgress.h"
#include "feed/YandexAlbum.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// One chosen album at the end of a run.
struct TAlbumOutcome {
    std::shared_ptr<TYandexAlbum> album;
    QString caption;
    bool started = false;  // false: the run was called off before its turn
    TDownloadProgress::Counts counts;
};

// What a run did, as the user reads it at its end.
class TBackupSummary {
public:
    struct Totals {
        std::int64_t bytes = 0;
        double seconds = 0;
        int retries = 0;  // tries made again after a failure for a moment
    };
    TBackupSummary(std::vector<TAlbumOutcome> aAlbums, int aSignal, Totals aTotals);

    // One line per album, then every failed image with its reason, then the total.
    QString Text() const;
    // An image or a page of a photo feed of some album failed.
    bool AnyFailed() const;

    // An image or a page of the album's photo feed failed (a call-off is no failure of its own).
    static bool Failed(const TAlbumOutcome& aAlbum);
    // Images the album's count promised that no page of its photo list named, because a page
    // could not be read or was not followed; 0 when the list was read to its end or called off.
    static int Unlisted(const TAlbumOutcome& aAlbum);

private:
    QString AlbumLine(const TAlbumOutcome& aAlbum) const;

    std::vector<TAlbumOutcome> albums;
    int signal = 0;
    Totals totals;
};
