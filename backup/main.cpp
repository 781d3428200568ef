// kadrovoz-backup: the owner's albums backed up from a terminal or a timer, into the same tree
// as the window's and through the same download slots. See --help.
#include "app/ErrorText.h"
#include "app/StartUp.h"
#include "backup/BackupOptions.h"
#include "backup/BackupRun.h"
#include "backup/ExitStatus.h"
#include "download/DownloadEngine.h"
#include "download/DownloadSlots.h"
#include "net/ConnectionPool.h"
#include "platform/Console.h"
#include "platform/SignalWatch.h"

#include <QCoreApplication>

#include <cstdio>
#include <optional>

namespace {

void Print(std::FILE* aStream, const QString& aText)
{
    // a Windows console takes the text as UTF-16 from the os layer, not as bytes in its code page
    (void)platform::WriteText(fileno(aStream), aText);
}

// The error box's text of the window, on its own line.
void PrintError(const QString& aMessage)
{
    Print(stderr, ErrorBoxText(aMessage) + u'\n');
}

} // namespace

int main(int argc, char** argv)
{
    app::TStartUp startUp(argc, argv);
    QCoreApplication app(startUp.QtArgc(), startUp.QtArgv());

    TBackupOptions options;
    try {
        options = ParseBackupOptions(argc, argv, QStringLiteral(KADROVOZ_API_BASE), kDownloadSlotsName);
    } catch (const TUsageError& error) {
        Print(stderr, QString::fromStdString(error.what()) + u'\n' + BackupUsage());
        return BackupExitStatus(TBackupEnd::UsageError);
    }
    if (options.action == TBackupOptions::Action::Help) {
        Print(stdout, BackupHelp(QStringLiteral(KADROVOZ_API_BASE)));
        return BackupExitStatus(TBackupEnd::Done);
    }
    if (options.action == TBackupOptions::Action::Version) {
        Print(stdout, kBackupProgram + QStringLiteral(" " KADROVOZ_VERSION "\n"));
        return BackupExitStatus(TBackupEnd::Done);
    }

    try {
        TSignalWatch watch;
        TBackupRun run(options, TSignalWatch::Cancel());
        // Only a run that downloads opens the slots; its album list goes over the connections its
        // downloads then use. A signal calls the engine's tasks off. A list alone keeps its
        // connections all the same: an owner of 10,000 albums is a hundred pages.
        std::optional<TDownloadEngine> engine;
        std::optional<net::ConnectionPool> listConnections;
        if (options.action == TBackupOptions::Action::Backup)
            engine.emplace(options.slotsName, &TSignalWatch::Cancel(), kAlbumsAtOnce);
        else
            listConnections.emplace();
        try {
            run.LoadAlbums(engine ? engine->Connections() : &*listConnections);
            run.Choose();
        } catch (const TUsageError& error) {
            Print(stderr, QString::fromStdString(error.what()) + u'\n');
            return BackupExitStatus(TBackupEnd::UsageError);
        } catch (const std::exception& error) {
            // a Ctrl-C during the list's load ends it as "Загрузка прервана"
            PrintError(QString::fromUtf8(error.what()));
            return BackupExitStatus(TBackupEnd::ListUnread, TSignalWatch::Received());
        }
        if (options.action == TBackupOptions::Action::List) {
            Print(stdout, run.ListText());
            return BackupExitStatus(TBackupEnd::Done);
        }
        QObject::connect(&watch, &TSignalWatch::Signalled, &run, &TBackupRun::Interrupt);
        // Queued: a run with nothing to do finishes within Start, before the loop below runs, and
        // an exit asked for before the loop has started is lost: the program would never end.
        QObject::connect(&run, &TBackupRun::Finished, &app, [](int aStatus) { QCoreApplication::exit(aStatus); }, Qt::QueuedConnection);
        run.Start(*engine);
        if (const int signal = TSignalWatch::Received())
            run.Interrupt(signal);
        const int status = QCoreApplication::exec();
        std::fflush(nullptr);
        // every image task has reported; the album tasks and the kept threads are let go here
        engine->Shutdown();
        return status;
    } catch (const std::exception& error) {
        // the slots or the signal handling could not be set up: nothing was tried
        PrintError(QString::fromUtf8(error.what()));
        return BackupExitStatus(TBackupEnd::NotSetUp);
    }
}
