// Downloads one album the way the window does, without a window: the album list is loaded as the
// window loads it, the album's download is started through the same album and image tasks and
// slots, and a Qt event loop on the main thread runs their reports. For tests that need a
// second downloading process and for the benchmarks.
//
//   kadrovoz-fetch --base URL --user NAME --album ID --folder DIR [--slots NAME] [--idle-ms N]
//                  [--timeout-ms N]
// Prints "done <milliseconds> <cell>" once the album's "Загружено" cell is set, where the time
// runs from the start of the album task to the last report; exits 1 on an error or a time-out.
#include "download/DownloadProgress.h"
#include "download/DownloadEngine.h"
#include "download/DownloadSlots.h"
#include "download/YandexSubPageDownload.h"
#include "feed/AlbumCatalogue.h"
#include "feed/AlbumList.h"
#include "net/HttpClient.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

int main(int argc, char** argv)
{
    net::SetUpProcess();
    QCoreApplication app(argc, argv);
    std::map<std::string, QString> options{{"--slots", kDownloadSlotsName}, {"--timeout-ms", "600000"}};
    for (int i = 1; i + 1 < argc; i += 2)
        options[argv[i]] = QString::fromLocal8Bit(argv[i + 1]);
    for (const char* required : {"--base", "--user", "--album", "--folder"})
        if (!options.count(required)) {
            std::fprintf(stderr, "missing %s\n", required);
            return 2;
        }
    try {
        // the album list goes over the connections the album's downloads then use, as in the window
        TDownloadEngine engine(options["--slots"]);
        TAlbumList albums;
        catalogue::LoadAlbums(options["--base"], options["--user"], albums, {}, engine.Connections());
        int row = -1;
        for (int i = 0; i < albums.RowCount(); ++i)
            if (albums.Album(i)->id == options["--album"].toInt())
                row = i;
        if (row < 0)
            throw std::runtime_error("no such album");

        auto progress = std::make_shared<TDownloadProgress>();
        TDownloadContext context = engine.Context(progress, options["--folder"]);
        if (options.count("--idle-ms"))
            context.limits.idle = std::chrono::milliseconds(options["--idle-ms"].toInt());
        const auto started = std::chrono::steady_clock::now();
        progress->Subscribe([&](const TYandexAlbum&, std::optional<int> aCell) {
            if (!aCell)
                return;
            const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
            std::printf("done %.1f %d\n", elapsed.count(), *aCell);
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
        QTimer::singleShot(options["--timeout-ms"].toInt(), [] {
            std::fprintf(stderr, "timed out\n");
            QCoreApplication::exit(1);
        });
        std::printf("started\n");
        std::fflush(stdout);
        TYandexSubPageDownload::StartFor(albums.SharedAlbum(row), context);
        const int code = QCoreApplication::exec();
        std::fflush(nullptr);
        // a time-out leaves tasks running: they are called off and waited for
        engine.Shutdown();
        return code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
