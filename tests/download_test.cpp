#include "app/Words.h"
#include "download/DownloadEngine.h"
#include "download/DownloadProgress.h"
#include "download/DownloadSlots.h"
#include "download/ImageDownload.h"
#include "download/YandexSubPageDownload.h"
#include "platform/Files.h"
#include "platform/os/System.h"
#include "feed/AlbumCatalogue.h"
#include "feed/AlbumList.h"
#ifndef _WIN32
#include "tests/support/DiskCalls.h"
#endif
#include "tests/support/Programs.h"
#include "tests/support/SampleService.h"
#include "tests/support/TimeScale.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#endif

using testing_support::ProgramEnvironment;
using testing_support::SampleService;
using testing_support::WaitFor;
using testing_support::WaitForEnd;
using namespace std::chrono_literals;

namespace {

// The owner's folder, two above an image's: where the writers of all the owner's albums keep
// apart, as every copy of the program writes them.
QString OwnerFolderOf(const QString& aImage)
{
    return QFileInfo(QFileInfo(aImage).path()).path();
}

// An image's or a feed's outcome as the tasks report it, and its words as the user reads them.
TOutcome Fetched() { return TOutcome::Of(TOutcome::Kind::Fetched, 1); }
TOutcome FailedWith(const QString& aReason) { return TOutcome::Of(TOutcome::Kind::Failed, 1, TOutcome::Cause::Other, aReason); }
QString WordsOf(const std::optional<TOutcome>& aOutcome) { return aOutcome ? words::Reason(*aOutcome) : QString(); }

const QString kUser = QStringLiteral("dl");

QJsonArray Images(int aAlbum, int aCount, const QString& aFault = {}, QJsonObject aExtra = {})
{
    QJsonArray images;
    for (int n = 1; n <= aCount; ++n) {
        QJsonObject image = aExtra;
        image["name"] = QStringLiteral("%1_%2").arg(aAlbum).arg(n, 2, 10, QChar(u'0'));
        if (!aFault.isEmpty())
            image["fault"] = aFault;
        images.append(image);
    }
    return images;
}

QJsonObject Album(int aId, const QJsonArray& aImages, QJsonObject aExtra = {})
{
    aExtra["id"] = aId;
    aExtra["title"] = QStringLiteral("Альбом %1").arg(aId);
    aExtra["images"] = aImages;
    return aExtra;
}

QString SlotsName()
{
    return QStringLiteral("{kadrovoz-download-test-%1}").arg(QCoreApplication::applicationPid());
}

std::filesystem::path FsPath(const QString& aPath)
{
    return std::filesystem::path(aPath.toStdU16String());
}

QByteArray ReadFile(const QString& aPath)
{
    QFile file(aPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One owner's albums on a sample service, listed in a model as the window lists them, and
// downloaded into a temporary folder with slots of the test's own.
class DownloadTest : public ::testing::Test {
protected:
    void Serve(const QJsonArray& aAlbums)
    {
        service = std::make_unique<SampleService>(QJsonObject{{kUser, aAlbums}}, keepConnections);
        catalogue::LoadAlbums(service->Base(), kUser, albums);
        // the cell of the row that shows the album, as the window's list sets it
        progress->Subscribe([this](const TYandexAlbum& aAlbum, std::optional<int> aCell) {
            if (!aCell)
                return;
            for (int row = 0; row < albums.RowCount(); ++row)
                if (albums.Album(row) == &aAlbum) {
                    cells[albums.SharedAlbum(row)] = words::DownloadedCell(*aCell);
                    if (cellShown)
                        cellShown(aAlbum.id);
                    return;
                }
        });
        // Limits of a few seconds, far from the pauses of the gated cases, so a loaded machine
        // does not time out a transfer that a test holds on purpose.
        context = engine->Context(progress, folder.path(), {5s, 6s});
    }
    void TearDown() override
    {
        // the test's own listeners have gone with its body
        cellShown = nullptr;
        // every task has reported by now; the engine waits for the last ones to leave their threads
        if (engine)
            engine->Shutdown();
        platform::NamedSemaphore::Remove(SlotsName());
    }

    int RowOf(int aId) const
    {
        for (int row = 0; row < albums.RowCount(); ++row)
            if (albums.Album(row)->id == aId)
                return row;
        return -1;
    }
    TYandexAlbum& AlbumRecord(int aId) { return *albums.Album(RowOf(aId)); }
    TDownloadProgress::Counts Counts(int aId) const { return progress->CountsOf(albums.Album(RowOf(aId))); }
    QString Cell(int aId) const
    {
        const auto shown = cells.find(albums.SharedAlbum(RowOf(aId)));
        return shown == cells.end() ? albums.SubItem(RowOf(aId), 1) : shown->second;
    }
    // The "Загружено" cell's tool tip, as the window's list gives it when no folder is named.
    QVariant ToolTip(int aId) const
    {
        const QString summary = words::AlbumToolTip(progress->CountsOf(albums.Album(RowOf(aId))), QString());
        return summary.isEmpty() ? QVariant() : QVariant(summary);
    }
    void Start(int aId) { TYandexSubPageDownload::StartFor(albums.SharedAlbum(RowOf(aId)), context); }
    bool WaitForDone(int aId, int aTasks) { return WaitFor([&] { return AlbumRecord(aId).downloaded == aTasks; }); }
    QString FilePath(int aId, const QString& aName) const { return folder.filePath(QStringLiteral("%1/%2/%3").arg(kUser).arg(aId).arg(aName)); }
    QByteArray Served(int aId, const QString& aName) const
    {
        std::string body;
        net::HttpClient().Get(QStringLiteral("%1/img/%2/%3/%4?plain=1").arg(service->Base(), kUser).arg(aId).arg(aName),
                                   [&](const char* aData, size_t aSize) { body.append(aData, aSize); });
        return QByteArray::fromStdString(body);
    }

    void RunFaultTable();
    // Lets go of the test's own hold on the slots: no process of the test holds the semaphore open
    // any more, so once the copies it starts end, the semaphore goes with them.
    void LetGoOfTheSlots()
    {
        engine->Shutdown();
        context = {};
        downloadSlots.reset();
        engine.reset();
    }

    bool keepConnections = false;  // the service's manner, set before Serve
    QTemporaryDir folder;
    std::unique_ptr<SampleService> service;
    TAlbumList albums;
    std::map<std::shared_ptr<TYandexAlbum>, QString> cells;  // as last shown, by the record shown
    std::function<void(int aId)> cellShown;                  // told of each change of a cell
    std::unique_ptr<TDownloadEngine> engine = std::make_unique<TDownloadEngine>(SlotsName());
    std::shared_ptr<TDownloadSlots> downloadSlots = engine->Slots();
    std::shared_ptr<TDownloadProgress> progress = std::make_shared<TDownloadProgress>();
    TDownloadContext context;
};

} // namespace

TEST_F(DownloadTest, TenTransfersStartAtOnceAndEachFreedSlotStartsTheNextInFeedOrder)
{
    Serve({Album(1, Images(1, 15, QStringLiteral("gate")))});
    Start(1);
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }));
    QStringList firstTen;
    for (int n = 1; n <= 10; ++n)
        firstTen << QStringLiteral("/img/dl/1/1_%1.jpg").arg(n, 2, 10, QChar(u'0'));
    QStringList started = service->ReadStats().started;
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, firstTen);
    EXPECT_EQ(downloadSlots->Available(), 0);
    // the album task waits for a slot: nothing more starts while all ten are busy (seen blocked
    // in its wait where the system counts waiters; on Windows, given a while to start one)
    if (downloadSlots->Waiters() >= 0)
        ASSERT_TRUE(WaitFor([&] { return downloadSlots->Waiters() == 1 || service->ReadStats().started.size() > 10; }));
    else
        WaitFor([&] { return service->ReadStats().started.size() > 10; }, 300ms);
    EXPECT_EQ(service->ReadStats().started.size(), 10);

    for (int next = 11; next <= 15; ++next) {
        service->ReleaseGate(1);
        ASSERT_TRUE(WaitFor([&] { return service->ReadStats().started.size() == next; }));
        EXPECT_EQ(service->ReadStats().started.last(), QStringLiteral("/img/dl/1/1_%1.jpg").arg(next));
        EXPECT_EQ(service->ReadStats().current, 10);
    }
    service->ReleaseGate(10);
    ASSERT_TRUE(WaitForDone(1, 15));
    EXPECT_EQ(Cell(1), QStringLiteral("15"));
    EXPECT_EQ(downloadSlots->Available(), 10);
}

#ifndef _WIN32
// An image done with its slot hands it straight on to the next image of its copy, but never
// past another copy that waits for one: that copy has its turn while this album still runs.
// (Windows counts no waiters, and there every slot goes back to the set.)
TEST_F(DownloadTest, ACopyWaitingForASlotHasItsTurnWhileAnotherCopysAlbumGoesOn)
{
    Serve({Album(29, Images(29, 30, QStringLiteral("gate")))});
    Start(29);
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }));
    QProcess other;
    other.start(QStringLiteral(SLOTS_HELPER), {SlotsName(), QStringLiteral("1")});
    // it waits beside this copy's own wait for a slot
    ASSERT_TRUE(WaitFor([&] { return downloadSlots->Waiters() == 2; }));
    QString said;
    int released = 0;
    while (!said.contains(QStringLiteral("took 1")) && released < 30) {
        service->ReleaseGate(1);
        ++released;
        // the freed slot went to the other copy or to this copy's next image
        ASSERT_TRUE(WaitFor([&] {
            other.waitForReadyRead(5);
            said += QString::fromUtf8(other.readAll());
            return said.contains(QStringLiteral("took 1")) || service->ReadStats().started.size() == qsizetype(10 + released);
        }));
    }
    // the first waiter in line gets the slot: this copy's own wait may have been ahead once
    EXPECT_LE(released, 2) << said.toStdString();
    EXPECT_LT(service->ReadStats().started.size(), 30);
    other.write("\n");
    ASSERT_TRUE(WaitForEnd(other));
    service->ReleaseGate(30);
    ASSERT_TRUE(WaitForDone(29, 30));
    EXPECT_EQ(Cell(29), QStringLiteral("30"));
    EXPECT_EQ(downloadSlots->Available(), 10);
}
#endif

TEST_F(DownloadTest, ExistingFilesAreSkippedAndTheCellStillReachesTheCount)
{
    QJsonArray images = Images(2, 3);
    images.append(QJsonObject{{"name", "bare"}, {"src", "bare"}});  // an address without "/"
    Serve({Album(2, images), Album(3, Images(3, 3), {{"count", 5}})});
    QDir().mkpath(FilePath(2, {}));
    for (const QString& name : {QStringLiteral("bare.jpg"), QStringLiteral("2_02.jpg")}) {
        QFile kept(FilePath(2, name));
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        kept.write("kept as it was");
    }
    Start(2);
    Start(3);
    ASSERT_TRUE(WaitForDone(2, 4));
    EXPECT_EQ(Cell(2), QStringLiteral("4"));
    EXPECT_EQ(Counts(2).failed, 0);
    EXPECT_EQ(ReadFile(FilePath(2, QStringLiteral("bare.jpg"))), "kept as it was");
    EXPECT_EQ(ReadFile(FilePath(2, QStringLiteral("2_02.jpg"))), "kept as it was");
    EXPECT_EQ(service->ReadStats().started.filter(QStringLiteral("/img/dl/2/")).size(), 2);
    EXPECT_EQ(ReadFile(FilePath(2, QStringLiteral("2_01.jpg"))), Served(2, QStringLiteral("2_01.jpg")));

    // a feed that lists fewer images than the album's count never fills its cell
    ASSERT_TRUE(WaitForDone(3, 3));
    EXPECT_EQ(Cell(3), QStringLiteral("0"));
}

