#pragma once

#include "feed/AlbumList.h"
#include "backup/BackupOptions.h"
#include "backup/ProgressLine.h"
#include "download/DownloadContext.h"
#include "download/DownloadEngine.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

// One run of kadrovoz-backup: the owner's album list, then the chosen albums' downloads through
// the album and image tasks and the shared slots, as ticking them in the window would, a few
// albums at a time. The main thread's event loop runs the tasks' reports; each change of an
// album's downloads moves the run on, and the run ends once every album is done.
class TBackupRun : public QObject {
    Q_OBJECT
public:
    // aCancel: set once the run is called off; every request and album task looks at it.
    TBackupRun(TBackupOptions aOptions, const std::atomic<bool>& aCancel);
    ~TBackupRun() override;

    // Reads the album list, over aConnections when given; throws with the message the window's
    // error box would show.
    void LoadAlbums(net::ConnectionPool* aConnections = nullptr);
    // Picks the albums of --album, or all; throws TUsageError for a number the owner lacks.
    void Choose();
    // --list: number, full name, photo count and images already on disk, tab-separated.
    QString ListText() const;
    // Hands every chosen album to aEngine, which runs a few at a time (kAlbumsAtOnce when it
    // was made for a backup).
    void Start(const TDownloadEngine& aEngine);
    // Called off: no album and no image starts any more; the run ends once the running ones have.
    void Interrupt(int aSignal);

signals:
    // Every chosen album is done, or the run was called off and every started one has ended.
    // The summary has been printed.
    void Finished(int aExitStatus);

private:
    struct Chosen {
        int row = 0;
        bool done = false;
    };

    // Counts the albums that changed and are done, and finishes the run once nothing is left.
    void Advance();
    // Advance, once the event loop is back: changes come from inside the progress's steps.
    void AdvanceSoon(const TYandexAlbum* aAlbum);
    // Whether aAlbum's downloads have ended, as its progress says; false for one never started.
    bool Ended(const TYandexAlbum& aAlbum) const;
    TProgressState State();
    void Finish();

    TBackupOptions options;
    const std::atomic<bool>& cancel;
    QString folder;
    TAlbumList albums;
    std::vector<Chosen> chosen;
    QHash<const TYandexAlbum*, size_t> byRecord;  // where each album's record stands in chosen
    std::vector<const TYandexAlbum*> changed;      // since Advance last looked
    int albumsDone = 0;
    int signal = 0;
    bool finished = false;

    // What the run brings to its tasks, there before the engine is: the album list's load tries
    // its pages by the same policy, and its tries count with theirs.
    const std::shared_ptr<TDownloadProgress> progress = std::make_shared<TDownloadProgress>();
    const net::HttpLimits limits{.cancel = &cancel};
    const net::RetryPolicy retry;
    const std::shared_ptr<std::atomic<std::int64_t>> bytesReceived = std::make_shared<std::atomic<std::int64_t>>(0);
    // What every task of the run shares, made by Start alone.
    std::shared_ptr<const TDownloadContext> tasks;
    QTimer drawing;
    int subscription = -1;
    bool advanceDue = false;
    QElapsedTimer clock;
    TProgressLine progressLine;
    TRateMeter rate;
};
