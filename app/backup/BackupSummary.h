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

// What a run did, as the user reads it at its end, and the exit status that goes with it.
class TBackupSummary {
public:
    TBackupSummary(std::vector<TAlbumOutcome> aAlbums, int aSignal, std::int64_t aBytes, double aSeconds);

    // One line per album, then every failed image with its reason, then the total.
    QString Text() const;
    // 128 + the signal after a call-off; else 1 when an image or a photo feed failed; else 0.
    int ExitStatus() const;

    // An image or a page of the album's photo feed failed (a call-off is no failure of its own).
    static bool Failed(const TAlbumOutcome& aAlbum);

private:
    QString AlbumLine(const TAlbumOutcome& aAlbum) const;

    std::vector<TAlbumOutcome> albums;
    int signal = 0;
    std::int64_t bytes = 0;
    double seconds = 0;
};

// What an image or a feed read ended by a call-off gives as its reason.
bool CancelledReason(const QString& aReason);