TEST_F(DownloadTest, FailedPhotoFeedStartsNothingAndSaysWhyInTheToolTip)
{
    Serve({Album(4, Images(4, 3), {{"feed_fault", 500}}), Album(16, Images(16, 1))});
    Start(4);
    // the round has ended once its failure is known: it started nothing, and nothing comes later
    ASSERT_TRUE(WaitFor([&] { return Counts(4).feedError.has_value() && Counts(4).feedsPending == 0; }));
    EXPECT_EQ(service->ReadStats().done, 0);
    EXPECT_EQ(AlbumRecord(4).downloaded, 0);
    EXPECT_EQ(Counts(4).tasks, 0);
    EXPECT_EQ(ToolTip(4).toString(),
              QStringLiteral("Список фотографий не получен: HTTP/1.1 500 Internal Server Error"));
    // an album never started has no tool tip
    EXPECT_EQ(ToolTip(16), QVariant());
    EXPECT_EQ(service->ReadStats().started, QStringList());
    EXPECT_EQ(Cell(4), QStringLiteral("0"));
    EXPECT_EQ(downloadSlots->Available(), 10);
    EXPECT_FALSE(QDir(FilePath(4, {})).exists());
}

TEST_F(DownloadTest, TheToolTipCountsFailedAndRunningImagesWhileTheyRun)
{
    QJsonArray images = Images(18, 3, QStringLiteral("gate"));
    for (const QString& name : {QStringLiteral("18_missing"), QStringLiteral("18_broken")})
        images.append(QJsonObject{{"name", name}, {"fault", name.endsWith("missing") ? "404" : "500"}});
    Serve({Album(18, images)});
    Start(18);
    ASSERT_TRUE(WaitFor([&] { return Counts(18).reported == 2 && service->ReadStats().current == 3; }));
    EXPECT_EQ(ToolTip(18).toString().split(u'\n').mid(0, 4),
              QStringList({"Готово: 2 из 5", "На диске: 0", "Не удалось: 2", "Ещё идёт: 3"}));
    service->ReleaseGate(3);
    ASSERT_TRUE(WaitForDone(18, 5));
    EXPECT_EQ(ToolTip(18).toString().split(u'\n').mid(0, 4),
              QStringList({"Готово: 5 из 5", "На диске: 3", "Не удалось: 2", "Ещё идёт: 0"}));
}

TEST_F(DownloadTest, EveryFaultGivesTheSlotBackAndLeavesNoFileUnderTheImagesName)
{
    RunFaultTable();
}

TEST_F(DownloadTest, EveryFaultOverKeptConnectionsGivesTheSlotBackAndLeavesNoFileUnderTheImagesName)
{
    keepConnections = true;
    RunFaultTable();
}

TEST_F(DownloadTest, AnAlbumOfFiftyImagesArrivesOverAtMostTenConnections)
{
    keepConnections = true;
    QJsonArray images;
    for (int n = 1; n <= 50; ++n)
        images.append(QJsonObject{{"name", QStringLiteral("18_%1").arg(n, 2, 10, QChar(u'0'))}, {"size", 1000 + 997 * n}});
    Serve({Album(18, images)});
    service->ResetStats();
    Start(18);
    ASSERT_TRUE(WaitForDone(18, 50));
    EXPECT_EQ(Cell(18), QStringLiteral("50"));
    EXPECT_EQ(Counts(18).failed, 0);
    const SampleService::Stats stats = service->ReadStats();
    EXPECT_EQ(stats.started.size(), 50);
    // the request for the figures came over a connection of its own, outside the engine's
    EXPECT_LE(stats.connections - 1, 10);
    EXPECT_GE(stats.connections - 1, 1);
    for (const QJsonValue& image : images) {
        const QString name = image[QStringLiteral("name")].toString() + QStringLiteral(".jpg");
        EXPECT_EQ(ReadFile(FilePath(18, name)), Served(18, name)) << name.toStdString();
    }
}

TEST_F(DownloadTest, AlbumsOfManyPagesCostTenConnectionsAndOneForTheirPhotoLists)
{
    // Each page of the photo list is read while the last page's images are on their way, and
    // all of them may be back before the next page's images go out. Albums ticked together read
    // their pages in turn, over the one connection more.
    keepConnections = true;
    const struct {
        const char* question;
        std::vector<int> albums;
    } cases[] = {
        {"four albums of 10 pages, ticked together?", {31, 32, 33, 34}},
        {"one album of 40 pages?", {19}},
    };
    QJsonArray served{Album(19, Images(19, 400), {{"page_size", 10}})};
    for (int id = 31; id <= 34; ++id)
        served.append(Album(id, Images(id, 100), {{"page_size", 10}}));
    Serve(served);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        service->ResetStats();
        for (const int id : c.albums)
            Start(id);
        int images = 0;
        for (const int id : c.albums) {
            const int count = id == 19 ? 400 : 100;
            images += count;
            ASSERT_TRUE(WaitForDone(id, count));
            EXPECT_EQ(Cell(id), QString::number(count));
            EXPECT_EQ(Counts(id).failed, 0);
        }
        const SampleService::Stats stats = service->ReadStats();
        EXPECT_EQ(stats.feeds.size(), images / 10);
        EXPECT_EQ(stats.started.size(), images);
        // the request for the figures came over a connection of its own, outside the engine's
        EXPECT_LE(stats.connections - 1, 11);
    }
}

void DownloadTest::RunFaultTable()
{
    enum class Disk { Ordinary, AlbumFolderIsAFile, Full };
    struct FaultCase {
        const char* question;
        QJsonObject image;
        Disk disk = Disk::Ordinary;
        bool stored = false;
    };
    const FaultCase cases[] = {
        {"a stall before the headers?", {{"fault", "stall_headers"}}},
        {"a stall in the middle of the body?", {{"fault", "stall_body"}, {"size", 6000}}},
        {"a connection reset?", {{"fault", "reset"}}},
        {"a body cut off midway?", {{"fault", "cut"}, {"size", 6000}}},
        {"a reset in the middle of the body?", {{"fault", "reset_body"}, {"size", 6000}}},
        {"404?", {{"fault", "404"}}},
        {"500?", {{"fault", "500"}}},
        {"a redirect?", {{"fault", "redirect"}}},
        {"a slow body that stays under the time limits: stored?", {{"fault", "slow"}, {"size", 3000}, {"slow_ms", 300}}, Disk::Ordinary, true},
        {"a chunked body: stored?", {{"fault", "chunked"}, {"size", 5000}}, Disk::Ordinary, true},
        {"an ordinary image: stored?", {}, Disk::Ordinary, true},
        {"an album folder that cannot be made?", {}, Disk::AlbumFolderIsAFile},
        {"a full disk?", {{"size", 300000}}, Disk::Full},
        {"a name from the feed that climbs out of the folder?", {{"src", "{base}/img/dl/ID/..\\..\\escape"}}},
        {"a name with a control character?", {{"src", "{base}/img/dl/ID/bad\u0001name"}}},
    };
    QJsonArray albumsServed;
    int id = 100;
    for (const FaultCase& c : cases) {
        QJsonObject image = c.image;
        image["name"] = QStringLiteral("%1_01").arg(id);
        if (image.contains("src"))
            image["src"] = image["src"].toString().replace(QStringLiteral("ID"), QString::number(id));
        albumsServed.append(Album(id++, {image}));
    }
    Serve(albumsServed);

    // unmounted however the test ends, so the temporary folder can go
    struct Mounts {
        std::vector<QString> paths;
        ~Mounts()
        {
            for (const QString& path : paths)
                QProcess::execute(QStringLiteral("umount"), {"-l", path});
        }
        bool empty() const { return paths.empty(); }
    } mounted;
    id = 100;
    for (const FaultCase& c : cases) {
        const QString albumFolder = FilePath(id++, {});
        if (c.disk == Disk::AlbumFolderIsAFile) {
            QDir().mkpath(QFileInfo(albumFolder.chopped(1)).path());
            QFile blocker(albumFolder.chopped(1));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        } else if (c.disk == Disk::Full) {
#ifdef _WIN32
            std::printf("[ SKIPPED  ] %s: a Windows program has no small file system to mount for it\n", c.question);
#else
            QDir().mkpath(albumFolder);
            if (QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=64k", "tmpfs", albumFolder}) == 0)
                mounted.paths.push_back(albumFolder);
            else
                std::printf("[ SKIPPED  ] %s: no tmpfs can be mounted here (needs root and mount rights)\n", c.question);
#endif
        }
    }
    for (int album = 100; album < id; ++album)
        Start(album);

    id = 100;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.question);
        const int album = id++;
        if (c.disk == Disk::Full && mounted.empty())
            continue;
        ASSERT_TRUE(WaitForDone(album, 1));
        EXPECT_EQ(Cell(album), c.stored ? QStringLiteral("1") : QStringLiteral("0"));
        EXPECT_EQ(Counts(album).failed, c.stored ? 0 : 1);
        const QDir folder(FilePath(album, {}));
        const QStringList left = folder.entryList(QDir::Files);
        if (c.stored) {
            ASSERT_EQ(left, QStringList{QStringLiteral("%1_01.jpg").arg(album)});
            EXPECT_EQ(ReadFile(folder.filePath(left[0])), Served(album, left[0]));
        } else {
            EXPECT_EQ(left, QStringList());
        }
    }
    EXPECT_EQ(downloadSlots->Available(), 10);
    // nothing was written beside the owners' folders
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({kUser}));
}

TEST_F(DownloadTest, TickingAgainFetchesTheImagesThatFailedAndTheCellShowsTheNewNumber)
{
    QJsonArray images = Images(5, 2);
    for (int n = 3; n <= 6; ++n)
        images.append(QJsonObject{{"name", QStringLiteral("5_%1").arg(n, 2, 10, QChar(u'0'))}, {"fault", n % 2 ? "404" : "cut"}, {"size", 9000}});
    Serve({Album(5, images)});
    Start(5);
    ASSERT_TRUE(WaitForDone(5, 6));
    EXPECT_EQ(Cell(5), QStringLiteral("2"));
    EXPECT_EQ(Counts(5).failed, 4);

    net::HttpClient().GetText(service->Base() + QStringLiteral("/faults/clear"));
    Start(5);
    ASSERT_TRUE(WaitForDone(5, 12));
    for (int n = 1; n <= 6; ++n) {
        const QString name = QStringLiteral("5_%1.jpg").arg(n, 2, 10, QChar(u'0'));
        EXPECT_EQ(ReadFile(FilePath(5, name)), Served(5, name)) << name.toStdString();
    }
    // the reports passed the photo count in the first round; the second round's end still counts
    EXPECT_EQ(Cell(5), QStringLiteral("6"));
    EXPECT_EQ(Counts(5).failed, 0);
    EXPECT_EQ(service->ReadStats().started.filter(QStringLiteral("5_01")).size(), 1);
}

