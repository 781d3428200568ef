/*
 * Turns the outcomes of a run's albums into the closing report and the exit status. Text takes one
 * line per album from AlbumLine, then adds the failed images, a note on the signal and the totals,
 * while ExitStatus asks Failed about each album. Throughout, a failure caused by the call-off is
 * told apart from a real one by CancelledReason, so an interrupted image is not reported as one
 * that failed.
 */
#include "app/backup/BackupSummary.h"

#include "app/backup/ProgressLine.h"

#include <QStringList>

#include <csignal>

namespace {

int Interrupted(const TDownloadProgress::Counts& aCounts)
{
    int cut = 0;
    for (const auto& [name, reason] : aCounts.failures)
        cut += CancelledReason(reason) ? 1 : 0;
    return cut;
}

} // namespace

bool CancelledReason(const QString& aReason)
{
    // The match is on the whole text, case included, so this wording has to stay equal to the
    // reason the downloads give. An empty reason does not match, which callers use to test without
    // checking for emptiness first.
    return aReason == QStringLiteral("Загрузка прервана");
}

TBackupSummary::TBackupSummary(std::vector<TAlbumOutcome> aAlbums, int aSignal, std::int64_t aBytes, double aSeconds)
    : albums(std::move(aAlbums)), signal(aSignal), bytes(aBytes), seconds(aSeconds)
{
}

bool TBackupSummary::Failed(const TAlbumOutcome& aAlbum)
{
    const auto& counts = aAlbum.counts;
    if (!counts.feedError.isEmpty() && !CancelledReason(counts.feedError))
        return true;
    if (!counts.feedIncomplete.isEmpty() && !CancelledReason(counts.feedIncomplete))
        return true;
    // counts.failed is taken to include the interrupted images: 3 failed with 2 of them
    // interrupted leaves one real failure.
    return counts.failed > Interrupted(counts);
}

int TBackupSummary::ExitStatus() const
{
    // The signal outranks any failure: SIGINT, number 2, gives 130 and SIGTERM, number 15, gives
    // 143.
    if (signal != 0)
        return 128 + signal;
    for (const TAlbumOutcome& album : albums)
        if (Failed(album))
            return 1;
    return 0;
}

QString TBackupSummary::AlbumLine(const TAlbumOutcome& aAlbum) const
{
    const TYandexAlbum& record = *aAlbum.album;
    const auto& counts = aAlbum.counts;
    QString line = QStringLiteral("Альбом %1 «%2»: ").arg(record.id).arg(aAlbum.caption);
    if (!aAlbum.started)
        return line + QStringLiteral("не начат");
    // Without a photo list there are no image figures worth showing, so the line ends here with
    // the reason.
    if (!counts.feedError.isEmpty()) {
        if (CancelledReason(counts.feedError))
            return line + QStringLiteral("прерван при чтении списка фотографий");
        return line + QStringLiteral("список фотографий не получен: %1").arg(TDownloadProgress::OneLine(counts.feedError));
    }
    QStringList parts{QStringLiteral("на диске %1 из %2").arg(counts.onDisk).arg(record.count)};
    const int cut = Interrupted(counts);
    if (counts.failed > cut)
        parts << QStringLiteral("не удалось %1").arg(counts.failed - cut);
    if (cut > 0)
        parts << QStringLiteral("прервано %1").arg(cut);
    // distinct images the feed listed; fewer than the count is the service's doing, no failure
    const int listed = counts.onDisk + counts.failed;
    // A short list is mentioned only when reading it neither was cut off nor failed, since either
    // would explain the gap. With a count of 10, 7 images on disk and 1 failed, listed is 8 and
    // the line says "только 8".
    if (CancelledReason(counts.feedIncomplete))
        parts << QStringLiteral("список фотографий прочитан не до конца: прервано");
    else if (!counts.feedIncomplete.isEmpty())
        parts << QStringLiteral("список фотографий получен не полностью: %1").arg(TDownloadProgress::OneLine(counts.feedIncomplete));
    else if (listed < record.count)
        parts << QStringLiteral("в списке фотографий альбома только %1").arg(listed);
    return line + parts.join(QStringLiteral(", "));
}

QString TBackupSummary::Text() const
{
    QStringList lines;
    int onDisk = 0;
    int count = 0;
    int failed = 0;
    int feedsFailed = 0;
    int feedsIncomplete = 0;
    QStringList failures;
    for (const TAlbumOutcome& album : albums) {
        lines << AlbumLine(album);
        count += album.album->count;
        onDisk += album.counts.onDisk;
        if (!album.counts.feedError.isEmpty() && !CancelledReason(album.counts.feedError))
            ++feedsFailed;
        if (!album.counts.feedIncomplete.isEmpty() && !CancelledReason(album.counts.feedIncomplete))
            ++feedsIncomplete;
        // The total of failed images is counted from the named failures, leaving out interrupted
        // ones, so it equals the number of lines under "Не загружены:". Photo lists that failed
        // are counted apart and appear in the total only when there are some.
        for (const auto& [name, reason] : album.counts.failures) {
            if (CancelledReason(reason))
                continue;
            ++failed;
            failures << QStringLiteral("  %1/%2: %3").arg(album.album->id).arg(name, TDownloadProgress::OneLine(reason));
        }
    }
    if (!failures.isEmpty())
        lines << QStringLiteral("Не загружены:") << failures;
    // Any signal other than SIGINT is shown as SIGTERM.
    if (signal != 0)
        lines << QStringLiteral("Прервано (%1): новые загрузки не начинались, начатые остановлены.")
                     .arg(signal == SIGINT ? QStringLiteral("Ctrl-C") : QStringLiteral("SIGTERM"));
    QString total = QStringLiteral("Итого: альбомов %1, изображений на диске %2 из %3, не удалось %4")
                        .arg(albums.size())
                        .arg(onDisk)
                        .arg(count)
                        .arg(failed);
    if (feedsFailed > 0)
        total += QStringLiteral(", списков фотографий не получено %1").arg(feedsFailed);
    if (feedsIncomplete > 0)
        total += QStringLiteral(", списков фотографий получено не полностью %1").arg(feedsIncomplete);
    total += QStringLiteral("; получено %1 за %2 с").arg(TProgressLine::Bytes(double(bytes)),
                                                         QString::number(seconds, 'f', 1).replace(u'.', u','));
    lines << total;
    return lines.join(u'\n') + u'\n';
}
