// kadrovoz-backup run as a user runs it: the real program in a process of its own, against the
// sample service, writing into a temporary folder, with download slots of the test's own.
#include "backup/ExitStatus.h"
#include "download/DownloadSlots.h"
#include "platform/Files.h"
#include "net/HttpClient.h"
#include "platform/NamedSemaphore.h"
#include "tests/support/SampleService.h"
#include "tests/support/Sockets.h"
#include "tests/support/TerminalRun.h"
#include "tests/support/TimeScale.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using testing_support::SampleService;
using testing_support::TerminalRun;
using testing_support::WaitFor;
using testing_support::WaitForEnd;
using namespace std::chrono_literals;

namespace {

QJsonArray Images(int aAlbum, int aCount, QJsonObject aExtra = {})
{
    QJsonArray images;
    for (int n = 1; n <= aCount; ++n) {
        QJsonObject image = aExtra;
        image["name"] = QStringLiteral("%1_%2").arg(aAlbum).arg(n, 2, 10, QChar(u'0'));
        images.append(image);
    }
    return images;
}

QJsonObject Album(int aId, const QString& aTitle, const QJsonArray& aImages, QJsonObject aExtra = {})
{
    aExtra["id"] = aId;
    aExtra["title"] = aTitle;
    aExtra["images"] = aImages;
    return aExtra;
}

QByteArray ReadFile(const QString& aPath)
{
    QFile file(aPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Outcome {
    int status = -1;  // the exit status; -1 when it did not end by itself in time
    QString out;
    QString err;
};

// The sample service, a download folder and slots of the test's own; kadrovoz-backup pointed at
// all three.
class BackupTest : public ::testing::Test {
protected:
    void Serve(const QJsonObject& aUsers) { service = std::make_unique<SampleService>(aUsers); }
    void TearDown() override { platform::NamedSemaphore::Remove(SlotsName()); }

    static QString SlotsName() { return QStringLiteral("{kadrovoz-backup-test-%1}").arg(QCoreApplication::applicationPid()); }
    static int SlotsAvailable() { return TDownloadSlots(SlotsName()).Available(); }

    QStringList Arguments(const QStringList& aMore) const
    {
        return QStringList{"--service", service->Base(), "--slots", SlotsName(), "--folder", folder.path()} + aMore;
    }

    // The summary sorts as the window does, by the user's locale: a Russian user's here. On
    // Windows with no console, as a job started without one, whose output is UTF-8; on a console
    // it would be in the console's code page (see OutputIntoAFileOrAPipeIsWhatCmdsToolsRead).
    static void Prepare(QProcess& aProcess)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("ru_RU.UTF-8"));
        aProcess.setProcessEnvironment(environment);
#ifdef _WIN32
        aProcess.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* aArguments) {
            aArguments->flags = (aArguments->flags & ~DWORD(CREATE_NO_WINDOW | CREATE_NEW_CONSOLE)) | DETACHED_PROCESS;
        });
#endif
    }

    void Launch(QProcess& aProcess, const QStringList& aArguments) const
    {
        Prepare(aProcess);
        aProcess.start(QStringLiteral(BACKUP_TOOL), aArguments);
        ASSERT_TRUE(aProcess.waitForStarted(10000));
    }

    static Outcome Collect(QProcess& aProcess, std::chrono::milliseconds aLimit = 60s)
    {
        Outcome outcome;
        if (!WaitForEnd(aProcess, aLimit)) {
            aProcess.kill();
            WaitForEnd(aProcess);
        } else if (aProcess.exitStatus() == QProcess::NormalExit) {
            outcome.status = aProcess.exitCode();
        }
        outcome.out = QString::fromUtf8(aProcess.readAllStandardOutput());
        outcome.err = QString::fromUtf8(aProcess.readAllStandardError());
#ifdef _WIN32
        // a Windows program's text streams end their lines with "\r\n"
        outcome.out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        outcome.err.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
        return outcome;
    }

    Outcome Backup(const QStringList& aArguments) const
    {
        QProcess process;
        Launch(process, aArguments);
        return Collect(process);
    }

    QString AlbumFolder(const QString& aUser, int aId) const { return folder.filePath(QStringLiteral("%1/%2").arg(aUser).arg(aId)); }
    QByteArray Served(const QString& aUser, int aId, const QString& aName) const
    {
        std::string body;
        net::HttpClient().Get(QStringLiteral("%1/img/%2/%3/%4?plain=1").arg(service->Base(), aUser).arg(aId).arg(aName),
                                   [&](const char* aData, size_t aSize) { body.append(aData, aSize); });
        return QByteArray::fromStdString(body);
    }
    // Every image under its name holds the served bytes, and no partial file is left.
    void ExpectWholeFiles(const QString& aUser, int aId, int aImages) const
    {
        const QDir album(AlbumFolder(aUser, aId));
        EXPECT_EQ(album.entryList({"*.part"}, QDir::Files), QStringList()) << aId;
        const QStringList images = album.entryList({"*.jpg"}, QDir::Files);
        EXPECT_EQ(images.size(), aImages) << aId;
        for (const QString& name : images)
            EXPECT_EQ(ReadFile(album.filePath(name)), Served(aUser, aId, name)) << name.toStdString();
    }

    QTemporaryDir folder;
    std::unique_ptr<SampleService> service;
};

// Everything but the last line, which holds the run's bytes and time.
QString AllButTotal(const QString& aSummary)
{
    QStringList lines = aSummary.split(u'\n');
    while (!lines.isEmpty() && !lines.last().startsWith(QStringLiteral("Итого:")))
        lines.removeLast();
    if (!lines.isEmpty())
        lines.removeLast();
    return lines.join(u'\n');
}