TEST_F(DownloadTest, TasksThatFindTheirImageBusyWaitWithoutASlotAndTheCellWaitsForEveryTransfer)
{
    // The last image stands on disk before either round: its report in a round comes only after
    // the round's task for every image before it has had its slot and let it go again, as one
    // slot is all the rounds leave free.
    QJsonArray images = Images(6, 12, QStringLiteral("gate"));
    images.append(QJsonObject{{"name", QStringLiteral("6_13")}});
    Serve({Album(6, images)});
    QDir().mkpath(FilePath(6, {}));
    QFile last(FilePath(6, QStringLiteral("6_13.jpg")));
    ASSERT_TRUE(last.open(QIODevice::WriteOnly));
    last.write("on disk already");
    last.close();
    // the cell's every change, with what then stands in the album's folder
    QStringList shown, onDiskWhenShown;
    cellShown = [&](int) {
        shown << Cell(6);
        const QDir album(FilePath(6, {}));
        onDiskWhenShown << QString::number(album.entryList({"*.jpg"}, QDir::Files).size()) + " jpg, "
                               + QString::number(album.entryList({"*.part"}, QDir::Files).size()) + " part";
    };

    Start(6);
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }));
    service->ReleaseGate(3);
    // the first round has started all twelve, nine of them still transferring, and found the last
    // on disk
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().started.size() == 12 && service->ReadStats().current == 9; }));
    ASSERT_TRUE(WaitForDone(6, 4));

    // A second round: four images are on disk, nine are busy, and the one slot the first round
    // leaves free is all it has. Each of its tasks that finds its image busy gives that slot back
    // at once, or the round could not reach the last.
    Start(6);
    // Eight reports are all there can be: each round's for the three released images and for 13;
    // the second round's 13 among them shows that it has started every task, each in turn on the
    // one slot. The busy ones hold no slot and report nothing while they wait.
    ASSERT_TRUE(WaitFor([&] { return Counts(6).tasks == 26 && Counts(6).reported == 8; }));
    EXPECT_EQ(service->ReadStats().current, 9);
    EXPECT_EQ(downloadSlots->Available(), 1);
    EXPECT_EQ(Cell(6), QStringLiteral("0"));
    EXPECT_EQ(shown, QStringList());

    service->ReleaseGate(9);
    ASSERT_TRUE(WaitForDone(6, 26));
    EXPECT_EQ(shown, QStringList{QStringLiteral("13")});
    EXPECT_EQ(onDiskWhenShown, QStringList{QStringLiteral("13 jpg, 0 part")});
    EXPECT_EQ(service->ReadStats().started.size(), 12);
    EXPECT_EQ(downloadSlots->Available(), 10);
}

TEST_F(DownloadTest, AnythingButAFileUnderAnImagesNameIsNotTheImageAndIsLeftAlone)
{
    Serve({Album(12, Images(12, 4))});
    QDir().mkpath(FilePath(12, QStringLiteral("12_01.jpg")));
    QFile outside(folder.filePath(QStringLiteral("outside.jpg")));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("not the image");
    outside.close();
#ifdef _WIN32
    // Wine's CreateSymbolicLinkW reports success and makes nothing, and no pipe has a name in a folder
    // on Windows: folders stand under those two names too
    ASSERT_TRUE(QDir().mkpath(FilePath(12, QStringLiteral("12_02.jpg"))));
    ASSERT_TRUE(QDir().mkpath(FilePath(12, QStringLiteral("12_03.jpg"))));
#else
    ASSERT_TRUE(QFile::link(outside.fileName(), FilePath(12, QStringLiteral("12_02.jpg"))));
    ASSERT_EQ(::mkfifo(FilePath(12, QStringLiteral("12_03.jpg")).toLocal8Bit().constData(), 0600), 0);
#endif
    Start(12);
    ASSERT_TRUE(WaitForDone(12, 4));
    EXPECT_EQ(Cell(12), QStringLiteral("1"));
    EXPECT_EQ(Counts(12).failed, 3);
    for (const auto& [name, outcome] : Counts(12).failures)
        EXPECT_EQ(words::Reason(outcome), QStringLiteral("Под именем изображения стоит не файл")) << name.toStdString();
    EXPECT_EQ(service->ReadStats().started, QStringList{QStringLiteral("/img/dl/12/12_04.jpg")});
    EXPECT_TRUE(QFileInfo(FilePath(12, QStringLiteral("12_01.jpg"))).isDir());
    EXPECT_EQ(ReadFile(outside.fileName()), "not the image");
#ifndef _WIN32
    EXPECT_TRUE(QFileInfo(FilePath(12, QStringLiteral("12_02.jpg"))).isSymLink());
#endif
}

TEST_F(DownloadTest, AReloadDuringADownloadLetsItFinishAndShowsNothingOfItInTheNewList)
{
    Serve({Album(13, Images(13, 5, QStringLiteral("gate"))), Album(14, Images(14, 1))});
    Start(13);
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 5; }));
    const std::shared_ptr<TYandexAlbum> before = albums.SharedAlbum(RowOf(13));
    catalogue::LoadAlbums(service->Base(), kUser, albums);
    ASSERT_NE(albums.Album(RowOf(13)), before.get());
    service->ReleaseGate(5);
    // every report of the old round has been counted on this thread, the last change it makes
    ASSERT_TRUE(WaitFor([&] { return before->downloaded == 5; }));
    for (int n = 1; n <= 5; ++n) {
        const QString name = QStringLiteral("13_%1.jpg").arg(n, 2, 10, QChar(u'0'));
        EXPECT_EQ(ReadFile(FilePath(13, name)), Served(13, name)) << name.toStdString();
    }
    // the new row of the same album number shows nothing of the old round, not even a tool tip
    EXPECT_EQ(Cell(13), QStringLiteral("0"));
    EXPECT_EQ(ToolTip(13), QVariant());
    EXPECT_FALSE(Counts(13).started);
    // and a round of the new list goes on as usual
    Start(13);
    ASSERT_TRUE(WaitForDone(13, 5));
    EXPECT_EQ(Cell(13), QStringLiteral("5"));
}

TEST_F(DownloadTest, TwoCopiesOnTheSameAlbumFetchEachImageOnceAndBothShowIt)
{
    Serve({Album(15, Images(15, 30, QStringLiteral("slow"), {{"size", 4000}, {"slow_ms", 20}}))});
    std::vector<std::unique_ptr<QProcess>> copies;
    for (int copy = 0; copy < 2; ++copy) {
        copies.push_back(std::make_unique<QProcess>());
        copies.back()->start(QStringLiteral(FETCH_TOOL), {"--base", service->Base(), "--user", kUser, "--album", "15",
                                                          "--folder", folder.path(), "--slots", SlotsName()});
    }
    for (auto& copy : copies) {
        ASSERT_TRUE(WaitForEnd(*copy, 60s));
        EXPECT_EQ(copy->exitCode(), 0);
        EXPECT_TRUE(QString::fromUtf8(copy->readAllStandardOutput()).contains(QRegularExpression(QStringLiteral("done [0-9.]+ 30\\r?\\n"))));
    }
    QStringList started = service->ReadStats().started;
    EXPECT_EQ(started.size(), 30);
    started.removeDuplicates();
    EXPECT_EQ(started.size(), 30);
    const QDir album(FilePath(15, {}));
    EXPECT_EQ(album.entryList({"*.part"}, QDir::Files), QStringList());
    ASSERT_EQ(album.entryList({"*.jpg"}, QDir::Files).size(), 30);
    for (const QString& name : album.entryList({"*.jpg"}, QDir::Files))
        EXPECT_EQ(ReadFile(album.filePath(name)), Served(15, name)) << name.toStdString();
}

TEST_F(DownloadTest, AnUnwritableFolderGivesTheSlotBackAndCountsAsFailed)
{
    Serve({Album(7, Images(7, 3))});
    QFile blocker(folder.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    context.imageFolder = blocker.fileName();
    Start(7);
    ASSERT_TRUE(WaitForDone(7, 3));
    EXPECT_EQ(Cell(7), QStringLiteral("0"));
    EXPECT_EQ(Counts(7).failed, 3);
    EXPECT_EQ(downloadSlots->Available(), 10);
    EXPECT_EQ(service->ReadStats().started, QStringList());
}

TEST_F(DownloadTest, TwoProcessesNeverRunMoreThanTenTransfersTogether)
{
    // Every transfer is held at the gate until the test lets it go, so the slots are all taken
    // whatever the machine's speed, and then no copy can start another.
    Serve({Album(8, Images(8, 25, QStringLiteral("gate"))), Album(9, Images(9, 25, QStringLiteral("gate")))});
    std::vector<std::unique_ptr<QProcess>> copies;
    for (const char* album : {"8", "9"}) {
        copies.push_back(std::make_unique<QProcess>());
        copies.back()->start(QStringLiteral(FETCH_TOOL), {"--base", service->Base(), "--user", kUser, "--album", album,
                                                          "--folder", folder.path(), "--slots", SlotsName()});
    }
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }, 60s));
    // both copies have read their photo lists and wait for slots by now
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().feeds.size() == 2; }));
    service->ReleaseGate(50);
    for (auto& copy : copies) {
        ASSERT_TRUE(WaitForEnd(*copy, 60s));
        EXPECT_EQ(copy->exitCode(), 0);
        EXPECT_TRUE(QString::fromUtf8(copy->readAllStandardOutput()).contains(QStringLiteral("done ")));
    }
    const auto stats = service->ReadStats();
    EXPECT_EQ(stats.done, 50);
    EXPECT_EQ(stats.maxConcurrent, 10);
    EXPECT_EQ(downloadSlots->Available(), 10);
}

TEST_F(DownloadTest, CopiesKilledAtRandomMomentsLeaveNoCorruptImageAndANewCopyFinishesTheAlbum)
{
    Serve({Album(10, Images(10, 40, QStringLiteral("slow"), {{"size", 8000}, {"slow_ms", 25}}))});
    const QStringList arguments = {"--base", service->Base(), "--user", kUser, "--album", "10", "--folder", folder.path(), "--slots", SlotsName()};
    const QDir album(FilePath(10, {}));
    const unsigned seed = unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
#ifdef _WIN32
    // no undo there: a killed copy's slots come back only with the semaphore made anew, once no
    // process holds it open, and the test holds it otherwise
    LetGoOfTheSlots();
#endif
    for (int round = 0; round < 5; ++round) {
        QProcess copy;
        copy.start(QStringLiteral(FETCH_TOOL), arguments);
        ASSERT_TRUE(WaitFor([&] { copy.waitForReadyRead(5); return copy.canReadLine(); }));
        // somewhere between the first transfers and the end of the album
        QThread::msleep(std::uniform_int_distribution<int>(20, 1200)(random));
        copy.kill();
        ASSERT_TRUE(WaitForEnd(copy));
        EXPECT_EQ(downloadSlots ? downloadSlots->Available() : TDownloadSlots(SlotsName()).Available(), 10) << "round " << round;
        for (const QString& name : album.entryList({"*.jpg"}, QDir::Files))
            ASSERT_EQ(ReadFile(album.filePath(name)), Served(10, name)) << name.toStdString();
    }
    QProcess last;
    last.start(QStringLiteral(FETCH_TOOL), arguments);
    ASSERT_TRUE(WaitForEnd(last, 60s));
    EXPECT_TRUE(QString::fromUtf8(last.readAllStandardOutput()).contains(QStringLiteral("done ")));
    ASSERT_EQ(album.entryList({"*.jpg"}, QDir::Files).size(), 40);
    EXPECT_EQ(album.entryList({"*.part"}, QDir::Files), QStringList());
    for (const QString& name : album.entryList({"*.jpg"}, QDir::Files))
        EXPECT_EQ(ReadFile(album.filePath(name)), Served(10, name)) << name.toStdString();
}

