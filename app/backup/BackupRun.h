#pragma once

#include "feed/AlbumList.h"
#include "app/backup/BackupOptions.h"
#include "app/backup/ProgressLine.h"
#include "download/DownloadContext.h"
#include "download/DownloadEngine.h"

#include <QElapsedTimer>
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
    void LoadAlbums(platform::ConnectionPool* aConnections = nullptr);
    // Picks the albums of --album, or all; throws TUsageError for a number the owner lacks.
    void Choose();
    // --list: number, full name, photo count and images already on disk, tab-separated.
    QString ListText() const;
    // Starts the first albums, as tasks of aEngine.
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
        bool started = false;
        bool done = false;
    };

    // Starts the albums whose turn has come and finishes the run once nothing is left to do.
    void Advance();
    // Advance, once the event loop is back: changes come from inside the progress's steps.
    void AdvanceSoon();
    bool Done(const Chosen& aAlbum) const;
    // Whether aAlbum's downloads have ended, as its progress says; false for one never started.
    bool Ended(const TYandexAlbum& aAlbum) const;
    void StartAlbum(Chosen& aAlbum);
    TProgressState State();
    void Finish();

    TBackupOptions options;
    const std::atomic<bool>& cancel;
    QString folder;
    TAlbumList albums;
    std::vector<Chosen> chosen;
    size_t nextToStart = 0;
    // Of chosen: the albums started and not done. Only these are looked at when something changes,
    // so that an album's start and end cost the same however many albums there are.
    std::vector<size_t> running;
    int albumsDone = 0;
    int signal = 0;
    bool finished = false;

    TDownloadContext context;
    QTimer drawing;
    int subscription = -1;
    bool advanceDue = false;
    QElapsedTimer clock;
    TProgressLine progressLine;
    TRateMeter rate;
};
