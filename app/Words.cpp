/*
 * Turns download outcomes and counts into Russian text, keeping no state between calls. Reason
 * words one outcome, taking the cause from FailureText and adding the tries; AlbumSummary puts
 * such reasons under its counts, and AlbumToolTip adds the folder to that summary. An empty string
 * means there is nothing to tell, and AlbumToolTip relies on it: without a summary the folder is
 * not shown either.
 */
#include "app/Words.h"

#include <QStringList>

namespace words {

namespace {

// What the failure itself was, before the number of tries.
QString FailureText(const TOutcome& aOutcome)
{
    using Cause = TOutcome::Cause;
    switch (aOutcome.cause) {
    case Cause::BadFileName: return QStringLiteral("Недопустимое имя файла");
    case Cause::PathNotUsable: return QStringLiteral("Имя файла или путь к нему недопустимы в этой системе");
    case Cause::NotAFile: return QStringLiteral("Под именем изображения стоит не файл");
    case Cause::Unknown: return QStringLiteral("Неизвестная ошибка");
    // the layers below word these as the user has always read them: the server's status line,
    // the system's number and text
    case Cause::None:
    case Cause::HttpStatus:
    case Cause::Network:
    case Cause::System:
    case Cause::FeedPaging:
    case Cause::Other: break;
    }
    // Causes that break out of the switch, and values outside the enumeration, are told in the
    // outcome's own detail.
    return aOutcome.detail;
}

} // namespace

QString Reason(const TOutcome& aOutcome)
{
    using Kind = TOutcome::Kind;
    switch (aOutcome.kind) {
    case Kind::OnDiskAlready:
    case Kind::Fetched: return {};
    case Kind::Failed:
    case Kind::FailedForAMoment:
        // A single try goes unmentioned; with tries at 4 the text ends in "(попыток: 4)".
        if (aOutcome.tries > 1)
            return QStringLiteral("%1 (попыток: %2)").arg(FailureText(aOutcome)).arg(aOutcome.tries);
        return FailureText(aOutcome);
    case Kind::CalledOff: return QStringLiteral("Загрузка прервана");
    case Kind::NotStarted: return QStringLiteral("Не начата: загрузка прервана");
    }
    return FailureText(aOutcome);
}

QString OneLine(const QString& aText)
{
    QString line = aText;
    line.replace(u'\r', u' ').replace(u'\n', u' ');
    return line.simplified();
}

QString DownloadedCell(int aOnDisk)
{
    return QString::number(aOnDisk);
}

QString AlbumSummary(const TDownloadProgress::Counts& aCounts)
{
    QStringList lines;
    // Without tasks these four lines would be all zeros. With 10 tasks and 7 reported, the last
    // one says 3 are still running.
    if (aCounts.tasks > 0) {
        lines << QStringLiteral("Готово: %1 из %2").arg(aCounts.reported).arg(aCounts.tasks);
        lines << QStringLiteral("На диске: %1").arg(aCounts.onDisk);
        lines << QStringLiteral("Не удалось: %1").arg(aCounts.failed);
        lines << QStringLiteral("Ещё идёт: %1").arg(aCounts.tasks - aCounts.reported);
    }
    // the first few failed images name themselves; a tool tip of thousands of lines helps nobody
    constexpr qsizetype kNamedFailures = 5;
    // With 7 failures, five are named and the line after the loop says "и ещё 2". The two-argument
    // arg fills both places in one pass, so a "%1" inside an image name stays as it is.
    for (qsizetype i = 0; i < aCounts.failures.size() && i < kNamedFailures; ++i)
        lines << QStringLiteral("%1: %2").arg(aCounts.failures[i].first, OneLine(Reason(aCounts.failures[i].second)));
    if (aCounts.failures.size() > kNamedFailures)
        lines << QStringLiteral("и ещё %1").arg(aCounts.failures.size() - kNamedFailures);
    if (aCounts.feedsPending > 0)
        lines << QStringLiteral("Читается список фотографий альбома");
    if (aCounts.feedError)
        lines << QStringLiteral("Список фотографий не получен: %1").arg(Reason(*aCounts.feedError));
    if (aCounts.feedIncomplete)
        lines << QStringLiteral("Список фотографий получен не полностью: %1").arg(Reason(*aCounts.feedIncomplete));
    return lines.join(u'\n');
}

QString AlbumToolTip(const TDownloadProgress::Counts& aCounts, const QString& aAlbumFolder)
{
    const QString summary = AlbumSummary(aCounts);
    if (summary.isEmpty() || aAlbumFolder.isEmpty())
        return summary;
    return summary + QStringLiteral("\nПапка: ") + aAlbumFolder;
}

QString Bytes(double aBytes)
{
    static const char* const units[] = {"КБ", "МБ", "ГБ", "ТБ"};
    if (aBytes < 1024)
        return QStringLiteral("%1 Б").arg(qint64(aBytes));
    // Starts below the first unit because each division moves one up: 1536 is divided once, giving
    // 1.5 and units[0], so "1,5 КБ". The limit of 3 keeps the index inside the table, and larger
    // amounts stay in ТБ.
    int unit = -1;
    while (aBytes >= 1024 && unit < 3) {
        aBytes /= 1024;
        ++unit;
    }
    return QString::number(aBytes, 'f', 1).replace(u'.', u',') + u' ' + QString::fromUtf8(units[unit]);
}

} // namespace words