#ifdef _WIN32
// What Windows does instead of an undo: a copy killed during its transfers keeps its slots from
// the others for as long as any of them holds the semaphore open; once none does, the next copy
// makes it anew with every slot.
TEST_F(DownloadTest, AKilledCopysSlotsStayTakenWhileAnotherCopyHoldsTheSlotsOpen)
{
    Serve({Album(25, Images(25, 12, QStringLiteral("gate")))});
    QProcess copy;
    copy.start(QStringLiteral(FETCH_TOOL), {"--base", service->Base(), "--user", kUser, "--album", "25", "--folder", folder.path(), "--slots", SlotsName()});
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }, 60s));
    EXPECT_EQ(downloadSlots->Available(), 0);
    copy.kill();
    ASSERT_TRUE(WaitForEnd(copy));
    EXPECT_EQ(downloadSlots->Available(), 0);
    LetGoOfTheSlots();
    EXPECT_EQ(TDownloadSlots(SlotsName()).Available(), 10);
    service->ReleaseGate(12);
}
#endif

TEST_F(DownloadTest, ClosingTheWindowDuringTenStalledTransfersEndsAtOnceAndRemovesItsPartialFiles)
{
    Serve({Album(11, Images(11, 12, QStringLiteral("stall_headers")))});
    QProcess window;
    window.setProcessEnvironment(ProgramEnvironment(QStringLiteral(CLOSE_WINDOW_HELPER)));
    window.start(QStringLiteral(CLOSE_WINDOW_HELPER), {service->Base(), kUser, "11", folder.path(), SlotsName()});
    ASSERT_TRUE(WaitFor([&] { window.waitForReadyRead(10); return window.canReadLine(); }));
    QElapsedTimer closing;
    closing.start();
    ASSERT_EQ(window.readLine().trimmed(), "closing");
    ASSERT_TRUE(WaitForEnd(window));
    std::printf("closing took %lld ms\n", static_cast<long long>(closing.elapsed()));
    // the stalled transfers would hold it for a minute: only a close that waits for nobody ends this soon
    EXPECT_LT(closing.elapsed(), testing_support::Scaled(5000ms).count());
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(window.exitCode(), 0);
    // on Windows, which has no undo, only the window's own close can have given them back
    EXPECT_EQ(downloadSlots->Available(), 10);
    // the window removed its own partial files before it ended, and no image stands under its name
    EXPECT_EQ(QDir(FilePath(11, {})).entryList({"*.jpg"}, QDir::Files), QStringList());
    EXPECT_EQ(QDir(FilePath(11, {})).entryList({"*.part"}, QDir::Files | QDir::Hidden), QStringList());
}



TEST_F(DownloadTest, AnAlbumOfThreePagesStoresEveryImageOnceAndItsCellShowsTheCount)
{
    // 250 photos in pages of 100, and the service shifted one entry: image 100 also opens page 2
    QJsonArray images = Images(20, 250);
    images.insert(100, images[99]);
    Serve({Album(20, images, {{"count", 250}})});
    Start(20);
    ASSERT_TRUE(WaitFor([&] { return Cell(20) != QStringLiteral("0"); }, 60s));
    EXPECT_EQ(Cell(20), QStringLiteral("250"));
    const auto stats = service->ReadStats();
    const QString feed = QStringLiteral("/api/users/dl/album/20/photos/");
    EXPECT_EQ(stats.feeds, QStringList({feed, feed + "?page=2&limit=100", feed + "?page=3&limit=100"}));
    QStringList started = stats.started;
    EXPECT_EQ(started.size(), 250);
    started.removeDuplicates();
    EXPECT_EQ(started.size(), 250);
    const QDir album(FilePath(20, {}));
    ASSERT_EQ(album.entryList({"*.jpg"}, QDir::Files).size(), 250);
    EXPECT_EQ(album.entryList({"*.part"}, QDir::Files), QStringList());
    for (const QString& name : album.entryList({"*.jpg"}, QDir::Files))
        EXPECT_EQ(ReadFile(album.filePath(name)), Served(20, name)) << name.toStdString();
    EXPECT_EQ(Counts(20).tasks, 250);
    EXPECT_EQ(ToolTip(20).toString(), QStringLiteral("Готово: 250 из 250\nНа диске: 250\nНе удалось: 0\nЕщё идёт: 0"));
    EXPECT_EQ(downloadSlots->Available(), 10);
}

TEST_F(DownloadTest, ALastPageThatLinksBackToTheFirstEndsTheRoundAfterEachPageWasReadOnce)
{
    Serve({Album(21, Images(21, 250), {{"last_next", "{first}"}})});
    Start(21);
    ASSERT_TRUE(WaitFor([&] { return Cell(21) != QStringLiteral("0"); }, 60s));
    EXPECT_EQ(Cell(21), QStringLiteral("250"));
    const QString feed = QStringLiteral("/api/users/dl/album/21/photos/");
    EXPECT_EQ(service->ReadStats().feeds, QStringList({feed, feed + "?page=2&limit=100", feed + "?page=3&limit=100"}));
    EXPECT_EQ(service->ReadStats().started.size(), 250);
    const QString why = QStringLiteral("the next page '%1%2' was read already").arg(service->Base(), feed);
    EXPECT_EQ(WordsOf(Counts(21).feedIncomplete), why);
    EXPECT_TRUE(ToolTip(21).toString().endsWith(QStringLiteral("\nСписок фотографий получен не полностью: ") + why));
}

TEST_F(DownloadTest, ASecondPageThatFailsLeavesTheFirstPagesImagesOnDiskAndTheToolTipSaysWhy)
{
    Serve({Album(22, Images(22, 250), {{"page_faults", QJsonObject{{"2", 500}}}})});
    Start(22);
    // once the feed has ended and every task has reported, nothing of the round is left to come
    ASSERT_TRUE(WaitFor([&] { return Counts(22).feedsPending == 0 && Counts(22).reported == 100; }, 60s));
    // fewer images than the album's count: the cell never shows a number
    EXPECT_EQ(Cell(22), QStringLiteral("0"));
    EXPECT_EQ(Counts(22).tasks, 100);
    const QString feed = QStringLiteral("/api/users/dl/album/22/photos/");
    EXPECT_EQ(service->ReadStats().feeds, QStringList({feed, feed + "?page=2&limit=100"}));
    const QDir album(FilePath(22, {}));
    ASSERT_EQ(album.entryList({"*.jpg"}, QDir::Files).size(), 100);
    for (int n = 1; n <= 100; ++n) {
        const QString name = QStringLiteral("22_%1.jpg").arg(n, 2, 10, QChar(u'0'));
        EXPECT_EQ(ReadFile(album.filePath(name)), Served(22, name)) << name.toStdString();
    }
    EXPECT_EQ(ToolTip(22).toString(),
              QStringLiteral("Готово: 100 из 100\nНа диске: 100\nНе удалось: 0\nЕщё идёт: 0\n"
                             "Список фотографий получен не полностью: HTTP/1.1 500 Internal Server Error"));
    EXPECT_EQ(downloadSlots->Available(), 10);
}

