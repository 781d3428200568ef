#include "backup/BackupRun.h"

#include "backup/BackupSummary.h"
#include "backup/ExitStatus.h"
#include "download/YandexSubPageDownload.h"
#include "feed/AlbumCatalogue.h"
#include "feed/AlbumFolder.h"
#include "net/Retries.h"
#include "platform/Console.h"
#include "platform/Files.h"

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// How often the progress line is redrawn, when there is one.
constexpr auto kDrawEvery = std::chrono::milliseconds(200);

// A name on one line of tab-separated output.
QString OneField(QString aText)
{
    for (QChar& c : aText)
        if (c == u'\t' || c == u'\n' || c == u'\r')
            c = u' ';
    return aText;
}

} // namespace

TBackupRun::TBackupRun(TBackupOptions aOptions, const std::atomic<bool>& aCancel)
    : options(std::move(aOptions)), cancel(aCancel),
      folder(options.folder.isEmpty() ? QDir::currentPath() : options.folder),
      retry(net::RetryPolicy::Retrying(options.retries)),
      progressLine(STDERR_FILENO, !options.quiet)
{
    drawing.setInterval(kDrawEvery);
    connect(&drawing, &QTimer::timeout, this, [this] { progressLine.Draw(State()); });
    // An album's end is counted once the step that made it is over, and no timer looks at the
    // counts in between. Only an end can move the run on, so the other changes, one for every
    // image, cost no look of their own.
    subscription = progress->Subscribe([this](const TYandexAlbum& aAlbum, std::optional<int>) {
        if (Ended(aAlbum))
            AdvanceSoon(&aAlbum);
    });
}

void TBackupRun::LoadAlbums(net::ConnectionPool* aConnections)
{
    // the album list's pages are tried as often as the images are
    catalogue::LoadAlbums(options.service, options.user, albums, [this, aConnections](const QString& aAddress) {
        return net::WithTries(retry, aAddress, limits.cancel,
                                   [&] { return net::HttpClient(limits, aConnections).GetText(aAddress); });
    });
}

void TBackupRun::Choose()
{
    chosen.clear();
    if (options.albums.isEmpty()) {
        for (int row = 0; row < albums.RowCount(); ++row)
            chosen.push_back({row});
        return;
    }
    std::vector<int> rows;
    for (const std::int32_t id : options.albums) {
        const int row = albums.RowOf(id);
        if (row < 0)
            throw TUsageError(QStringLiteral("%1: у пользователя «%2» нет альбома %3")
                                  .arg(kBackupProgram, catalogue::TrimUserName(options.user))
                                  .arg(id)
                                  .toStdString());
        rows.push_back(row);
    }
    // in the list's order, as the summary reads
    std::sort(rows.begin(), rows.end());
    for (const int row : rows)
        chosen.push_back({row});
}

QString TBackupRun::ListText() const
{
    QString text;
    for (const Chosen& album : chosen) {
        const TYandexAlbum& record = *albums.Album(album.row);
        const int onDisk = TAlbumFolder(folder, record).ImagesOnDisk();
        text += QStringLiteral("%1\t%2\t%3\t%4\n").arg(record.id).arg(OneField(albums.Caption(album.row))).arg(record.count).arg(onDisk);
    }
    return text;
}

TBackupRun::~TBackupRun()
{
    progress->Unsubscribe(subscription);
}

void TBackupRun::Start(const TDownloadEngine& aEngine)
{
    // One context for every album: an owner may have thousands of albums.
    TDownloadContext context = aEngine.Context(progress, folder, limits);
    context.retry = retry;
    context.bytesReceived = bytesReceived;
    tasks = std::make_shared<const TDownloadContext>(std::move(context));
    clock.start();
    if (progressLine.Shown()) {
        progressLine.Draw(State());
        drawing.start();
    }
    // Every album is handed to the engine now, in the list's order; the engine runs a few at a
    // time and gives the next its turn as one ends.
    for (size_t index = 0; index < chosen.size(); ++index) {
        Chosen& album = chosen[index];
        byRecord.insert(albums.Album(album.row), index);
        try {
            TYandexSubPageDownload::StartFor(albums.SharedAlbum(album.row), tasks);
        } catch (const std::exception&) {
            // no thread for it: the feed's failure is noted in the progress, and the album is done
        }
    }
    Advance();
}

void TBackupRun::Interrupt(int aSignal)
{
    if (signal == 0)
        signal = aSignal;
    // the tasks stop through the flag, the albums still waiting for their turn with them
    Advance();
}

void TBackupRun::AdvanceSoon(const TYandexAlbum* aAlbum)
{
    changed.push_back(aAlbum);
    if (advanceDue)
        return;
    advanceDue = true;
    QMetaObject::invokeMethod(this, [this] {
        advanceDue = false;
        Advance();
    }, Qt::QueuedConnection);
}

bool TBackupRun::Ended(const TYandexAlbum& aAlbum) const
{
    const std::optional<TDownloadProgress::Tally> tally = progress->TallyOf(&aAlbum);
    // every page of its feed read and every image it listed reported, or its turn never came
    return tally && tally->feedsPending == 0 && tally->reported >= tally->tasks;
}

void TBackupRun::Advance()
{
    if (finished)
        return;
    // only the albums that changed are looked at: an album's end costs the same however many
    // albums there are
    for (const TYandexAlbum* record : changed) {
        const auto found = byRecord.constFind(record);
        if (found == byRecord.cend())
            continue;
        Chosen& album = chosen[*found];
        if (!album.done && Ended(*record)) {
            album.done = true;
            ++albumsDone;
        }
    }
    changed.clear();
    // The flag is set in the signal handler, the signal's number comes a moment later through
    // the event loop: the run ends only once both are known, so its status says which it was.
    if (albumsDone == int(chosen.size()) && (signal != 0 || !cancel.load()))
        Finish();
}

TProgressState TBackupRun::State()
{
    TProgressState state;
    state.albumsChosen = int(chosen.size());
    state.albumsDone = albumsDone;
    // the run's progress hears of its albums alone, and adds them up as their events come
    const TDownloadProgress::Tally& total = progress->Total();
    state.imagesDone = total.reported;
    state.imagesKnown = total.tasks;
    state.failures = total.failures;
    state.bytes = bytesReceived->load();
    state.retriesWaiting = retry.counts->waiting.load();
    state.otherWritersAwaited = tasks ? tasks->awaitingOtherWriters->load() : 0;
    state.rate = progressLine.Shown() ? rate.Add(TRateMeter::Clock::now(), state.bytes) : 0;
    return state;
}

void TBackupRun::Finish()
{
    finished = true;
    drawing.stop();
    progressLine.Clear();
    std::vector<TAlbumOutcome> outcomes;
    outcomes.reserve(chosen.size());
    for (const Chosen& album : chosen)
    {
        TDownloadProgress::Counts counts = progress->CountsOf(albums.Album(album.row));
        // an album called off while it waited for its turn was never begun
        const bool started = counts.started && counts.heldBack == 0;
        outcomes.push_back({albums.SharedAlbum(album.row), albums.Caption(album.row), started, std::move(counts)});
    }
    const TBackupSummary summary(std::move(outcomes), signal,
                                 {bytesReceived->load(), double(clock.elapsed()) / 1000, retry.counts->made.load()});
    // through the os layer, which hands a Windows console UTF-16 rather than bytes in its code page
    (void)platform::WriteText(1, summary.Text());
    emit Finished(BackupExitStatus(summary.AnyFailed() ? TBackupEnd::SomethingFailed : TBackupEnd::Done, signal));
}
