/*
 * Judges how each album of a run ended and builds the report printed at its end. AlbumLine words
 * one album; Text strings those lines together, lists the failed images and sums the total.
 * Throughout, what a call-off cut short is told apart from what failed, and AnyFailed, which feeds
 * the run's exit status, follows the same split. Nothing changes after construction, so the calls
 * may come in any order.
 */
#include "backup/BackupSummary.h"

#include "app/Words.h"

#include <QStringList>

#include <algorithm>
#include <csignal>

namespace {

bool FeedFailed(const std::optional<TOutcome>& aFeed)
{
    return aFeed && aFeed->Failure();
}

// These images are part of counts.failed too, so callers subtract them: 5 failed with 2
// interrupted leaves 3 real failures.
int Interrupted(const TDownloadProgress::Counts& aCounts)
{
    return int(std::count_if(aCounts.failures.cbegin(), aCounts.failures.cend(),
                             [](const auto& aFailure) { return aFailure.second.Interrupted(); }));
}

} // namespace

TBackupSummary::TBackupSummary(std::vector<TAlbumOutcome> aAlbums, int aSignal, Totals aTotals)
    : albums(std::move(aAlbums)), signal(aSignal), totals(aTotals)
{
}

bool TBackupSummary::Failed(const TAlbumOutcome& aAlbum)
{
    const auto& counts = aAlbum.counts;
    // Strictly greater: 3 failed images that were all interrupted do not fail the album, but with
    // only 2 of them interrupted it has failed.
    return FeedFailed(counts.feedError) || FeedFailed(counts.feedIncomplete) || counts.failed > Interrupted(counts);
}

int TBackupSummary::Unlisted(const TAlbumOutcome& aAlbum)
{
    const auto& counts = aAlbum.counts;
    // Without a failed feed, a gap to the album's count is not reported as unlisted; AlbumLine
    // words it as a short list instead.
    if (!aAlbum.started || !(FeedFailed(counts.feedError) || FeedFailed(counts.feedIncomplete)))
        return 0;
    // distinct images the feed listed
    const int listed = counts.onDisk + counts.failed;
    // With a count of 100, 60 on disk and 10 failed, 30 were never listed. The clamp covers a feed
    // that names more images than the count promises.
    return std::max(0, aAlbum.album->count - listed);
}

bool TBackupSummary::AnyFailed() const
{
    return std::any_of(albums.cbegin(), albums.cend(), [](const TAlbumOutcome& aAlbum) { return Failed(aAlbum); });
}

QString TBackupSummary::AlbumLine(const TAlbumOutcome& aAlbum) const
{
    const TYandexAlbum& record = *aAlbum.album;
    const auto& counts = aAlbum.counts;
    QString line = QStringLiteral("Альбом %1 «%2»: ").arg(record.id).arg(aAlbum.caption);
    if (!aAlbum.started)
        return line + QStringLiteral("не начат");
    // A feed error ends the line here, before any image numbers, so the reason stands alone.
    if (counts.feedError) {
        if (counts.feedError->Interrupted())
            return line + QStringLiteral("прерван при чтении списка фотографий");
        return line + QStringLiteral("список фотографий не получен: %1").arg(words::OneLine(words::Reason(*counts.feedError)));
    }
    QStringList parts{QStringLiteral("на диске %1 из %2").arg(counts.onDisk).arg(record.count)};
    const int cut = Interrupted(counts);
    if (counts.failed > cut)
        parts << QStringLiteral("не удалось %1").arg(counts.failed - cut);
    if (cut > 0)
        parts << QStringLiteral("прервано %1").arg(cut);
    // distinct images the feed listed; fewer than the count is the service's doing, no failure
    const int listed = counts.onDisk + counts.failed;
    // The call-off is tested first, as the next branch would give it a reason like a broken
    // feed's. The last branch is reached only when the feed noted no trouble.
    if (counts.feedIncomplete && counts.feedIncomplete->Interrupted()) {
        parts << QStringLiteral("список фотографий прочитан не до конца: прервано");
    } else if (counts.feedIncomplete) {
        parts << QStringLiteral("список фотографий получен не полностью: %1").arg(words::OneLine(words::Reason(*counts.feedIncomplete)));
        if (const int unlisted = Unlisted(aAlbum); unlisted > 0)
            parts << QStringLiteral("не вошли в список %1").arg(unlisted);
    } else if (listed < record.count) {
        parts << QStringLiteral("в списке фотографий альбома только %1").arg(listed);
    }
    return line + parts.join(QStringLiteral(", "));
}

QString TBackupSummary::Text() const
{
    QStringList lines;
    int onDisk = 0;
    int count = 0;
    int failed = 0;
    int unlisted = 0;
    int feedsFailed = 0;
    int feedsIncomplete = 0;
    QStringList failures;
    for (const TAlbumOutcome& album : albums) {
        lines << AlbumLine(album);
        count += album.album->count;
        onDisk += album.counts.onDisk;
        unlisted += Unlisted(album);
        feedsFailed += FeedFailed(album.counts.feedError) ? 1 : 0;
        feedsIncomplete += FeedFailed(album.counts.feedIncomplete) ? 1 : 0;
        // The sum is taken from the failure entries rather than counts.failed, so interrupted
        // images add nothing to it and get no line.
        for (const auto& [name, outcome] : album.counts.failures) {
            if (!outcome.Failure())
                continue;
            ++failed;
            // Name and reason go in through one arg call: with chained calls, a "%3" inside the
            // name would be taken for the reason's place.
            failures << QStringLiteral("  %1/%2: %3").arg(album.album->id).arg(name, words::OneLine(words::Reason(outcome)));
        }
    }
    if (!failures.isEmpty())
        lines << QStringLiteral("Не загружены:") << failures;
    if (signal != 0)
        lines << QStringLiteral("Прервано (%1): новые загрузки не начинались, начатые остановлены.")
                     .arg(signal == SIGINT ? QStringLiteral("Ctrl-C") : QStringLiteral("SIGTERM"));
    QString total = QStringLiteral("Итого: альбомов %1, изображений на диске %2 из %3, не удалось %4")
                        .arg(albums.size())
                        .arg(onDisk)
                        .arg(count)
                        .arg(failed);
    // This clause and the three after it appear only when their number is above zero, which keeps
    // the total of an untroubled run short.
    if (unlisted > 0)
        total += QStringLiteral(", не вошли в списки фотографий %1").arg(unlisted);
    if (feedsFailed > 0)
        total += QStringLiteral(", списков фотографий не получено %1").arg(feedsFailed);
    if (feedsIncomplete > 0)
        total += QStringLiteral(", списков фотографий получено не полностью %1").arg(feedsIncomplete);
    if (totals.retries > 0)
        total += QStringLiteral(", повторных попыток %1").arg(totals.retries);
    // QString::number writes a decimal point whatever the locale, so it is turned into the comma
    // Russian uses: 12.34 seconds read "12,3".
    total += QStringLiteral("; получено %1 за %2 с").arg(words::Bytes(double(totals.bytes)),
                                                         QString::number(totals.seconds, 'f', 1).replace(u'.', u','));
    lines << total;
    return lines.join(u'\n') + u'\n';
}