TEST_F(DownloadTest, APlantedPartialFileNeverRedirectsAWrite)
{
    Serve({Album(17, {QJsonObject{{"name", "17_01"}}, QJsonObject{{"name", "17_02"}}})});
    QDir().mkpath(FilePath(17, {}));
    const auto plant = [&](const QString& aPath, const QByteArray& aBytes) {
        QFile file(aPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(aBytes);
    };
    const QString victim = folder.filePath(QStringLiteral("victim"));
    const QString otherName = folder.filePath(QStringLiteral("other-name"));
    plant(victim, "keep me");
    plant(otherName, "keep me too");
    const QString linked = platform::WholeFile::PartialPath(FilePath(17, QStringLiteral("17_01.jpg")));
#ifdef _WIN32
    // Wine's CreateSymbolicLinkW reports success and makes nothing: a second name stands in for the link
    ASSERT_NO_THROW(std::filesystem::create_hard_link(FsPath(victim), FsPath(linked)));
#else
    ASSERT_TRUE(QFile::link(victim, linked));
#endif
    ASSERT_NO_THROW(std::filesystem::create_hard_link(
        FsPath(otherName), FsPath(platform::WholeFile::PartialPath(FilePath(17, QStringLiteral("17_02.jpg"))))));

    Start(17);
    ASSERT_TRUE(WaitForDone(17, 2));
    EXPECT_EQ(Cell(17), QStringLiteral("0"));
    EXPECT_EQ(Counts(17).failed, 2);
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_EQ(ReadFile(otherName), "keep me too");
    EXPECT_FALSE(QFileInfo::exists(FilePath(17, QStringLiteral("17_01.jpg"))));
    EXPECT_FALSE(QFileInfo::exists(FilePath(17, QStringLiteral("17_02.jpg"))));
}

#ifndef _WIN32
// Windows keeps a whole path under 260 units, so names of 250 do not fit under the test's folder.
TEST_F(DownloadTest, ALongNameStillFitsAndIsTakenOver)
{
    const QString longAscii = QString(249, u'a');  // 253 bytes with ".jpg"
    const QString longCyrillic = QString(125, u'я');  // 254 bytes with ".jpg"
    // shares its first 245 bytes with longAscii, more than a shortened partial name keeps
    const QString sameStart = QString(245, u'a') + QStringLiteral("bbbb");
    QJsonArray images{QJsonObject{{"name", longAscii}}, QJsonObject{{"name", longCyrillic}}, QJsonObject{{"name", sameStart}}};
    Serve({Album(17, images)});
    QDir().mkpath(FilePath(17, {}));
    const auto plant = [&](const QString& aPath, const QByteArray& aBytes) {
        QFile file(aPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(aBytes);
    };
    // what a killed run left under the long names' partial names
    for (const QString& name : {longAscii, longCyrillic}) {
        const QString partial = platform::WholeFile::PartialPath(FilePath(17, name + QStringLiteral(".jpg")));
        EXPECT_LE(QFile::encodeName(QFileInfo(partial).fileName()).size(), 255);
        EXPECT_TRUE(partial.endsWith(QStringLiteral(".part")));
        plant(partial, QByteArray(30000, 'x'));
    }

    EXPECT_NE(platform::WholeFile::PartialPath(FilePath(17, longAscii + QStringLiteral(".jpg"))),
              platform::WholeFile::PartialPath(FilePath(17, sameStart + QStringLiteral(".jpg"))));

    Start(17);
    ASSERT_TRUE(WaitForDone(17, 3));
    EXPECT_EQ(Cell(17), QStringLiteral("3"));
    for (const QString& name : {longAscii, longCyrillic, sameStart}) {
        const QString file = name + QStringLiteral(".jpg");
        EXPECT_EQ(ReadFile(FilePath(17, file)), Served(17, file));
        EXPECT_FALSE(QFileInfo::exists(platform::WholeFile::PartialPath(FilePath(17, file))));
    }
}
#endif

// The cell's rule alone, event by event, as the GUI thread sees them: on an album's book, a value,
// and through the progress that keeps the books and tells its listeners.
TEST(DownloadProgress, TheCellChangesOnlyWhenNoTaskIsOutAndShowsWhatIsOnDisk)
{
    // Feed is a round's feed of one page; Listed a page of a longer feed, End the end of its
    // listing and FeedFail a round whose first page failed.
    enum Kind { Request, Feed, Listed, End, FeedFail, Done, Failed };
    struct Event {
        Kind kind;
        int value = 0;  // images for Feed and Listed, image number for Done and Failed
    };
    const struct {
        const char* story;
        int count;
        std::vector<Event> events;
        QStringList shown;  // every text the cell was set to, in order
    } stories[] = {
        {"one round stores every image: the count, at the last report", 3,
         {{Request}, {Feed, 3}, {Done, 1}, {Done, 2}, {Done, 3}}, {"3"}},
        {"a feed with fewer images than the count: never", 3, {{Request}, {Feed, 2}, {Done, 1}, {Done, 2}}, {}},
        {"the same feed ticked twice: its reports add up to the count, its images do not", 3,
         {{Request}, {Feed, 2}, {Done, 1}, {Done, 2}, {Request}, {Feed, 2}, {Done, 1}, {Done, 2}}, {}},
        {"two rounds at once: shown once, when both have ended", 2,
         {{Request}, {Request}, {Feed, 2}, {Feed, 2}, {Done, 1}, {Done, 2}, {Done, 1}, {Done, 2}}, {"2"}},
        {"the count reached while the other round is out: not yet", 2,
         {{Request}, {Feed, 2}, {Request}, {Feed, 2}, {Done, 1}, {Failed, 2}, {Done, 1}}, {}},
        {"a later round after failures: the new number at its end", 3,
         {{Request}, {Feed, 3}, {Done, 1}, {Failed, 2}, {Failed, 3}, {Request}, {Feed, 3}, {Done, 1}, {Done, 2}, {Done, 3}},
         {"1", "3"}},
        {"a later round whose feed failed: nothing new", 1, {{Request}, {Feed, 1}, {Done, 1}, {Request}}, {"1"}},
        {"a round still reading its pages: never, though every image listed so far is on disk", 2,
         {{Request}, {Listed, 2}, {Done, 1}, {Done, 2}}, {}},
        {"a round of several pages: the count once its last page is listed and every image reported", 3,
         {{Request}, {Listed, 2}, {Done, 1}, {Done, 2}, {Listed, 1}, {End}, {Done, 3}}, {"3"}},
        {"a round whose images all reported before its last page: the count at the end of its listing", 2,
         {{Request}, {Listed, 1}, {Done, 1}, {Listed, 1}, {Done, 2}, {Listed, 0}, {End}}, {"2"}},
        {"a round whose later page failed: never, with fewer images than the count", 3,
         {{Request}, {Listed, 2}, {Done, 1}, {Done, 2}, {End}}, {}},
        {"the count reached while another round still reads its first page: once that one has failed", 2,
         {{Request}, {Feed, 2}, {Request}, {Done, 1}, {Done, 2}, {FeedFail}}, {"2"}},
        {"the count reached while another round still reads its pages: when that one has ended", 2,
         {{Request}, {Feed, 2}, {Request}, {Done, 1}, {Done, 2}, {Listed, 0}, {End}}, {"2"}},
    };
    for (const auto& story : stories) {
        SCOPED_TRACE(story.story);
        QStringList shown;
        TDownloadProgress progress;
        progress.Subscribe([&](const TYandexAlbum&, std::optional<int> aCell) {
            if (aCell)
                shown << words::DownloadedCell(*aCell);
        });
        auto album = std::make_shared<TYandexAlbum>();
        album->count = story.count;
        TAlbumBook book;
        book.count = story.count;
        QStringList shownByBook;
        for (const Event& event : story.events) {
            const QString name = QStringLiteral("%1.jpg").arg(event.value);
            const TOutcome failed = FailedWith(QStringLiteral("HTTP/1.1 404 Not Found"));
            switch (event.kind) {
            case Request:
                progress.RoundRequested(album);
                book.RoundRequested();
                break;
            case Feed:
                progress.RoundStarted(album, event.value);
                book.ImagesListed(event.value);
                book.RoundListed(std::nullopt);
                break;
            case Listed:
                progress.ImagesListed(album, event.value);
                book.ImagesListed(event.value);
                break;
            case End:
                progress.RoundListed(album);
                book.RoundListed(std::nullopt);
                break;
            case FeedFail:
                progress.FeedFailed(album, failed);
                book.FeedFailed(failed);
                break;
            case Done:
                progress.ReportDownloaded(album, name, Fetched());
                book.ImageEnded(name, Fetched());
                break;
            case Failed:
                progress.ReportDownloaded(album, name, failed);
                book.ImageEnded(name, failed);
                break;
            }
            if (CellDue(book)) {
                book.Shown();
                shownByBook << QString::number(book.onDiskCount);
            }
        }
        EXPECT_EQ(shownByBook, story.shown);
        EXPECT_EQ(shown, story.shown);
        EXPECT_FALSE(words::AlbumSummary(progress.CountsOf(album.get())).isEmpty());
    }
    // a record never started has no summary, and a detached progress shows nothing
    TDownloadProgress progress;
    auto album = std::make_shared<TYandexAlbum>();
    album->count = 1;
    EXPECT_EQ(words::AlbumSummary(progress.CountsOf(album.get())), QString());
    progress.RoundRequested(album);
    progress.RoundStarted(album, 1);
    progress.ReportDownloaded(album, QStringLiteral("1.jpg"), Fetched());
    EXPECT_EQ(progress.CountsOf(album.get()).onDisk, 1);

    // a feed that ended early says why, until a later round reads its feed whole or not at all
    progress.RoundRequested(album);
    progress.ImagesListed(album, 0);
    progress.RoundListed(album, FailedWith(QStringLiteral("HTTP/1.1 500 Internal Server Error")));
    EXPECT_EQ(WordsOf(progress.CountsOf(album.get()).feedIncomplete), QStringLiteral("HTTP/1.1 500 Internal Server Error"));
    EXPECT_TRUE(words::AlbumSummary(progress.CountsOf(album.get())).endsWith(QStringLiteral("\nСписок фотографий получен не полностью: HTTP/1.1 500 Internal Server Error")));
    progress.RoundRequested(album);
    progress.FeedFailed(album, FailedWith(QStringLiteral("HTTP/1.1 404 Not Found")));
    EXPECT_EQ(WordsOf(progress.CountsOf(album.get()).feedIncomplete), QString());
    EXPECT_EQ(WordsOf(progress.CountsOf(album.get()).feedError), QStringLiteral("HTTP/1.1 404 Not Found"));
    progress.RoundRequested(album);
    progress.RoundStarted(album, 0);
    EXPECT_EQ(WordsOf(progress.CountsOf(album.get()).feedError), QString());
}

// What a display of many albums reads at every change, counted as the events come: the same
// figures as walking every album's counts, the slow way, after every event.
TEST(DownloadProgress, TheTotalCountedAsEventsComeIsWhatWalkingEveryAlbumGives)
{
    enum Kind { Request, Listed, End, EndEarly, EndCalledOff, FeedFail, Done, Failed, CalledOff };
    struct Event {
        int album;  // 0, 1 or 2
        Kind kind;
        int value = 0;  // images for Listed, image number for Done, Failed and CalledOff
    };
    const std::vector<Event> events = {
        {0, Request}, {1, Request}, {0, Listed, 3}, {0, Done, 1}, {1, FeedFail}, {0, Failed, 2}, {0, CalledOff, 3},
        {0, End}, {2, Request}, {2, Listed, 2}, {2, Failed, 1}, {2, EndEarly}, {2, CalledOff, 2},
        // a re-tick fetches what failed, and a photo list read whole ends the last one's failure
        {0, Request}, {0, Listed, 3}, {0, Done, 2}, {0, Done, 1}, {0, Failed, 3}, {0, End},
        {1, Request}, {1, Listed, 1}, {1, End}, {1, Done, 1},
        {2, Request}, {2, Listed, 2}, {2, Done, 1}, {2, EndCalledOff}, {2, CalledOff, 2},
    };
    TDownloadProgress progress;
    std::vector<std::shared_ptr<TYandexAlbum>> albums;
    for (int id = 1; id <= 3; ++id) {
        albums.push_back(std::make_shared<TYandexAlbum>());
        albums.back()->id = id;
        albums.back()->count = 3;
    }
    const TOutcome failed = FailedWith(QStringLiteral("HTTP/1.1 500 Internal Server Error"));
    const TOutcome calledOff = TOutcome::Of(TOutcome::Kind::CalledOff);
    for (size_t at = 0; at < events.size(); ++at) {
        SCOPED_TRACE(at);
        const Event& event = events[at];
        const std::shared_ptr<TYandexAlbum>& album = albums[size_t(event.album)];
        const QString name = QStringLiteral("%1.jpg").arg(event.value);
        switch (event.kind) {
        case Request: progress.RoundRequested(album); break;
        case Listed: progress.ImagesListed(album, event.value); break;
        case End: progress.RoundListed(album); break;
        case EndEarly: progress.RoundListed(album, failed); break;
        case EndCalledOff: progress.RoundListed(album, calledOff); break;
        case FeedFail: progress.FeedFailed(album, failed); break;
        case Done: progress.ReportDownloaded(album, name, Fetched()); break;
        case Failed: progress.ReportDownloaded(album, name, failed); break;
        case CalledOff: progress.ReportDownloaded(album, name, calledOff); break;
        }
        TDownloadProgress::Tally walked;
        for (const auto& each : albums) {
            const TDownloadProgress::Counts counts = progress.CountsOf(each.get());
            TDownloadProgress::Tally slow{counts.tasks, counts.reported, 0, counts.feedsPending};
            for (const auto& [image, outcome] : counts.failures)
                slow.failures += outcome.Failure() ? 1 : 0;
            slow.failures += (counts.feedError && counts.feedError->Failure() ? 1 : 0)
                             + (counts.feedIncomplete && counts.feedIncomplete->Failure() ? 1 : 0);
            const std::optional<TDownloadProgress::Tally> tally = progress.TallyOf(each.get());
            ASSERT_EQ(tally.has_value(), counts.started);
            if (tally) {
                EXPECT_EQ(tally->tasks, slow.tasks);
                EXPECT_EQ(tally->reported, slow.reported);
                EXPECT_EQ(tally->failures, slow.failures);
                EXPECT_EQ(tally->feedsPending, slow.feedsPending);
            }
            walked += slow;
        }
        EXPECT_EQ(progress.Total().tasks, walked.tasks);
        EXPECT_EQ(progress.Total().reported, walked.reported);
        EXPECT_EQ(progress.Total().failures, walked.failures);
        EXPECT_EQ(progress.Total().feedsPending, walked.feedsPending);
    }
    // the end as a user reads it: album 1's third image failed, album 3's second was called off
    EXPECT_EQ(progress.Total().tasks, 11);
    EXPECT_EQ(progress.Total().reported, 11);
    EXPECT_EQ(progress.Total().failures, 1);
    EXPECT_EQ(progress.Total().feedsPending, 0);
}

#ifndef _WIN32
// Windows cannot remove a named semaphore that processes hold open: it goes with its last handle
TEST_F(DownloadTest, ASemaphoreRemovedDuringTransfersKeepsTheirImagesAndTheProgramGoesOn)
{
    Serve({Album(19, Images(19, 12, QStringLiteral("gate")))});
    Start(19);
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }));
    // as ipcrm, or systemd's RemoveIPC when the user's last session ends, does
    platform::NamedSemaphore::Remove(SlotsName());
    service->ReleaseGate(12);
    ASSERT_TRUE(WaitForDone(19, 12));
    // The ten on their way had their bytes: they are kept, though their slots went with the
    // set. The next images made a new set, as a new copy would, and arrived too.
    EXPECT_EQ(Counts(19).failed, 0);
    EXPECT_EQ(Counts(19).onDisk, 12);
    EXPECT_EQ(Cell(19), QStringLiteral("12"));
    const QDir album(FilePath(19, {}));
    EXPECT_EQ(album.entryList(QDir::Files).size(), 12);
    EXPECT_EQ(album.entryList({"*.part"}, QDir::Files), QStringList());
    // every slot of the new set is back
    TDownloadSlots next(SlotsName());
    EXPECT_EQ(next.Available(), 10);
}
#endif