QString Total(const QString& aSummary)
{
    const QStringList lines = aSummary.split(u'\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

// kadrovoz-backup on a terminal, as in a terminal window.
TerminalRun OnTerminal(const QStringList& aArguments)
{
    return TerminalRun(QStringLiteral(BACKUP_TOOL), aArguments);
}

// The progress line has counted every image the chosen albums' photo lists name: every list has
// been read.
std::function<bool(const QString&)> ListsRead(int aImages)
{
    return [aImages](const QString& aOutput) {
        return aOutput.contains(QRegularExpression(QStringLiteral("изображения: [0-9]+ из %1,").arg(aImages)));
    };
}

const QString kUsageLines = QStringLiteral(
    "Использование: kadrovoz-backup [--folder DIR] [--album NUMBER]... [--list]\n"
    "                               [--quiet] [--retries N] USER\n");
const QString kUsage = kUsageLines + QStringLiteral("Подробнее: kadrovoz-backup --help\n");

} // namespace

TEST(BackupExitStatus, SaysHowTheRunEndedAndASignalOnlyWhereItCalledSomethingOff)
{
    const struct {
        const char* question;
        TBackupEnd end;
        int signal;
        int status;
    } cases[] = {
        {"done: 0?", TBackupEnd::Done, 0, 0},
        {"something failed: 1?", TBackupEnd::SomethingFailed, 0, 1},
        {"a usage error: 2?", TBackupEnd::UsageError, 0, 2},
        {"the album list unread: 2?", TBackupEnd::ListUnread, 0, 2},
        {"the slots not set up: 2?", TBackupEnd::NotSetUp, 0, 2},
        {"Ctrl-C during the downloads: 130?", TBackupEnd::Done, SIGINT, 130},
        {"SIGTERM after a failure: 143, not 1?", TBackupEnd::SomethingFailed, SIGTERM, 143},
        {"Ctrl-C during the album list's load: 130, not 2?", TBackupEnd::ListUnread, SIGINT, 130},
        {"an album number the owner lacks, with a Ctrl-C come meanwhile: still 2?", TBackupEnd::UsageError, SIGINT, 2},
        {"nothing set up, with a SIGTERM come meanwhile: still 2?", TBackupEnd::NotSetUp, SIGTERM, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(BackupExitStatus(c.end, c.signal), c.status);
    }
}

TEST_F(BackupTest, UsageErrorsPrintWhyAndAShortUsageAndExitTwo)
{
    Serve(QJsonObject{{"bk", QJsonArray{Album(1, "Один", Images(1, 1))}}});
    const struct {
        QStringList arguments;
        QString why;
    } cases[] = {
        {{}, "не указан пользователь"},
        {{"--frobnicate", "bk"}, "неизвестный параметр «--frobnicate»"},
        {{"-qz", "bk"}, "неизвестный параметр «-z»"},
        {{"--s=x", "bk"}, "неоднозначный параметр «--s»"},
        {{"bk", "--album"}, "параметру «--album» нужно значение"},
        {{"--album", "12x", "bk"}, "«12x» — не номер альбома"},
        {{"--retries", "-1", "bk"}, "«-1» — не число повторов от 0 до 100"},
        {{"--retries=many", "bk"}, "«many» — не число повторов от 0 до 100"},
        {{"--retries", "101", "bk"}, "«101» — не число повторов от 0 до 100"},
        {{"bk", "other"}, "лишний аргумент «other»: пользователь указывается один"},
        {{"--album", "7", "bk"}, "у пользователя «bk» нет альбома 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const Outcome outcome = Backup(Arguments(c.arguments));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, QString());
        if (c.arguments.contains(QStringLiteral("7")))
            EXPECT_EQ(outcome.err, "kadrovoz-backup: " + c.why + "\n");
        else
            EXPECT_EQ(outcome.err, "kadrovoz-backup: " + c.why + "\n" + kUsage);
    }
    EXPECT_EQ(service->ReadStats().feeds, QStringList());

    const Outcome help = Backup({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith(kUsageLines)) << help.out.toStdString();
    for (const char* option : {"--folder DIR", "--album NUMBER", "--list", "--quiet", "--retries N", "--service URL", "--slots NAME", "--version"})
        EXPECT_TRUE(help.out.contains(QString::fromUtf8(option))) << option;
    // an 80-column console shows every line whole: its last column would wrap by itself
    for (const QString& line : help.out.split(u'\n'))
        EXPECT_LT(line.size(), 80) << line.toStdString();
    for (const QString& line : kUsage.split(u'\n'))
        EXPECT_LT(line.size(), 80) << line.toStdString();
    const QString unwrapped = QString(help.out).replace(u'\n', u' ');
#ifdef _WIN32
    // what ends a run there as SIGTERM does elsewhere, in the words of its users
    EXPECT_TRUE(unwrapped.contains(QStringLiteral("143 — прервано Ctrl-Break, закрытием консоли, выходом из системы или её выключением.")))
        << help.out.toStdString();
    EXPECT_FALSE(unwrapped.contains(QStringLiteral("SIGTERM")));
#else
    EXPECT_TRUE(unwrapped.contains(QStringLiteral("143 — прервано сигналом SIGTERM."))) << help.out.toStdString();
#endif
    const Outcome version = Backup({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.contains(QRegularExpression(QStringLiteral("^kadrovoz-backup [0-9]+\\.[0-9]+\\.[0-9]+\\n$")))) << version.out.toStdString();

    // "--" ends the options: what follows is the user name, and an owner the service lacks
    const Outcome dashes = Backup(Arguments({"--", "--list"}));
    EXPECT_EQ(dashes.status, 2);
    EXPECT_EQ(dashes.err, QStringLiteral("HTTP/1.1 404 Not Found.\n"));
    // options may stand after the user name, and "=" joins a value to its option
    const Outcome after = Backup({"bk", "--list", "--service=" + service->Base(), "--folder=" + folder.path()});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, QStringLiteral("1\tОдин\t1\t0\n"));
    // the most retries that may be asked for
    const Outcome most = Backup(Arguments({"--retries", "100", "bk"}));
    EXPECT_EQ(most.status, 0) << most.err.toStdString();
    EXPECT_EQ(AllButTotal(most.out), QStringLiteral("Альбом 1 «Один»: на диске 1 из 1"));
}

// A name that cannot be the owner's folder is refused as the window refuses it, before any request.
TEST_F(BackupTest, NamesThatCannotBeTheOwnersFolderAreRefusedBeforeAnyRequest)
{
    Serve(QJsonObject{{"bk", QJsonArray{Album(1, "Один", Images(1, 1))}}});
    QStringList names{QStringLiteral("a\\b"), QStringLiteral("..")};
#ifdef _WIN32
    // names that Windows reads as a device or a stream, or keeps without their trailing dot
    names << QStringLiteral("CON") << QStringLiteral("nul.txt") << QStringLiteral("LPT9") << QStringLiteral("tochka.") << QStringLiteral("a:b");
#endif
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        for (const QStringList& action : {QStringList{name}, QStringList{"--list", name}}) {
            const Outcome outcome = Backup(Arguments(action));
            EXPECT_EQ(outcome.status, 2);
            EXPECT_EQ(outcome.out, QString());
            EXPECT_EQ(outcome.err, QStringLiteral("'%1' is not a valid user name.\n").arg(name));
        }
    }
    EXPECT_EQ(service->ReadStats().albumFeeds, QStringList());
    EXPECT_EQ(SlotsAvailable(), 10);
}

TEST_F(BackupTest, ListShowsTheAlbumsAsTheWindowSortsThemWithWhatIsOnDiskAndDownloadsNothing)
{
    service = std::make_unique<SampleService>();
    const QString user = QStringLiteral("primer-login");
    QDir().mkpath(AlbumFolder(user, 1010));
    for (const char* name : {"1010_01_XL.jpg", "1010_02_XL.jpg", "1010_03_XL.jpg.part", "notes.txt"}) {
        QFile file(QDir(AlbumFolder(user, 1010)).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // a folder or a link under an image's name is no image
    QDir().mkpath(QDir(AlbumFolder(user, 1010)).filePath(QStringLiteral("1010_04_XL.jpg")));
    QDir().mkpath(AlbumFolder(user, 1002));
#ifndef _WIN32  // Windows makes QFile::link a shortcut, which is a plain file
    ASSERT_TRUE(QFile::link(QDir(AlbumFolder(user, 1010)).filePath(QStringLiteral("1010_01_XL.jpg")),
                            QDir(AlbumFolder(user, 1002)).filePath(QStringLiteral("1002_01_XL.jpg"))));
#endif

    const Outcome list = Backup(Arguments({"--list", user}));
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, QString());
    EXPECT_EQ(list.out, QStringLiteral("1005\tАрхив\t1\t0\n"
                                       "1050\tАрхив \\ Старые фото\t12\t0\n"
                                       "1003\tДача\t7\t0\n"
                                       "1030\tДача \\ Урожай\t2\t0\n"
                                       "1006\tЁлка\t3\t0\n"
                                       "1004\tЗима &amp; снег\t4\t0\n"
                                       "1001\tОтпуск 2024\t3\t0\n"
                                       "1010\tОтпуск 2024 \\ Пляж\t4\t2\n"
                                       "1011\tОтпуск 2024 \\ Пляж \\ Закат над морем\t2\t0\n"
                                       "1002\tСемья\t5\t0\n"
                                       "1020\tСемья \\ Дети\t6\t0\n"
                                       "1021\tСемья \\ Дети \\ Первый класс\t3\t0\n"));
    // with --album, those albums alone, still in the list's order
    const Outcome some = Backup(Arguments({"--list", "--album", "1021", "--album", "1010", "-a", "1021", user}));
    EXPECT_EQ(some.status, 0);
    EXPECT_EQ(some.out, QStringLiteral("1010\tОтпуск 2024 \\ Пляж\t4\t2\n1021\tСемья \\ Дети \\ Первый класс\t3\t0\n"));
    const auto stats = service->ReadStats();
    EXPECT_EQ(stats.feeds, QStringList());
    EXPECT_EQ(stats.started, QStringList());
}

TEST_F(BackupTest, ListReadsEveryPageOfTheAlbumListOverOneKeptConnection)
{
    QJsonArray many;
    for (int id = 1; id <= 25; ++id)
        many.append(Album(id, QStringLiteral("Альбом %1").arg(id, 2, 10, QChar(u'0')), Images(id, 1)));
    service = std::make_unique<SampleService>(QJsonObject{{"bk", QJsonObject{{"albums", many}, {"page_size", 5}}}}, true);
    for (const QStringList& arguments : {QStringList{"--list", "bk"}, QStringList{"--list", "--album", "25", "bk"}}) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        service->ResetStats();
        const Outcome list = Backup(Arguments(arguments));
        EXPECT_EQ(list.status, 0) << list.err.toStdString();
        EXPECT_EQ(list.out.count(u'\n'), arguments.contains("--album") ? 1 : 25);
        const auto stats = service->ReadStats();
        EXPECT_EQ(stats.albumFeeds.size(), 5);
        // the request for the figures came over a connection of its own
        EXPECT_EQ(stats.connections - 1, 1);
    }
}

TEST_F(BackupTest, TheExitStatusSaysWhetherEveryListedImageIsOnDisk)
{
    const QJsonObject users{
        {"whole", QJsonArray{Album(1, "Полный", Images(1, 3)), Album(2, "Короткий", Images(2, 2), {{"count", 5}})}},
        {"image", QJsonArray{Album(3, "С ошибкой", QJsonArray{QJsonObject{{"name", "3_01"}}, QJsonObject{{"name", "3_02"}, {"fault", "404"}},
                                                             QJsonObject{{"name", "3_03"}}})}},
        {"feed", QJsonArray{Album(4, "Без списка", Images(4, 2), {{"feed_fault", 500}}), Album(5, "Целый", Images(5, 1))}},
        {"page", QJsonArray{Album(6, "Неполный", Images(6, 5), {{"page_size", 2}, {"page_faults", QJsonObject{{"2", 500}}}})}},
        {"both", QJsonArray{Album(7, "Неполный с ошибкой",
                                  QJsonArray{QJsonObject{{"name", "7_01"}, {"fault", "404"}}, QJsonObject{{"name", "7_02"}},
                                             QJsonObject{{"name", "7_03"}}, QJsonObject{{"name", "7_04"}}, QJsonObject{{"name", "7_05"}}},
                                  {{"page_size", 2}, {"page_faults", QJsonObject{{"2", 500}}}})}},
    };
    Serve(users);
    const struct {
        const char* question;
        QString user;
        int status;
        QString summary;  // all but the total line
        QString total;    // the total line up to the bytes and time
        QString err = {};
    } cases[] = {
        {"every image on disk, one feed listing fewer than its count: 0?", "whole", 0,
         "Альбом 2 «Короткий»: на диске 2 из 5, в списке фотографий альбома только 2\n"
         "Альбом 1 «Полный»: на диске 3 из 3",
         "Итого: альбомов 2, изображений на диске 5 из 8, не удалось 0; получено "},
        {"one image failing: 1, with its reason?", "image", 1,
         "Альбом 3 «С ошибкой»: на диске 2 из 3, не удалось 1\n"
         "Не загружены:\n"
         "  3/3_02.jpg: HTTP/1.1 404 Not Found",
         "Итого: альбомов 1, изображений на диске 2 из 3, не удалось 1; получено "},
        {"a photo feed failing: 1, with its reason?", "feed", 1,
         "Альбом 4 «Без списка»: список фотографий не получен: HTTP/1.1 500 Internal Server Error\n"
         "Альбом 5 «Целый»: на диске 1 из 1",
         "Итого: альбомов 2, изображений на диске 1 из 3, не удалось 0, не вошли в списки фотографий 2, списков фотографий не получено 1; получено "},
        {"a later page of a photo feed failing: 1, with its reason?", "page", 1,
         "Альбом 6 «Неполный»: на диске 2 из 5, список фотографий получен не полностью: HTTP/1.1 500 Internal Server Error, "
         "не вошли в список 3",
         "Итого: альбомов 1, изображений на диске 2 из 5, не удалось 0, не вошли в списки фотографий 3, "
         "списков фотографий получено не полностью 1; получено "},
        {"a later page failing after an image of the first one failed: that image listed, not unlisted?", "both", 1,
         "Альбом 7 «Неполный с ошибкой»: на диске 1 из 5, не удалось 1, список фотографий получен не полностью: "
         "HTTP/1.1 500 Internal Server Error, не вошли в список 3\n"
         "Не загружены:\n"
         "  7/7_01.jpg: HTTP/1.1 404 Not Found",
         "Итого: альбомов 1, изображений на диске 1 из 5, не удалось 1, не вошли в списки фотографий 3, "
         "списков фотографий получено не полностью 1; получено "},
        {"the album list failing: 2, with the error box's text?", "nobody", 2, "", "", "HTTP/1.1 404 Not Found.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        // one try of each request: what retries do is tried below
        const Outcome outcome = Backup(Arguments({"--retries", "0", c.user}));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(AllButTotal(outcome.out), c.summary);
        if (c.total.isEmpty())
            EXPECT_EQ(outcome.out, QString());
        else
            EXPECT_TRUE(Total(outcome.out).startsWith(c.total)) << Total(outcome.out).toStdString();
    }
    ExpectWholeFiles("whole", 1, 3);
    ExpectWholeFiles("whole", 2, 2);
    ExpectWholeFiles("image", 3, 2);
    ExpectWholeFiles("page", 6, 2);
    ExpectWholeFiles("both", 7, 1);
    EXPECT_FALSE(QDir(AlbumFolder("feed", 4)).exists());
    EXPECT_EQ(SlotsAvailable(), 10);
}

#ifdef _WIN32
// The text of bytes in a Windows code page.
QString FromCodePage(const QByteArray& aBytes, UINT aCodePage)
{
    const int size = MultiByteToWideChar(aCodePage, MB_ERR_INVALID_CHARS, aBytes.constData(), int(aBytes.size()), nullptr, 0);
    std::wstring wide(size_t(std::max(size, 0)), L'\0');
    MultiByteToWideChar(aCodePage, MB_ERR_INVALID_CHARS, aBytes.constData(), int(aBytes.size()), wide.data(), size);
    return size > 0 || aBytes.isEmpty() ? QString::fromStdWString(wide) : QStringLiteral("<not in code page %1>").arg(aCodePage);
}

// Into a file or a pipe, the output is what cmd's own tools read: in the code page of the console
// the program runs on, with CR LF line ends, and UTF-8 when it runs on none.
TEST_F(BackupTest, OutputIntoAFileOrAPipeIsWhatCmdsToolsRead)
{
    Serve(QJsonObject{{"bk", QJsonArray{Album(2024, "Отпуск 2024", Images(2024, 1)), Album(7, "Дача", Images(7, 1))}}});
    const QString listed = QStringLiteral("7\tДача\t1\t0\r\n2024\tОтпуск 2024\t1\t0\r\n");
    // no console: UTF-8
    QProcess detached;
    Launch(detached, Arguments({"--list", "bk"}));
    ASSERT_TRUE(WaitForEnd(detached));
    EXPECT_EQ(detached.readAllStandardOutput(), listed.toUtf8());

    // a Russian console's code page, through cmd as a user types it: "> file", then type, and
    // a pipe into find, both shown on the console
    const QString list = QDir::toNativeSeparators(folder.filePath("list.txt"));
    QString backup = QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(QStringLiteral(BACKUP_TOOL)));
    for (const QString& argument : Arguments({"--list", "bk"}))
        backup += QStringLiteral(" \"%1\"").arg(argument);
    const QString script = QDir::toNativeSeparators(folder.filePath("typed.cmd"));
    QFile batch(script);
    ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
    batch.write(QStringLiteral("@%1 > \"%2\"\r\n"
                               "@echo type: 1>&2\r\n"
                               "@type \"%2\" 1>&2\r\n"
                               "@echo find: 1>&2\r\n"
                               "@%1 | find \"2024\" 1>&2\r\n"
                               "@echo end 1>&2\r\n"
                               "@pause > nul\r\n").arg(backup, list).toLatin1());
    batch.close();
    qputenv("KADROVOZ_CONSOLE_CODE_PAGE", "866");
    TerminalRun typed(QStringLiteral("cmd.exe"), {"/c", script});
    qunsetenv("KADROVOZ_CONSOLE_CODE_PAGE");
    ASSERT_TRUE(typed.Started());
    QString screen;
    ASSERT_TRUE(typed.WaitForOutput([&](const QString& aScreen) {
        screen = aScreen;
        return aScreen.contains(QStringLiteral("\nend"));
    })) << screen.toStdString();
    EXPECT_EQ(FromCodePage(ReadFile(list), 866), listed);
    // the console shows each tab as blanks up to its next stop
    const QStringList shown = screen.split(u'\n');
    const auto between = [&](const QString& aFrom, const QString& aTo) {
        const qsizetype from = shown.indexOf(aFrom), to = shown.indexOf(aTo);
        QStringList lines = from >= 0 && to > from ? shown.mid(from + 1, to - from - 1) : QStringList{QStringLiteral("<missing>")};
        for (QString& line : lines)
            line = line.simplified();
        return lines;
    };
    EXPECT_EQ(between("type:", "find:"), (QStringList{"7 Дача 1 0", "2024 Отпуск 2024 1 0"})) << screen.toStdString();
    EXPECT_EQ(between("find:", "end"), QStringList{"2024 Отпуск 2024 1 0"}) << screen.toStdString();
}

// Wine 8's console shows "\x1b[K" as text: the line is drawn with the console's own functions.
TEST_F(BackupTest, TheProgressLineIsDrawnInPlaceOnAConsole)
{
    Serve(QJsonObject{{"bk", QJsonArray{Album(1, "Медленный", Images(1, 12, {{"fault", "slow"}, {"size", 3000}, {"slow_ms", 60}}))}}});
    TerminalRun run = OnTerminal(Arguments({"bk"}));
    ASSERT_TRUE(run.Started());
    // a later redraw, with more images done, stands alone on the same line as the first
    const QRegularExpression line(QStringLiteral("^Альбомы: 0 из 1, изображения: ([0-9]+) из 12, [0-9,]+ [КМ]?Б, [0-9,]+ [КМ]?Б/с, ошибок: 0$"));
    int first = -1;
    QString screen;
    const bool redrawn = run.WaitForOutput([&](const QString& aScreen) {
        screen = aScreen;
        const auto match = line.match(aScreen);
        if (!match.hasMatch())
            return false;
        if (first < 0)
            first = match.captured(1).toInt();
        return match.captured(1).toInt() > first;
    });
    EXPECT_TRUE(redrawn) << screen.toStdString();
    EXPECT_FALSE(screen.contains(QStringLiteral("[K"))) << screen.toStdString();
    const TerminalRun::End end = run.Finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(end.summary.startsWith(QStringLiteral("Альбом 1 «Медленный»: на диске 12 из 12\nИтого: "))) << end.summary.toStdString();
    ExpectWholeFiles("bk", 1, 12);
}
#endif

// A Windows console keeps what it shows, not the bytes written to it, and Wine 8's console shows "\x1b[K" as text.
#ifndef _WIN32
static TerminalRun::End RunOnTerminal(const QStringList& aArguments)
{
    TerminalRun run = OnTerminal(aArguments);
    return run.Started() ? run.Finish() : TerminalRun::End{};
}

TEST_F(BackupTest, TheProgressLineIsDrawnOnATerminalAndNowhereElse)
{
    Serve(QJsonObject{{"bk", QJsonArray{Album(1, "Медленный", Images(1, 12, {{"fault", "slow"}, {"size", 3000}, {"slow_ms", 60}}))}}});
    const TerminalRun::End terminal = RunOnTerminal(Arguments({"bk"}));
    EXPECT_EQ(terminal.status, 0);
    // redrawn in place: a carriage return, the line, the rest of the line erased
    const QRegularExpression drawn(QStringLiteral("\r(Альбомы: [01] из 1, изображения: [0-9]+ из (0|12), [0-9,]+ [КМ]?Б, [0-9,]+ [КМ]?Б/с, ошибок: 0)\x1b\\[K"));
    QStringList lines;
    for (auto match = drawn.globalMatch(terminal.shown); match.hasNext();)
        lines << match.next().captured(1);
    EXPECT_GE(lines.size(), 2) << terminal.shown.toStdString();
    // wiped before the summary, which then stands on clean lines
    EXPECT_TRUE(terminal.shown.contains(QStringLiteral("\x1b[K\r\x1b[KАльбом 1 «Медленный»: на диске 12 из 12"))) << terminal.shown.toStdString();
    ExpectWholeFiles("bk", 1, 12);

    // through a pipe, as from a timer: the summary alone
    QDir(AlbumFolder("bk", 1)).removeRecursively();
    const Outcome piped = Backup(Arguments({"bk"}));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, QString());
    EXPECT_TRUE(piped.out.startsWith(QStringLiteral("Альбом 1 «Медленный»: на диске 12 из 12\nИтого: "))) << piped.out.toStdString();
    EXPECT_FALSE(piped.out.contains(u'\r'));

    // --quiet on a terminal: the summary alone too
    QDir(AlbumFolder("bk", 1)).removeRecursively();
    const TerminalRun::End quiet = RunOnTerminal(Arguments({"--quiet", "bk"}));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_FALSE(quiet.shown.contains(QStringLiteral("Альбомы:")));
    EXPECT_FALSE(quiet.shown.contains(QStringLiteral("\x1b")));
    EXPECT_TRUE(quiet.shown.startsWith(QStringLiteral("Альбом 1 «Медленный»: на диске 12 из 12\r\n"))) << quiet.shown.toStdString();
    ExpectWholeFiles("bk", 1, 12);
}

#endif

TEST_F(BackupTest, ASignalMidAlbumStartsNothingMoreRemovesPartialFilesAndGivesEverySlotBack)
{
    // Each image takes four seconds to arrive, so ten are on their way when the signal comes. Four
    // albums run at once; the fifth waits for its turn.
    QJsonArray albums;
    for (int id = 1; id <= 4; ++id)
        albums.append(Album(id, QStringLiteral("Большой %1").arg(id), Images(id, 30, {{"fault", "slow"}, {"size", 20000}, {"slow_ms", 100}})));
    albums.append(Album(5, "Следующий", Images(5, 5)));
    Serve(QJsonObject{{"bk", albums}});
    const struct {
        int signal;
        int status;
        QString said;
    } cases[] = {
        {SIGINT, 130, "Ctrl-C"},
    // Wine 8 delivers no Ctrl-Break (GenerateConsoleCtrlEvent fails) and no console close event to a program's handler.
#ifndef _WIN32
        {SIGTERM, 143, "SIGTERM"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said.toStdString());
        // the service notices the transfers that the last case cut only at its next write to them
        ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 0; }));
        service->ResetStats();
        // on a terminal, whose progress line tells when every album's photo list has been read
        TerminalRun backup = OnTerminal(Arguments({"bk"}));
        ASSERT_TRUE(backup.Started());
        ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }));
        // some bytes of each are in their partial files by now
        const qint64 pid = backup.Pid();
        const auto partials = [&] {
            qsizetype found = 0;
            for (int id = 1; id <= 4; ++id) {
                found += QDir(AlbumFolder("bk", id)).entryList({"*.part"}, QDir::Files).size();
#ifndef _WIN32
                // those without a name, as the program's descriptors show them (whose links lead
                // to the open files themselves)
                const QString folder = QDir(AlbumFolder("bk", id)).absolutePath() + u'/';
                const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
                for (const QFileInfo& fd : descriptors.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
                    const QString target = fd.symLinkTarget();
                    if (target.startsWith(folder) && target.endsWith(QStringLiteral(" (deleted)")))
                        ++found;
                }
#endif
            }
            return found;
        };
        ASSERT_TRUE(WaitFor([&] { return partials() == 10; }));
        ASSERT_TRUE(backup.WaitForOutput(ListsRead(120)));
        ASSERT_TRUE(backup.Signal(c.signal));
        const TerminalRun::End outcome = backup.Finish(20s);
        EXPECT_EQ(outcome.status, c.status);
        const QString& summary = outcome.summary;
        EXPECT_EQ(AllButTotal(summary), QStringLiteral("Альбом 1 «Большой 1»: на диске 0 из 30, прервано 30\n"
                                                       "Альбом 2 «Большой 2»: на диске 0 из 30, прервано 30\n"
                                                       "Альбом 3 «Большой 3»: на диске 0 из 30, прервано 30\n"
                                                       "Альбом 4 «Большой 4»: на диске 0 из 30, прервано 30\n"
                                                       "Альбом 5 «Следующий»: не начат\n"
                                                       "Прервано (%1): новые загрузки не начинались, начатые остановлены.")
                                            .arg(c.said));
        EXPECT_TRUE(Total(summary).startsWith(QStringLiteral("Итого: альбомов 5, изображений на диске 0 из 125, не удалось 0; получено ")))
            << Total(summary).toStdString();
        const auto stats = service->ReadStats();
        EXPECT_EQ(stats.started.size(), 10);
        EXPECT_EQ(stats.feeds.size(), 4);
        EXPECT_EQ(partials(), 0);
        for (int id = 1; id <= 5; ++id)
            EXPECT_EQ(QDir(AlbumFolder("bk", id)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList()) << id;
        // nor beside the albums: the writers' lock goes with the last of them
        EXPECT_EQ(QDir(AlbumFolder("bk", 1) + QStringLiteral("/..")).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
        EXPECT_EQ(SlotsAvailable(), 10);
    }
}

