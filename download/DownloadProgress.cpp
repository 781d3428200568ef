#include "download/DownloadProgress.h"

#include <QStringList>

TDownloadProgress::Album& TDownloadProgress::Of(const std::shared_ptr<TYandexAlbum>& aAlbum)
{
    Album& entry = albums[aAlbum.get()];
    if (entry.record.expired()) {
        // a new album, or a new record where a freed one stood
        entry = Album();
        entry.record = aAlbum;
    }
    return entry;
}

void TDownloadProgress::RoundRequested(const std::shared_ptr<TYandexAlbum>& aAlbum)
{
    // records freed since (their rows are gone and their tasks ended) leave nothing behind
    std::erase_if(albums, [](const auto& aEntry) { return aEntry.second.record.expired(); });
    ++Of(aAlbum).feedsPending;
}

void TDownloadProgress::ImagesListed(const std::shared_ptr<TYandexAlbum>& aAlbum, int aImages)
{
    Album& album = Of(aAlbum);
    album.tasks += aImages;
}

void TDownloadProgress::RoundListed(const std::shared_ptr<TYandexAlbum>& aAlbum, const std::optional<TOutcome>& aIncomplete)
{
    Album& album = Of(aAlbum);
    --album.feedsPending;
    album.feedError.reset();
    album.feedIncomplete = aIncomplete;
    // its images may all have reported while the feed was still being read
    ShowIfDue(*aAlbum, album);
}

void TDownloadProgress::RoundStarted(const std::shared_ptr<TYandexAlbum>& aAlbum, int aImages)
{
    ImagesListed(aAlbum, aImages);
    RoundListed(aAlbum);
}

void TDownloadProgress::FeedFailed(const std::shared_ptr<TYandexAlbum>& aAlbum, const TOutcome& aOutcome)
{
    Album& album = Of(aAlbum);
    --album.feedsPending;
    album.feedError = aOutcome;
    album.feedIncomplete.reset();
    // the other rounds may have been waiting for this one alone
    ShowIfDue(*aAlbum, album);
}

void TDownloadProgress::ReportDownloaded(const std::shared_ptr<TYandexAlbum>& aAlbum, const QString& aFileName, const TOutcome& aOutcome)
{
    const bool onDisk = aOutcome.OnDisk();
    TYandexAlbum& record = *aAlbum;
    Album& album = Of(aAlbum);
    ++album.reported;
    ++record.downloaded;
    auto known = album.onDisk.find(aFileName);
    const bool firstOfImage = known == album.onDisk.end();
    if (firstOfImage) {
        album.onDisk.insert(aFileName, onDisk);
        album.onDiskCount += onDisk ? 1 : 0;
    } else if (*known != onDisk) {
        // the latest word on an image holds: a re-tick may have fetched what failed before
        album.onDiskCount += onDisk ? 1 : -1;
        *known = onDisk;
    }
    // the latest report of an image holds here too
    if (const auto failed = album.failedAt.find(aFileName); failed != album.failedAt.end()) {
        album.failures.erase(*failed);
        album.failedAt.erase(failed);
    }
    if (!onDisk) {
        const std::int64_t at = album.reports++;
        album.failedAt.insert(aFileName, at);
        album.failures.emplace(at, qMakePair(aFileName, aOutcome));
    }
    // The first time the album's distinct images reported reach its photo count, as a single
    // round of a whole album does with its last report; after that, the end of every round. Both
    // wait for the album's other tasks, whose images may still be on their way. Images, not
    // reports: two rounds of a feed that lists too few images must not add up to the count.
    const bool countReached = firstOfImage && int(album.onDisk.size()) == record.count;
    if (countReached || (album.shownOnce && album.reported == album.tasks))
        album.due = true;
    ShowIfDue(record, album);
}

void TDownloadProgress::ShowIfDue(TYandexAlbum& aRecord, Album& aAlbum)
{
    // a round still reading its feed may list images that are not on disk yet
    if (!aAlbum.due || aAlbum.reported != aAlbum.tasks || aAlbum.feedsPending > 0)
        return;
    aAlbum.due = false;
    aAlbum.shownOnce = true;
    if (view)
        view->ShowDownloaded(&aRecord, QString::number(aAlbum.onDiskCount));
}

TDownloadProgress::Counts TDownloadProgress::CountsOf(const TYandexAlbum* aAlbum) const
{
    const auto found = albums.find(aAlbum);
    if (found == albums.end() || found->second.record.expired())
        return {};
    const Album& album = found->second;
    Counts counts{true, album.tasks, album.reported, album.onDiskCount, int(album.onDisk.size()) - album.onDiskCount,
                  album.feedsPending, album.feedError, album.feedIncomplete, {}};
    counts.failures.reserve(qsizetype(album.failures.size()));
    for (const auto& [at, failure] : album.failures)
        counts.failures.append(failure);
    return counts;
}

QString TDownloadProgress::OneLine(const QString& aReason)
{
    QString line = aReason;
    line.replace(u'\r', u' ').replace(u'\n', u' ');
    return line.simplified();
}

QString TDownloadProgress::Summary(const TYandexAlbum* aAlbum) const
{
    const Counts counts = CountsOf(aAlbum);
    QStringList lines;
    if (counts.tasks > 0) {
        lines << QStringLiteral("Готово: %1 из %2").arg(counts.reported).arg(counts.tasks);
        lines << QStringLiteral("На диске: %1").arg(counts.onDisk);
        lines << QStringLiteral("Не удалось: %1").arg(counts.failed);
        lines << QStringLiteral("Ещё идёт: %1").arg(counts.tasks - counts.reported);
    }
    // the first few failed images name themselves; a tool tip of thousands of lines helps nobody
    constexpr qsizetype kNamedFailures = 5;
    for (qsizetype i = 0; i < counts.failures.size() && i < kNamedFailures; ++i)
        lines << QStringLiteral("%1: %2").arg(counts.failures[i].first, OneLine(counts.failures[i].second.Words()));
    if (counts.failures.size() > kNamedFailures)
        lines << QStringLiteral("и ещё %1").arg(counts.failures.size() - kNamedFailures);
    if (counts.feedsPending > 0)
        lines << QStringLiteral("Читается список фотографий альбома");
    if (counts.feedError)
        lines << QStringLiteral("Список фотографий не получен: %1").arg(counts.feedError->Words());
    if (counts.feedIncomplete)
        lines << QStringLiteral("Список фотографий получен не полностью: %1").arg(counts.feedIncomplete->Words());
    return lines.join(u'\n');
}