#ifndef _WIN32
// Windows cannot remove a named semaphore that processes hold open: it goes with its last handle.
// Slots removed under the running program in a system that has no room for another set (a
// namespace whose every set is taken): the slot an image needs next cannot be had. Wherever that
// meets the image, it ends failed, saying why, and its album ends.
TEST_F(DownloadTest, AnImageThatCanHaveNoSlotFailsSayingWhyAndItsAlbumEnds)
{
    const QString noRoom = QStringLiteral("The download slots could not be created: No space left on device (28)");
    const struct {
        const char* question;
        int album;
        QJsonObject image;
        bool otherWriter;  // another writer holds the image's partial file until the slots are gone
        int tries;
    } cases[] = {
        // a first try that stalls until the slots are gone, then runs out of time
        {"for its next try, after a try that failed for a moment?", 26, {{"fault", "stall_body"}, {"fail_times", 1}}, false, 1},
        {"for a transfer of its own, once another writer gave the image up?", 27, {}, true, 0},
        {"for its first try?", 28, {}, false, 0},
    };
    QJsonArray served;
    for (const auto& c : cases)
        served.append(Album(c.album, Images(c.album, 1, {}, c.image)));
    Serve(served);
    context.limits.idle = 1s;
    context.retry = net::RetryPolicy::Retrying(2);
    context.retry.firstWait = 50ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        // the first set is made as the program makes it, and no other after it
        auto sets = std::make_shared<std::atomic<int>>(0);
        context.downloadSlots = std::make_shared<TDownloadSlots>(SlotsName(), kDownloadSlotCount, [sets, noRoom](const QString& aName, int aCount) {
            if ((*sets)++ > 0)
                throw std::runtime_error(noRoom.toStdString());
            return TDownloadSlots::SystemSet(aName, aCount);
        });
        const QString image = FilePath(c.album, QStringLiteral("%1_01.jpg").arg(c.album));
        std::optional<platform::WholeFile> writer;
        if (c.otherWriter) {
            platform::ForceDirectories(FilePath(c.album, {}));
            writer.emplace(image, nullptr, nullptr, platform::WholeFile::Leftovers::Maybe, OwnerFolderOf(image));
            ASSERT_TRUE(writer->Acquired());
        }
        service->ResetStats();
        Start(c.album);
        if (c.otherWriter) {
            // the task waits for the other writer with its slot given back, as it counts itself
            ASSERT_TRUE(WaitFor([&] { return *context.awaitingOtherWriters == 1; }));
        } else if (c.image.contains("fault")) {
            ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 1; }));
        }
        // as ipcrm, or systemd's RemoveIPC when the user's last session ends, does
        platform::NamedSemaphore::Remove(SlotsName());
        writer.reset();
        ASSERT_TRUE(WaitForDone(c.album, 1));
        const TDownloadProgress::Counts counts = Counts(c.album);
        EXPECT_EQ(counts.feedsPending, 0);
        EXPECT_EQ(counts.reported, 1);
        ASSERT_EQ(counts.failures.size(), 1);
        EXPECT_EQ(counts.failures[0].second.kind, TOutcome::Kind::Failed);
        EXPECT_EQ(words::Reason(counts.failures[0].second), noRoom);
        EXPECT_EQ(counts.failures[0].second.tries, c.tries);
        EXPECT_EQ(Cell(c.album), QStringLiteral("0"));
        EXPECT_EQ(service->ReadStats().started.size(), c.tries);
        EXPECT_EQ(QDir(FilePath(c.album, {})).entryList(QDir::Files), QStringList());
    }
}
#endif

// Another writer of an image, in this copy or another, that ends without putting the image in
// place leaves it to the task that waited for it: fetched with that task's own tries and a slot
// of its own, unless the file stands there by then.
TEST_F(DownloadTest, AnImageThatAnotherWriterGaveUpIsFetchedHere)
{
    const struct {
        const char* question;
        int album;
        QJsonObject image;
        bool otherWriterPutsItInPlace;
        int requests;
    } cases[] = {
        {"the other writer gives up: fetched here, under a slot of its own?", 29, {{"fault", "gate"}}, false, 1},
        {"the other writer gives up, and the first try here fails for a moment: the next one fetches it?", 30,
         {{"fault", "503"}, {"fail_times", 1}}, false, 2},
        {"the other writer puts the image in place: counted on disk, nothing fetched?", 31, {}, true, 0},
    };
    QJsonArray served;
    for (const auto& c : cases)
        served.append(Album(c.album, Images(c.album, 1, {}, c.image)));
    Serve(served);
    context.retry = net::RetryPolicy::Retrying(2);
    context.retry.firstWait = 50ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const QString name = QStringLiteral("%1_01.jpg").arg(c.album);
        const QString image = FilePath(c.album, name);
        platform::ForceDirectories(FilePath(c.album, {}));
        std::optional<platform::WholeFile> writer(std::in_place, image, nullptr, nullptr, platform::WholeFile::Leftovers::Maybe,
                                                  OwnerFolderOf(image));
        ASSERT_TRUE(writer->Acquired());
        service->ResetStats();
        Start(c.album);
        ASSERT_TRUE(WaitFor([&] { return *context.awaitingOtherWriters == 1; }));
        if (c.otherWriterPutsItInPlace) {
            writer->Write("theirs", 6);
            writer->Commit();
        }
        writer.reset();
        if (c.image.value("fault") == QStringLiteral("gate")) {
            // its own transfer holds a slot, as every transfer does
            ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 1; }));
            EXPECT_EQ(downloadSlots->Available(), kDownloadSlotCount - 1);
            service->ReleaseGate(1);
        }
        ASSERT_TRUE(WaitForDone(c.album, 1));
        const TDownloadProgress::Counts counts = Counts(c.album);
        EXPECT_EQ(counts.onDisk, 1);
        for (const auto& [failed, outcome] : counts.failures)
            ADD_FAILURE() << failed.toStdString() << ": " << words::Reason(outcome).toStdString();
        EXPECT_EQ(Cell(c.album), QStringLiteral("1"));
        EXPECT_EQ(service->ReadStats().started.size(), c.requests);
        EXPECT_EQ(ReadFile(image), c.otherWriterPutsItInPlace ? QByteArray("theirs") : Served(c.album, name));
        EXPECT_EQ(QDir(FilePath(c.album, {})).entryList({"*.part"}, QDir::Files), QStringList());
    }
    EXPECT_EQ(downloadSlots->Available(), kDownloadSlotCount);
}

// The system gives a process's slots back when it ends, and Windows does not even do that: a
// call-off, wherever it meets the round, must give every slot back while the program runs.
TEST_F(DownloadTest, ACalledOffRoundGivesEverySlotBackWhileTheProgramRuns)
{
    Serve({Album(23, Images(23, 30, QStringLiteral("gate")))});
    std::atomic<bool> cancel = false;
    context.limits.cancel = &cancel;
    Start(23);
    // ten transfers held at the gate, the album task waiting for an eleventh slot
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }));
    cancel = true;
    ASSERT_TRUE(WaitForDone(23, 30));
    EXPECT_EQ(Counts(23).onDisk, 0);
    for (const auto& [name, outcome] : Counts(23).failures)
        EXPECT_TRUE(outcome.Interrupted()) << name.toStdString() << ": " << words::Reason(outcome).toStdString();
    EXPECT_EQ(downloadSlots->Available(), 10);
    EXPECT_EQ(QDir(FilePath(23, {})).entryList(QDir::Files), QStringList());
    service->ReleaseGate(30);
}

TEST_F(DownloadTest, AnImageWaitingForItsNextTryHoldsNoSlotAndNoThread)
{
    // every image busy at its first try and asking for a wait far longer than the test
    Serve({Album(24, Images(24, 12, QStringLiteral("503"), {{"retry_after", 50}, {"fail_times", 1}}))});
    std::atomic<bool> cancel = false;
    context.limits.cancel = &cancel;
    context.retry = net::RetryPolicy::Retrying(1);
    Start(24);
    // more images wait than there are slots: each one's slot went back for the next to start
    ASSERT_TRUE(WaitFor([&] { return context.retry.counts->waiting.load() == 12; })) << context.retry.counts->waiting.load() << " waiting";
    EXPECT_EQ(downloadSlots->Available(), 10);
    EXPECT_EQ(service->ReadStats().started.size(), 12);
    // nor a thread: the engine's queue holds them, and its one scheduler waits for the first time
    // to come
    EXPECT_TRUE(WaitFor([&] { return context.threads->Alive() - context.threads->Waiting() == 1; }))
        << context.threads->Alive() << " threads, " << context.threads->Waiting() << " of them idle";
    cancel = true;
    ASSERT_TRUE(WaitForDone(24, 12));
    for (const auto& [name, outcome] : Counts(24).failures)
        EXPECT_TRUE(outcome.Interrupted()) << name.toStdString() << ": " << words::Reason(outcome).toStdString();
    EXPECT_EQ(context.retry.counts->made.load(), 0);
    EXPECT_EQ(downloadSlots->Available(), 10);
}

#ifndef _WIN32
// Interposes libc with dlsym; Windows' WholeFile (MoveFileExW) has its Wine cases in tests/os/os_test.cpp.
// What the disk is asked, and what it does, through the program's own calls. Small images share
// flushes of the whole file system, large ones flush themselves; either way an image takes its
// name only after a flush that began once all its bytes were written has succeeded, and a disk
// that fails an image's own data leaves nothing under its name.
TEST_F(DownloadTest, EveryImageIsOnTheDiskBeforeItTakesItsName)
{
    const struct {
        const char* question;
        int size;
        disk_calls::Behaviour behaviour;
        const char* flush;  // the call that must have covered each image before its rename
        bool arrives;
    } cases[] = {
        {"small images: a shared flush covered all of each?", 30000, {.record = true}, "shared flush", true},
        {"large images: each flushed itself whole?", 700000, {.record = true}, "flush", true},
        {"the shared flush fails: each image flushes itself and still arrives?", 30000,
         {.record = true, .sharedFlushFails = true}, "flush", true},
        {"the disk fails each image's own data: nothing under any name?", 30000,
         {.record = true, .sharedFlushFails = true, .ownFlushFails = true}, nullptr, false},
        {"the disk fails each image's own data after a shared flush: nothing under any name?", 30000,
         {.record = true, .ownFlushFails = true}, nullptr, false},
    };
    QJsonArray served;
    for (int album = 80; album < 80 + int(std::size(cases)); ++album)
        served.append(Album(album, Images(album, 8, {}, {{"size", cases[album - 80].size}})));
    Serve(served);
    for (int album = 80; album < 80 + int(std::size(cases)); ++album) {
        const auto& c = cases[album - 80];
        SCOPED_TRACE(c.question);
        disk_calls::Scope calls(c.behaviour);
        Start(album);
        ASSERT_TRUE(WaitForDone(album, 8));
        const std::vector<disk_calls::Call> seen = disk_calls::Recorded();
        if (!c.arrives) {
            EXPECT_EQ(Counts(album).failed, 8);
            for (const auto& [name, outcome] : Counts(album).failures)
                EXPECT_TRUE(words::Reason(outcome).contains(QStringLiteral("could not be written to the disk"))) << words::Reason(outcome).toStdString();
            EXPECT_EQ(QDir(FilePath(album, {})).entryList(QDir::Files), QStringList());
            EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const disk_calls::Call& aCall) { return aCall.what == "rename" || aCall.what == "link"; }));
            continue;
        }
        ASSERT_EQ(Cell(album), QStringLiteral("8"));
        for (int n = 1; n <= 8; ++n) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(album).arg(n, 2, 10, QChar(u'0'));
            SCOPED_TRACE(name.toStdString());
            const auto isPut = [&](const disk_calls::Call& aCall) {
                return (aCall.what == "rename" || aCall.what == "link") && QString::fromStdString(aCall.to).endsWith(u'/' + name);
            };
            const auto put = std::find_if(seen.begin(), seen.end(), isPut);
            ASSERT_NE(put, seen.end());
            // the file that took the name: its partial name, or the unnamed file's descriptor
            const std::string partial = QFileInfo(platform::WholeFile::PartialPath(FilePath(album, name))).fileName().toStdString();
            const std::string file = put->what == "rename" ? "/" + partial : put->from;
            EXPECT_TRUE(put->what == "link" || put->from.ends_with(file)) << put->from;
            // a flush of the kind the case expects, begun once every byte was written
            const auto covered = std::find_if(seen.begin(), put, [&](const disk_calls::Call& aCall) {
                return aCall.what == c.flush && aCall.from.ends_with(file) && aCall.size == c.size;
            });
            EXPECT_NE(covered, put) << "no " << c.flush << " of all its bytes before it took its name";
            EXPECT_EQ(ReadFile(FilePath(album, name)), Served(album, name));
        }
    }
}