// Every slot held by other programs, another program writing one of the images, a retry waiting
// for its turn: one Ctrl-C ends each of those waits within a second, with nothing left behind
// and no slot of the others touched.
TEST_F(BackupTest, ACallOffEndsEveryWaitWithinASecond)
{
    Serve(QJsonObject{{"slots", QJsonArray{Album(1, "Ждущий", Images(1, 3))}},
                      {"writer", QJsonArray{Album(2, "Чужой", Images(2, 1))}},
                      {"retry", QJsonArray{Album(3, "Повтор", Images(3, 1, {{"fault", "503"}, {"retry_after", 50}}))}}});
    // another program holds every slot
    std::optional<TDownloadSlots> others(std::in_place, SlotsName());
    std::vector<TDownloadSlots::Lease> held;
    // another program is writing the only image of album 2, and holds its partial file
    QDir().mkpath(AlbumFolder("writer", 2));
    const struct {
        const char* question;
        QString user;
        bool slotsHeld;
        std::function<bool(TerminalRun&)> waiting;  // the state the call-off comes in
        QString summary;
        QString total;  // up to the bytes and time: a wait called off is no retry made
    } cases[] = {
        {"every slot held elsewhere: ends at once, starting nothing?", "slots", true,
         [](TerminalRun& aRun) { return aRun.WaitForOutput(ListsRead(3)); },
         "Альбом 1 «Ждущий»: на диске 0 из 3, прервано 3", "Итого: альбомов 1, изображений на диске 0 из 3, не удалось 0; получено "},
        {"another program writing the image: ends at once, its file left to it?", "writer", false,
         // the progress line counts the image that waits for the other program's transfer
         [](TerminalRun& aRun) { return aRun.WaitForOutput([](const QString& aOut) { return aOut.contains(QStringLiteral("ждут другой загрузки: 1")); }); },
         "Альбом 2 «Чужой»: на диске 0 из 1, прервано 1", "Итого: альбомов 1, изображений на диске 0 из 1, не удалось 0; получено "},
        {"a retry waiting for its turn: ends at once?", "retry", false,
         [](TerminalRun& aRun) { return aRun.WaitForOutput([](const QString& aOut) { return aOut.contains(QStringLiteral("ждут повтора: 1")); }); },
         "Альбом 3 «Повтор»: на диске 0 из 1, прервано 1", "Итого: альбомов 1, изображений на диске 0 из 1, не удалось 0; получено "},
    };
    // as another copy writes it: the owner's albums share their writers' lock
    platform::WholeFile writer(QDir(AlbumFolder("writer", 2)).filePath("2_01.jpg"), nullptr, nullptr, platform::WholeFile::Leftovers::Maybe,
                               QFileInfo(AlbumFolder("writer", 2)).path());
    ASSERT_TRUE(writer.Acquired());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        if (c.slotsHeld)
            for (int n = 0; n < 10; ++n)
                held.push_back(others->Take());
        service->ResetStats();
        TerminalRun backup = OnTerminal(Arguments({c.user}));
        ASSERT_TRUE(backup.Started());
        ASSERT_TRUE(c.waiting(backup));
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        ASSERT_TRUE(backup.Signal(SIGINT));
#ifdef _WIN32
        // The summary goes to the program's own output there, not to the console the test reads
        // while it runs: the time is the whole process's, which no sanitizer slows on Windows.
        const TerminalRun::End outcome = backup.Finish(20s);
        const qint64 took = sinceSignal.elapsed();
#else
        // The summary is printed once every wait has ended and every task has reported: the
        // program's own word that it has ended. What the process's exit costs after it is the C
        // library's and a sanitizer's, not the program's. The total line ends in the run's time.
        ASSERT_TRUE(backup.WaitForOutput([](const QString& aOut) {
            static const QRegularExpression ended(QStringLiteral("Итого:[^\\n]* за [0-9]+,[0-9] с\\r?\\n"));
            return ended.match(aOut).hasMatch();
        }, 20s));
        const qint64 took = sinceSignal.elapsed();
        const TerminalRun::End outcome = backup.Finish(20s);
#endif
        EXPECT_EQ(outcome.status, 130);
        EXPECT_LT(took, testing_support::Scaled(1000ms).count());
        std::printf("%s: %lld ms from the signal to its end\n", c.question, static_cast<long long>(took));
        EXPECT_EQ(AllButTotal(outcome.summary),
                  c.summary + QStringLiteral("\nПрервано (Ctrl-C): новые загрузки не начинались, начатые остановлены."));
        EXPECT_TRUE(Total(outcome.summary).startsWith(c.total)) << Total(outcome.summary).toStdString();
        if (c.slotsHeld) {
            EXPECT_EQ(service->ReadStats().started, QStringList());
            EXPECT_EQ(SlotsAvailable(), 0);
            held.clear();
        }
        EXPECT_EQ(SlotsAvailable(), 10);
    }
    // the other writer's partial file is still its own, and nothing took the image's name
    EXPECT_TRUE(writer.Acquired());
    EXPECT_FALSE(QFile::exists(QDir(AlbumFolder("writer", 2)).filePath("2_01.jpg")));
    EXPECT_EQ(QDir(AlbumFolder("retry", 3)).entryList(QDir::Files), QStringList());
}

