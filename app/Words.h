#pragma once

#include "download/DownloadProgress.h"
#include "download/Outcome.h"

#include <QString>

// The words a user reads of the downloads, made from the counts and outcomes that download/ hands
// up: the window's list and kadrovoz-backup both take them from here, so the two say alike what
// happened.
namespace words {

// Why an image is not on disk, or a page of a photo list was not read; empty when it is.
QString Reason(const TOutcome& aOutcome);

// A text on one line: the network errors' texts span two.
QString OneLine(const QString& aText);

// The "Загружено" cell of an album, which shows how many of its images stand on disk.
QString DownloadedCell(int aOnDisk);

// What is known of an album's downloads, line by line: images done, on disk, failed and still
// running, up to five failed images with their reasons, and what became of its photo list. Empty
// for an album never started.
QString AlbumSummary(const TDownloadProgress::Counts& aCounts);

// The tool tip of an album's "Загружено" cell: its summary, then the album's folder when one is
// named. Empty for an album never started.
QString AlbumToolTip(const TDownloadProgress::Counts& aCounts, const QString& aAlbumFolder);

// "512 Б", "12,3 КБ", "4,1 МБ", "1,2 ГБ"
QString Bytes(double aBytes);

} // namespace words