// A batch of small files waits for the files still being written beside it, however long their
// writers take, and no longer: it goes once the last of them is handed over (one flush for all),
// given up, or grown too large to share a flush.
TEST(SharedFlush, ABatchWaitsForTheFilesBeingWrittenBesideItAndNoLonger)
{
    enum class Last { HandedOver, GivenUp, GrownTooLarge };
    const struct {
        const char* question;
        Last last;
    } cases[] = {
        {"the last one handed over: both in one flush?", Last::HandedOver},
        {"the last one given up: the first flushed without it?", Last::GivenUp},
        {"the last one grown past a shared flush: the first flushed without it?", Last::GrownTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const disk_calls::Scope calls({.record = true});
        // far beyond what the test waits: a batch that goes, goes because nothing is left to come
        platform::DiskFlusher flusher(std::chrono::hours(1));
        auto first = std::make_unique<platform::WholeFile>(folder.filePath(QStringLiteral("first.jpg")), &flusher);
        auto last = std::make_unique<platform::WholeFile>(folder.filePath(QStringLiteral("last.jpg")), &flusher);
        ASSERT_TRUE(first->Acquired() && last->Acquired());
        first->Write("first", 5);
        std::promise<std::exception_ptr> firstDone, lastDone;
        first->CommitThen([&](std::exception_ptr aError) { firstDone.set_value(aError); });
        switch (c.last) {
        case Last::HandedOver:
            last->Write("last", 4);
            last->CommitThen([&](std::exception_ptr aError) { lastDone.set_value(aError); });
            break;
        case Last::GivenUp:
            last.reset();
            break;
        case Last::GrownTooLarge: {
            const std::string large(700000, 'x');
            last->Write(large.data(), large.size());
            break;
        }
        }
        auto firstSettled = firstDone.get_future();
        ASSERT_EQ(firstSettled.wait_for(testing_support::Scaled(20s)), std::future_status::ready);
        EXPECT_EQ(firstSettled.get(), nullptr);
        EXPECT_EQ(ReadFile(folder.filePath(QStringLiteral("first.jpg"))), QByteArray("first"));
        if (c.last != Last::HandedOver)
            continue;
        auto lastSettled = lastDone.get_future();
        ASSERT_EQ(lastSettled.wait_for(testing_support::Scaled(20s)), std::future_status::ready);
        EXPECT_EQ(lastSettled.get(), nullptr);
        const std::vector<disk_calls::Call> seen = disk_calls::Recorded();
        // a syncfs is recorded once for each partial file open while it runs
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const disk_calls::Call& aCall) { return aCall.what == "shared flush"; }), 2);
    }
}

// While the disk is slower than the network, images whose bytes are in wait for it with their
// slots given back, but only so many: beyond them an image keeps its slot until it is on the
// disk, and the transfers wait instead of threads and memory piling up. Small images, which wait
// for a shared flush without a thread, may be more than large ones, each on a thread of its own.
TEST_F(DownloadTest, ADiskSlowerThanTheNetworkHoldsTheTransfersBack)
{
    const struct {
        const char* question;
        int album;
        int size;
        int waitAtMost;
    } cases[] = {
        {"small images, for a shared flush: held back beyond their own bound?", 40, 2000, TImageDownload::kSharedDiskWaitsAtMost},
        {"large images, each flushing itself: held back beyond theirs?", 42, 700000, TImageDownload::kDiskWaitsAtMost},
    };
    QJsonArray served;
    for (const auto& c : cases)
        served.append(Album(c.album, Images(c.album, c.waitAtMost + 2 * kDownloadSlotCount, {}, {{"size", c.size}})));
    Serve(served);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const int images = c.waitAtMost + 2 * kDownloadSlotCount;
        const disk_calls::Scope slowDisk({.flushesHeld = true});
        service->ResetStats();
        Start(c.album);
        // as many as the bound wait for the disk having given their slots back, ten more wait
        // with theirs; were there no bound, every slot would be free once the transfers are over
        ASSERT_TRUE(WaitFor([&] {
            const SampleService::Stats stats = service->ReadStats();
            return stats.started.size() == qsizetype(c.waitAtMost + kDownloadSlotCount) && stats.current == 0
                   && downloadSlots->Available() == 0;
        })) << service->ReadStats().started.size() << " started, " << downloadSlots->Available() << " slots free";
        EXPECT_EQ(Counts(c.album).reported, 0);
        disk_calls::ReleaseFlushes();
        ASSERT_TRUE(WaitForDone(c.album, images));
        EXPECT_EQ(Counts(c.album).onDisk, images);
        EXPECT_EQ(service->ReadStats().started.size(), qsizetype(images));
        EXPECT_EQ(downloadSlots->Available(), 10);
    }
}

// Images whose bytes are in wait for the disk without a thread of their own, and the engine's
// end waits for them too: every one has reported, and is on the disk, once the shutdown returns.
TEST_F(DownloadTest, TheEnginesEndWaitsForTheImagesOnTheirWayToTheDisk)
{
    Serve({Album(41, Images(41, 20))});
    const disk_calls::Scope slowDisk({.flushesHeld = true});
    Start(41);
    // every transfer is over, and every image waits for the disk with its slot given back
    ASSERT_TRUE(WaitFor([&] { return *context.awaitingDisk == 20 && downloadSlots->Available() == 10; }))
        << *context.awaitingDisk << " wait for the disk, " << downloadSlots->Available() << " slots free";
    EXPECT_EQ(Counts(41).reported, 0);
    disk_calls::ReleaseFlushes();
    engine->Shutdown();
    EXPECT_EQ(Counts(41).onDisk, 20);
    for (int n = 1; n <= 20; ++n) {
        const QString name = QStringLiteral("41_%1.jpg").arg(n, 2, 10, QChar(u'0'));
        EXPECT_EQ(ReadFile(FilePath(41, name)), Served(41, name)) << name.toStdString();
    }
}

TEST_F(DownloadTest, OtherFileSystemsAndOtherWritersNeverCostAnImageOrReplaceAFile)
{
    const struct {
        const char* question;
        disk_calls::Behaviour behaviour;
        bool planted;  // a file appears under each image's name just before it is put there
    } cases[] = {
        {"a file appears at the last moment: the unnamed file never replaces it?", {.plantBeforePut = true}, true},
        {"no name given through a file's own descriptor: every image takes its name through /proc?",
         {.descriptorLinksRefused = true}, false},
        {"no unnamed files: every image still arrives whole through a named one?", {.noUnnamedFiles = true}, false},
        {"no unnamed files, no no-replace renames: every image still arrives whole?",
         {.noReplaceMissing = true, .noUnnamedFiles = true}, false},
        {"no unnamed files, no no-replace renames and a file appears at the last moment: it is never replaced?",
         {.noReplaceMissing = true, .plantBeforePut = true, .noUnnamedFiles = true}, true},
        {"each partial file given up by its holder between our open and our lock: taken anew?",
         {.discardBeforeFirstLock = true, .noUnnamedFiles = true}, false},
    };
    QJsonArray served;
    for (int album = 21; album < 21 + int(std::size(cases)); ++album)
        served.append(Album(album, Images(album, 4)));
    Serve(served);
    int album = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        disk_calls::Scope calls(c.behaviour);
        Start(album);
        ASSERT_TRUE(WaitForDone(album, 4));
        EXPECT_EQ(Counts(album).failed, 0);
        EXPECT_EQ(Cell(album), QStringLiteral("4"));
        // nothing but the images: no partial file, and no lock of the writers once they are done
        QStringList images;
        for (int n = 1; n <= 4; ++n)
            images << QStringLiteral("%1_%2.jpg").arg(album).arg(n, 2, 10, QChar(u'0'));
        EXPECT_EQ(QDir(FilePath(album, {})).entryList(QDir::Files | QDir::Hidden, QDir::Name), images);
        EXPECT_EQ(QDir(FilePath(album, {}) + QStringLiteral("/..")).entryList(QDir::Files | QDir::Hidden), QStringList());
        for (int n = 1; n <= 4; ++n) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(album).arg(n, 2, 10, QChar(u'0'));
            EXPECT_EQ(ReadFile(FilePath(album, name)), c.planted ? QByteArray("planted") : Served(album, name)) << name.toStdString();
        }
        ++album;
    }
}
#endif

TEST_F(DownloadTest, TheWindowStoresBesideTheProgramWhenNoFolderIsSet)
{
    Serve({Album(24, Images(24, 3))});
    // a copy of the program in a folder of its own, as a user unpacks it
    QTemporaryDir installed;
    const QString program = installed.filePath(testing_support::ProgramName(QStringLiteral("kadrovoz-window"), QStringLiteral(CLOSE_WINDOW_HELPER)));
    ASSERT_TRUE(QFile::copy(QStringLiteral(CLOSE_WINDOW_HELPER), program));
    QProcess window;
    window.setProcessEnvironment(ProgramEnvironment(QStringLiteral(CLOSE_WINDOW_HELPER)));
    window.start(program, {service->Base(), kUser, "24", QString(), SlotsName(), "done"});
    ASSERT_TRUE(WaitForEnd(window, 60s));
    EXPECT_EQ(window.readAllStandardOutput().trimmed(), "done 3");
    for (int n = 1; n <= 3; ++n) {
        const QString name = QStringLiteral("24_%1.jpg").arg(n, 2, 10, QChar(u'0'));
        EXPECT_EQ(ReadFile(installed.filePath(QStringLiteral("%1/24/%2").arg(kUser, name))), Served(24, name)) << name.toStdString();
    }
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(DownloadTest, TheToolTipNamesUpToFiveFailedImagesWithTheirReasonsThenHowManyMore)
{
    const QJsonArray images{QJsonObject{{"name", "18_01"}},
                            QJsonObject{{"name", "18_02"}, {"fault", "404"}},
                            QJsonObject{{"name", "18_03"}, {"fault", "404"}},
                            QJsonObject{{"name", "18_04"}, {"fault", "500"}},
                            QJsonObject{{"name", "18_05"}, {"fault", "500"}},
                            QJsonObject{{"name", "18_06"}, {"fault", "redirect"}},
                            QJsonObject{{"name", "18_07"}, {"fault", "stall_headers"}},
                            QJsonObject{{"name", "bad\u0001name"}, {"src", "{base}/img/dl/18/bad\u0001name"}}};
    Serve({Album(18, images)});
    Start(18);
    ASSERT_TRUE(WaitForDone(18, 8));
    const QMap<QString, QString> expected{
        {"18_02.jpg", "HTTP/1.1 404 Not Found"},
        {"18_03.jpg", "HTTP/1.1 404 Not Found"},
        {"18_04.jpg", "HTTP/1.1 500 Internal Server Error"},
        {"18_05.jpg", "HTTP/1.1 500 Internal Server Error"},
        {"18_06.jpg", "HTTP/1.1 302 Found"},
        {"18_07.jpg", "Сервер молчит дольше 6 с"},
        {"bad\u0001name.jpg", "Недопустимое имя файла"},
    };
    QMap<QString, QString> reasons;
    for (const auto& [name, outcome] : Counts(18).failures)
        reasons.insert(name, words::Reason(outcome));
    EXPECT_EQ(reasons, expected);

    // the counts, then five of the seven in the order they were reported, then the rest counted
    const QStringList lines = ToolTip(18).toString().split(u'\n');
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines.mid(0, 4), QStringList({"Готово: 8 из 8", "На диске: 1", "Не удалось: 7", "Ещё идёт: 0"}));
    QStringList named;
    for (qsizetype i = 0; i < 5; ++i)
        named << QStringLiteral("%1: %2").arg(Counts(18).failures[i].first, words::Reason(Counts(18).failures[i].second));
    EXPECT_EQ(lines.mid(4, 5), named);
    EXPECT_EQ(lines[9], QStringLiteral("и ещё 2"));
}