TEST_F(BackupTest, ASecondCtrlCEndsItAtOnce)
{
    Serve(QJsonObject{{"bk", QJsonArray{Album(1, "Медленный", Images(1, 20, {{"fault", "stall_body"}, {"size", 20000}}))}}});
    TerminalRun backup = OnTerminal(Arguments({"bk"}));
    ASSERT_TRUE(backup.Started());
    ASSERT_TRUE(WaitFor([&] { return service->ReadStats().current == 10; }));
    ASSERT_TRUE(backup.Signal(SIGINT));
    ASSERT_TRUE(backup.Signal(SIGINT));
    EXPECT_EQ(backup.Finish(20s).status, 130);
}

TEST_F(BackupTest, ABackupAndAWindowOnTheSameOwnerFetchEachImageOnceAndEveryFileWhole)
{
    QJsonArray albums;
    for (int id = 1; id <= 3; ++id)
        albums.append(Album(id, QStringLiteral("Альбом %1").arg(id), Images(id, 20, {{"fault", "slow"}, {"size", 4000}, {"slow_ms", 20}})));
    Serve(QJsonObject{{"bk", albums}});
    QProcess window;
#ifndef _WIN32  // Qt for Windows is built with its windows platform alone, here shown by Xvfb
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(environment);
#endif
    window.start(QStringLiteral(WINDOW_DOWNLOAD_HELPER), {service->Base(), "bk", folder.path(), SlotsName()});
    QProcess backup;
    Launch(backup, Arguments({"bk"}));

    const Outcome outcome = Collect(backup);
    EXPECT_EQ(outcome.status, 0) << outcome.out.toStdString() << outcome.err.toStdString();
    EXPECT_EQ(AllButTotal(outcome.out), QStringLiteral("Альбом 1 «Альбом 1»: на диске 20 из 20\n"
                                                       "Альбом 2 «Альбом 2»: на диске 20 из 20\n"
                                                       "Альбом 3 «Альбом 3»: на диске 20 из 20"));
    const bool windowEnded = WaitForEnd(window, 60s);
    if (!windowEnded) {
        window.kill();
        WaitForEnd(window);
    }
    // a Windows program's text output ends its lines with CR LF
    const QString windowSaid =
        QString::fromUtf8(window.readAllStandardOutput() + window.readAllStandardError()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    ASSERT_TRUE(windowEnded) << windowSaid.toStdString();
    EXPECT_EQ(window.exitCode(), 0);
    EXPECT_TRUE(windowSaid.contains(QStringLiteral("done 20 20 20\n"))) << windowSaid.toStdString();
    QStringList started = service->ReadStats().started;
    EXPECT_EQ(started.size(), 60);
    started.removeDuplicates();
    EXPECT_EQ(started.size(), 60);
    EXPECT_LE(service->ReadStats().maxConcurrent, 10);
    for (int id = 1; id <= 3; ++id)
        ExpectWholeFiles("bk", id, 20);
    EXPECT_EQ(SlotsAvailable(), 10);
}

TEST_F(BackupTest, ASecondRunRequestsNoImage)
{
    // an owner of 20 albums of 100 images
    QJsonArray albums;
    for (int id = 1; id <= 20; ++id)
        albums.append(Album(id, QStringLiteral("Альбом %1").arg(id, 2, 10, QChar(u'0')), Images(id, 100, {{"size", 1000}})));
    Serve(QJsonObject{{"bk", albums}});
    const Outcome first = Backup(Arguments({"--quiet", "bk"}));
    ASSERT_EQ(first.status, 0) << first.out.toStdString();
    EXPECT_EQ(service->ReadStats().started.size(), 2000);
    for (int id = 1; id <= 20; ++id)
        ExpectWholeFiles("bk", id, 100);

    service->ResetStats();
    QElapsedTimer clock;
    clock.start();
    const Outcome second = Backup(Arguments({"bk"}));
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(Total(second.out).startsWith(QStringLiteral("Итого: альбомов 20, изображений на диске 2000 из 2000, не удалось 0; получено 0 Б за ")))
        << Total(second.out).toStdString();
    const auto stats = service->ReadStats();
    EXPECT_EQ(stats.started, QStringList());
    // the album list and one photo feed per album, nothing else
    EXPECT_EQ(stats.feeds.size(), 20);
    std::printf("second run of 20 albums of 100 images, all on disk: %lld requests (the album list and %lld photo feeds), "
                "no image, %lld ms as a whole process\n",
                static_cast<long long>(1 + stats.feeds.size()), static_cast<long long>(stats.feeds.size()),
                static_cast<long long>(elapsed));
}

TEST_F(BackupTest, ARunWithNothingToDoEndsAtOnce)
{
    // An owner without albums: the run finishes before the program's event loop has started,
    // which must still end the program.
    Serve(QJsonObject{{"empty", QJsonArray{}}});
    QProcess backup;
    Launch(backup, Arguments({"empty"}));
    const Outcome outcome = Collect(backup, 20s);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.startsWith(QStringLiteral("Итого: альбомов 0, изображений на диске 0 из 0, не удалось 0; получено 0 Б за ")))
        << outcome.out.toStdString();
}

TEST_F(BackupTest, WhatFailsForAMomentIsTriedAgainAndWhatFailsForGoodIsNot)
{
    const QJsonObject users{
        {"flaky", QJsonArray{Album(1, "Сбои", Images(1, 3, {{"fault", "503"}, {"fail_times", 2}}))}},
        {"reset", QJsonArray{Album(2, "Сбросы", Images(2, 4, {{"fault", "reset"}, {"fail_times", 1}}))}},
        {"down", QJsonArray{Album(3, "Недоступный", QJsonArray{QJsonObject{{"name", "3_01"}, {"fault", "503"}},
                                                              QJsonObject{{"name", "3_02"}, {"fault", "404"}},
                                                              QJsonObject{{"name", "3_03"}}})}},
        {"once", QJsonArray{Album(4, "Без повторов", Images(4, 2, {{"fault", "503"}, {"fail_times", 1}}))}},
        {"nofeed", QJsonArray{Album(5, "Без списка", Images(5, 2), {{"feed_fault", 500}})}},
    };
    Serve(users);
    const struct {
        const char* question;
        QStringList arguments;
        int status;
        QString summary;  // all but the total line
        QString total;    // the total line up to the bytes and time
        int requestsPerImage;  // of the images that fail for a moment
    } cases[] = {
        {"503 twice, then the image: every image whole, exit 0?", {"flaky"}, 0,
         "Альбом 1 «Сбои»: на диске 3 из 3",
         "Итого: альбомов 1, изображений на диске 3 из 3, не удалось 0, повторных попыток 6; получено ", 3},
        {"a reset of each first try: every image whole, exit 0?", {"reset"}, 0,
         "Альбом 2 «Сбросы»: на диске 4 из 4",
         "Итого: альбомов 1, изображений на диске 4 из 4, не удалось 0, повторных попыток 4; получено ", 2},
        {"503 for ever: four tries and the reason; a 404 once; exit 1?", {"down"}, 1,
         "Альбом 3 «Недоступный»: на диске 1 из 3, не удалось 2\n"
         "Не загружены:\n"
         "  3/3_01.jpg: HTTP/1.1 503 Service Unavailable (попыток: 4)\n"
         "  3/3_02.jpg: HTTP/1.1 404 Not Found",
         "Итого: альбомов 1, изображений на диске 1 из 3, не удалось 2, повторных попыток 3; получено ", 4},
        {"--retries 0: one try each?", {"--retries", "0", "once"}, 1,
         "Альбом 4 «Без повторов»: на диске 0 из 2, не удалось 2\n"
         "Не загружены:\n"
         "  4/4_01.jpg: HTTP/1.1 503 Service Unavailable\n"
         "  4/4_02.jpg: HTTP/1.1 503 Service Unavailable",
         "Итого: альбомов 1, изображений на диске 0 из 2, не удалось 2; получено ", 1},
        {"a photo list failing for good: its tries in its reason?", {"--retries", "1", "nofeed"}, 1,
         "Альбом 5 «Без списка»: список фотографий не получен: HTTP/1.1 500 Internal Server Error (попыток: 2)",
         "Итого: альбомов 1, изображений на диске 0 из 2, не удалось 0, не вошли в списки фотографий 2, списков фотографий не получено 1, "
         "повторных попыток 1; получено ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        service->ResetStats();
        const Outcome outcome = Backup(Arguments(c.arguments));
        EXPECT_EQ(outcome.status, c.status) << outcome.out.toStdString();
        QString summary = AllButTotal(outcome.out);
        if (c.status == 1) {
            // the failed images stand in the order they failed: sorted here, as the case lists them
            QStringList lines = summary.split(u'\n');
            std::sort(lines.begin() + lines.indexOf(QStringLiteral("Не загружены:")) + 1, lines.end());
            summary = lines.join(u'\n');
        }
        EXPECT_EQ(summary, c.summary);
        EXPECT_TRUE(Total(outcome.out).startsWith(c.total)) << Total(outcome.out).toStdString();
        const QStringList started = service->ReadStats().started;
        QMap<QString, int> requests;
        for (const QString& path : started)
            ++requests[path.section(u'/', -1)];
        for (const auto& [name, count] : requests.asKeyValueRange()) {
            if (name == QStringLiteral("3_02.jpg") || name == QStringLiteral("3_03.jpg"))
                EXPECT_EQ(count, 1) << name.toStdString();
            else
                EXPECT_EQ(count, c.requestsPerImage) << name.toStdString();
        }
    }
    ExpectWholeFiles("flaky", 1, 3);
    ExpectWholeFiles("reset", 2, 4);
    ExpectWholeFiles("down", 3, 1);
    EXPECT_EQ(SlotsAvailable(), 10);
}

TEST_F(BackupTest, ABusyServersRefusalsCostNoConnections)
{
    // every image answered 503 twice, as a busy server answers, with a body and "Retry-After: 0"
    service = std::make_unique<SampleService>(
        QJsonObject{{"busy", QJsonArray{Album(1, "Занятый", Images(1, 20, {{"fault", "503"}, {"fail_times", 2}, {"retry_after", 0}}))}}}, true);
    service->ResetStats();
    const Outcome outcome = Backup(Arguments({"busy"}));
    EXPECT_EQ(outcome.status, 0) << outcome.out.toStdString();
    EXPECT_TRUE(Total(outcome.out).startsWith(
        QStringLiteral("Итого: альбомов 1, изображений на диске 20 из 20, не удалось 0, повторных попыток 40; получено ")))
        << Total(outcome.out).toStdString();
    const auto stats = service->ReadStats();
    EXPECT_EQ(stats.started.size(), 60);
    // the album list, the photo list and 60 image requests over the kept connections, at most one
    // for each slot and one for the lists; the request for the figures came over one of its own
    EXPECT_LE(stats.connections - 1, 11);
    ExpectWholeFiles("busy", 1, 20);
}

TEST_F(BackupTest, AHostThatStaysDownCostsEachImageItsTriesNotAPauseOfItsOwn)
{
    // ten images at an address that refuses every connection, tried twice each (--retries 1):
    // each costs its two tries and the wait between them, about a second, and the images wait
    // together, not each for the host's pause in turn (which came to 100 s)
    const int refusing = testing_support::ClosedLoopbackPort();
    QJsonArray images;
    for (int n = 1; n <= 10; ++n)
        images.append(QJsonObject{{"name", QStringLiteral("1_%1").arg(n, 2, 10, QChar(u'0'))},
                                  {"src", QStringLiteral("http://127.0.0.1:%1/img/down/1/1_%2").arg(refusing).arg(n, 2, 10, QChar(u'0'))}});
    Serve(QJsonObject{{"down", QJsonArray{Album(1, "Недоступный", images)}}});
    const Outcome outcome = Backup(Arguments({"--retries", "1", "down"}));
    EXPECT_EQ(outcome.status, 1) << outcome.out.toStdString();
    const QStringList lines = outcome.out.split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.value(0), QStringLiteral("Альбом 1 «Недоступный»: на диске 0 из 10, не удалось 10"));
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^  1/1_[0-9]{2}\\.jpg: .+ \\(попыток: 2\\)$"))).size(), 10)
        << outcome.out.toStdString();
    // the run's own time, as its total line gives it: one retry for each image, and not much more
    // than the one wait before it; the host is held for new images at most as long as one
    // image's tries would take
    const QRegularExpressionMatch total = QRegularExpression(QStringLiteral("повторных попыток 10; получено .* за ([0-9]+),([0-9]) с$"))
                                              .match(Total(outcome.out));
    ASSERT_TRUE(total.hasMatch()) << Total(outcome.out).toStdString();
    const auto took = std::chrono::milliseconds(total.captured(1).toInt() * 1000 + total.captured(2).toInt() * 100);
    std::printf("ten images at a host that stays down, --retries 1: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, testing_support::Scaled(5s));
    EXPECT_EQ(SlotsAvailable(), 10);
}

TEST_F(BackupTest, AnImageServerThatRestartsMidAlbumCostsNoImageAndDoesNotBurnTheQueue)
{
    // The images stand on a server of their own, which goes away mid-album and comes back on
    // the same port a few seconds later, as a restarted server does.
    const auto users = [](int aImagePort) {
        QJsonArray images;
        for (int n = 1; n <= 60; ++n)
            images.append(QJsonObject{{"name", QStringLiteral("1_%1").arg(n, 2, 10, QChar(u'0'))},
                                      {"src", QStringLiteral("http://127.0.0.1:%1/img/restart/1/1_%2").arg(aImagePort).arg(n, 2, 10, QChar(u'0'))},
                                      {"fault", "slow"}, {"size", 3000}, {"slow_ms", 30}});
        return QJsonObject{{"restart", QJsonArray{Album(1, "Перезапуск", images)}}};
    };
    auto images = std::make_unique<SampleService>(users(0));
    const int imagePort = images->Port();
    Serve(users(imagePort));
    TerminalRun backup = OnTerminal(Arguments({"restart"}));
    ASSERT_TRUE(backup.Started());
    ASSERT_TRUE(WaitFor([&] { return images->ReadStats().done >= 10; }));
    images.reset();
    // the outage is met: transfers wait for their next try
    ASSERT_TRUE(backup.WaitForOutput([](const QString& aOut) { return aOut.contains(QStringLiteral("ждут повтора")); }));
    std::this_thread::sleep_for(3s);
    images = std::make_unique<SampleService>(users(0), false, imagePort);
    const TerminalRun::End outcome = backup.Finish(60s);
    EXPECT_EQ(outcome.status, 0) << outcome.shown.toStdString();
    const QString& summary = outcome.summary;
    EXPECT_EQ(AllButTotal(summary), QStringLiteral("Альбом 1 «Перезапуск»: на диске 60 из 60"));
    // Each image met the outage once at most before the host's pauses held the rest back;
    // without them every image left in the queue would be refused, one after another.
    const QRegularExpressionMatch retries = QRegularExpression(QStringLiteral("повторных попыток ([0-9]+)")).match(Total(summary));
    ASSERT_TRUE(retries.hasMatch()) << Total(summary).toStdString();
    std::printf("a restart of the image server mid-album: %s retries\n", qPrintable(retries.captured(1)));
    EXPECT_LT(retries.captured(1).toInt(), 60);
    const QDir album(AlbumFolder("restart", 1));
    EXPECT_EQ(album.entryList({"*.jpg"}, QDir::Files).size(), 60);
    EXPECT_EQ(album.entryList({"*.part"}, QDir::Files), QStringList());
    for (const QString& name : album.entryList({"*.jpg"}, QDir::Files)) {
        std::string body;
        net::HttpClient().Get(QStringLiteral("%1/img/restart/1/%2?plain=1").arg(images->Base(), name),
                                   [&](const char* aData, size_t aSize) { body.append(aData, aSize); });
        EXPECT_EQ(ReadFile(album.filePath(name)), QByteArray::fromStdString(body)) << name.toStdString();
    }
    EXPECT_EQ(SlotsAvailable(), 10);
}