// What escapes a task's body is that task's report, never silence; a report that fails as well
// ends only its own thread.
TEST(TThread, WhatEscapesATaskIsReportedAsItsFailure)
{
    class Throwing : public platform::TThread {
    public:
        Throwing(bool aReportFails, std::promise<std::string>& aReported) : reportFails(aReportFails), reported(aReported) {}

    protected:
        void Execute() override { throw std::runtime_error("no room for the task"); }
        void Failed(const std::exception_ptr& aError) override
        {
            try {
                std::rethrow_exception(aError);
            } catch (const std::exception& error) {
                reported.set_value(error.what());
            }
            if (reportFails)
                throw std::runtime_error("no room for the report either");
        }

    private:
        const bool reportFails;
        std::promise<std::string>& reported;
    };
    const struct {
        const char* question;
        bool reportFails;
    } cases[] = {
        {"the body throws: its failure is its report?", false},
        {"the report throws as well: the thread still ends, and the set with it?", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        platform::TaskThreads threads;
        std::promise<std::string> reported;
        std::future<std::string> report = reported.get_future();
        platform::TThread::Start(std::make_unique<Throwing>(c.reportFails, reported), threads);
        ASSERT_EQ(report.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(report.get(), "no room for the task");
        threads.Join();
        EXPECT_EQ(threads.Alive(), 0);
    }
}

// The failure reasons alone, event by event: the latest report of an image holds, in report order.
TEST(DownloadProgress, FailedImagesKeepTheReasonOfTheirLatestReportInReportOrder)
{
    TDownloadProgress progress;
    auto album = std::make_shared<TYandexAlbum>();
    album->count = 8;
    const QString reset = QStringLiteral("Socket Error # 104\nConnection reset by peer.");
    progress.RoundRequested(album);
    progress.RoundStarted(album, 8);
    progress.ReportDownloaded(album, QStringLiteral("1.jpg"), Fetched());
    progress.ReportDownloaded(album, QStringLiteral("2.jpg"), FailedWith(QStringLiteral("HTTP/1.1 404 Not Found")));
    progress.ReportDownloaded(album, QStringLiteral("3.jpg"), FailedWith(reset));
    for (int n = 4; n <= 8; ++n)
        progress.ReportDownloaded(album, QStringLiteral("%1.jpg").arg(n), FailedWith(QStringLiteral("HTTP/1.1 500 Internal Server Error")));
    EXPECT_EQ(words::AlbumSummary(progress.CountsOf(album.get())), QStringLiteral("Готово: 8 из 8\nНа диске: 1\nНе удалось: 7\nЕщё идёт: 0\n"
                                                            "2.jpg: HTTP/1.1 404 Not Found\n"
                                                            "3.jpg: Socket Error # 104 Connection reset by peer.\n"
                                                            "4.jpg: HTTP/1.1 500 Internal Server Error\n"
                                                            "5.jpg: HTTP/1.1 500 Internal Server Error\n"
                                                            "6.jpg: HTTP/1.1 500 Internal Server Error\n"
                                                            "и ещё 2"));

    // a second round: 2 now stored, 3 failing anew for another reason, so it moves to the end
    progress.RoundRequested(album);
    progress.RoundStarted(album, 2);
    progress.ReportDownloaded(album, QStringLiteral("2.jpg"), Fetched());
    progress.ReportDownloaded(album, QStringLiteral("3.jpg"), FailedWith(QStringLiteral("Read timed out.")));
    const TDownloadProgress::Counts counts = progress.CountsOf(album.get());
    EXPECT_EQ(counts.failed, 6);
    QStringList order;
    for (const auto& [name, outcome] : counts.failures)
        order << name + u'=' + words::Reason(outcome);
    EXPECT_EQ(order, QStringList({"4.jpg=HTTP/1.1 500 Internal Server Error", "5.jpg=HTTP/1.1 500 Internal Server Error",
                                  "6.jpg=HTTP/1.1 500 Internal Server Error", "7.jpg=HTTP/1.1 500 Internal Server Error",
                                  "8.jpg=HTTP/1.1 500 Internal Server Error", "3.jpg=Read timed out."}));
    EXPECT_TRUE(words::AlbumSummary(progress.CountsOf(album.get())).endsWith(QStringLiteral("\n8.jpg: HTTP/1.1 500 Internal Server Error\nи ещё 1")));

    // exactly five failed: all named, nothing more
    progress.ReportDownloaded(album, QStringLiteral("3.jpg"), Fetched());
    EXPECT_TRUE(words::AlbumSummary(progress.CountsOf(album.get())).endsWith(QStringLiteral("\n8.jpg: HTTP/1.1 500 Internal Server Error"))) << words::AlbumSummary(progress.CountsOf(album.get())).toStdString();
}

// What was thrown keeps its cause in the outcome, and the outcome reads as the user has always
// read it, tries and all.
TEST(Words, EveryOutcomeKeepsItsCauseAndReadsAsItAlwaysHas)
{
    using Kind = TOutcome::Kind;
    using Cause = TOutcome::Cause;
    using Network = net::NetworkError::Kind;
    const os::SystemError noRoom("Could not write", "/a/b.jpg", ENOSPC);
    const struct {
        const char* question;
        TOutcome outcome;
        Kind kind;
        Cause cause;
        int httpStatus;
        Network network;
        int systemError;
        QString words;
    } cases[] = {
        {"a busy server's answer, after four tries?",
         TOutcome::OfError(std::make_exception_ptr(net::HttpStatusError(503, "HTTP/1.1 503 Service Unavailable")), 4),
         Kind::FailedForAMoment, Cause::HttpStatus, 503, Network::Other, 0, QStringLiteral("HTTP/1.1 503 Service Unavailable (попыток: 4)")},
        {"a missing image, after one try?",
         TOutcome::OfError(std::make_exception_ptr(net::HttpStatusError(404, "HTTP/1.1 404 Not Found")), 1),
         Kind::Failed, Cause::HttpStatus, 404, Network::Other, 0, QStringLiteral("HTTP/1.1 404 Not Found")},
        {"a refused connection, in the system's two lines?",
         TOutcome::OfError(std::make_exception_ptr(net::NetworkError(Network::Refused, 111, "Socket Error # 111\nConnection refused.")), 1),
         Kind::FailedForAMoment, Cause::Network, 0, Network::Refused, 111, QStringLiteral("Socket Error # 111\nConnection refused.")},
        {"a host that is not there?",
         TOutcome::OfError(std::make_exception_ptr(net::NetworkError(Network::HostNotFound, -2, "Socket Error # -2\nName or service not known.")), 2),
         Kind::Failed, Cause::Network, 0, Network::HostNotFound, -2, QStringLiteral("Socket Error # -2\nName or service not known. (попыток: 2)")},
        {"a full disk?", TOutcome::OfError(std::make_exception_ptr(noRoom), 1), Kind::Failed, Cause::System, 0, Network::Other, ENOSPC,
         QString::fromStdString(noRoom.what())},
        {"anything else thrown?", TOutcome::OfError(std::make_exception_ptr(std::runtime_error("no threads left")), 1), Kind::Failed,
         Cause::Other, 0, Network::Other, 0, QStringLiteral("no threads left")},
        {"something thrown that is no exception?", TOutcome::OfError(std::make_exception_ptr(7), 1), Kind::Failed, Cause::Unknown, 0,
         Network::Other, 0, QStringLiteral("Неизвестная ошибка")},
        {"a call-off on the way?", TOutcome::OfError(std::make_exception_ptr(net::HttpCancelled("cancelled")), 3), Kind::CalledOff,
         Cause::None, 0, Network::Other, 0, QStringLiteral("Загрузка прервана")},
        {"a call-off before the start?", TOutcome::Of(Kind::NotStarted), Kind::NotStarted, Cause::None, 0, Network::Other, 0,
         QStringLiteral("Не начата: загрузка прервана")},
        {"a name that could leave the album's folder?", TOutcome::Of(Kind::Failed, 0, Cause::BadFileName), Kind::Failed,
         Cause::BadFileName, 0, Network::Other, 0, QStringLiteral("Недопустимое имя файла")},
        {"a path the system would not keep?", TOutcome::Of(Kind::Failed, 0, Cause::PathNotUsable), Kind::Failed,
         Cause::PathNotUsable, 0, Network::Other, 0, QStringLiteral("Имя файла или путь к нему недопустимы в этой системе")},
        {"a folder under the image's name?", TOutcome::Of(Kind::Failed, 0, Cause::NotAFile), Kind::Failed, Cause::NotAFile, 0,
         Network::Other, 0, QStringLiteral("Под именем изображения стоит не файл")},
        {"an image on disk?", TOutcome::Of(Kind::Fetched, 1), Kind::Fetched, Cause::None, 0, Network::Other, 0, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(c.outcome.kind, c.kind);
        EXPECT_EQ(c.outcome.cause, c.cause);
        EXPECT_EQ(c.outcome.httpStatus, c.httpStatus);
        EXPECT_EQ(c.outcome.network, c.network);
        EXPECT_EQ(c.outcome.systemError, c.systemError);
        EXPECT_EQ(words::Reason(c.outcome).toStdString(), c.words.toStdString());
    }
    // the system's two lines read as one where a line is all there is
    EXPECT_EQ(words::OneLine(QStringLiteral("Socket Error # 111\r\nConnection refused.")).toStdString(), "Socket Error # 111 Connection refused.");
}

TEST(Words, SizesReadInTheLargestUnitTheyFill)
{
    const struct {
        double bytes;
        const char* words;
    } cases[] = {
        {0, "0 Б"},
        {1023, "1023 Б"},
        {1024, "1,0 КБ"},
        {1536, "1,5 КБ"},
        {2.3 * 1024 * 1024, "2,3 МБ"},
        {1.2 * 1024 * 1024 * 1024, "1,2 ГБ"},
        {2048.0 * 1024 * 1024 * 1024 * 1024, "2048,0 ТБ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(words::Bytes(c.bytes).toStdString(), c.words) << c.bytes;
    EXPECT_EQ(words::DownloadedCell(15), QStringLiteral("15"));
    // an album never started has nothing to tell, its folder included
    EXPECT_EQ(words::AlbumToolTip({}, QStringLiteral("/f/u/1")), QString());
}
