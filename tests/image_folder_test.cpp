// Where the window keeps its albums when no folder is set: a real copy of the window in a
// folder of its own, once where it may write and once where it may not (a read-only mount, which
// root respects too; on Windows an access list; and a full file system, whose folder's bits say
// it may), and a copy built as a package builds it where it may write, with a home of the test's
// own.
#include "platform/Files.h"
#include "net/HttpClient.h"
#include "platform/NamedSemaphore.h"
#include "tests/support/Programs.h"
#include "tests/support/SampleService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

using namespace std::chrono_literals;
#ifndef _WIN32
using testing_support::FullFolder;
#endif
using testing_support::ProgramEnvironment;
using testing_support::ReadOnlyFolder;
using testing_support::SampleService;
using testing_support::WaitForEnd;

namespace {

const QString kUser = QStringLiteral("dl");
constexpr int kAlbum = 7;
constexpr int kImages = 3;

QByteArray ReadFile(const QString& aPath)
{
    QFile file(aPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the program's folder lets it do.
enum class ProgramFolder {
    Writable,
    ReadOnly,
    Full,  // writable by its bits, with room for no file
};

struct FolderCase {
    const char* name;
    const char* question;
    ProgramFolder programFolder = ProgramFolder::Writable;
    const char* picturesLine = nullptr;  // the user-dirs.dirs line naming the pictures folder; nullptr, no file
    const char* expected = nullptr;      // below "{program}", "{home}" or "{pictures}": where the album goes
    bool installed = false;              // built as a package builds it, never to save beside itself
};

// What ctest shows of a case.
void PrintTo(const FolderCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.question;
}

const FolderCase kCases[] = {
    {"CopyInAFolderOfTheUsers", "a copy in a folder the user may write: do its albums go beside it, as ever?", ProgramFolder::Writable,
     nullptr, "{program}/dl/7"},
#ifdef _WIN32
    {"InstalledWhereTheUserMayNotWrite", "installed where the user may not write: the Pictures folder's Kadrovoz?", ProgramFolder::ReadOnly,
     nullptr, "{pictures}/Kadrovoz/dl/7"},
    {"BuiltForAnInstallerInAFolderItMayWrite",
     "built as an installer builds it, in a folder it may write: still the Pictures folder's Kadrovoz, nothing beside it?", ProgramFolder::Writable,
     nullptr, "{pictures}/Kadrovoz/dl/7", true},
#else
    // as root runs the window that the package put in /usr/bin
    {"BuiltForThePackageInAFolderItMayWrite",
     "built as the package builds it, in a folder it may write: still ~/Pictures/Kadrovoz, nothing beside it?", ProgramFolder::Writable,
     nullptr, "{home}/Pictures/Kadrovoz/dl/7", true},
    {"InstalledWithNoUserDirs", "installed where the user may not write, no user-dirs.dirs: ~/Pictures/Kadrovoz?", ProgramFolder::ReadOnly,
     nullptr, "{home}/Pictures/Kadrovoz/dl/7"},
    // XDG user directories mean nothing on Windows, whose Pictures folder is the shell's known folder
    {"InstalledWithAPicturesUserDir", "installed where the user may not write, XDG_PICTURES_DIR set: that folder's Kadrovoz?",
     ProgramFolder::ReadOnly, "XDG_PICTURES_DIR=\"$HOME/Снимки\"", "{home}/Снимки/Kadrovoz/dl/7"},
    {"CopyOnAFullFileSystem", "a copy whose folder's bits say writable but where no file fits: ~/Pictures/Kadrovoz, chosen by trying?",
     ProgramFolder::Full, nullptr, "{home}/Pictures/Kadrovoz/dl/7"},
#endif
};

class ImageFolderTest : public ::testing::TestWithParam<FolderCase> {
protected:
    static QString SlotsName() { return QStringLiteral("{kadrovoz-image-folder-test-%1}").arg(QCoreApplication::applicationPid()); }
    void TearDown() override { platform::NamedSemaphore::Remove(SlotsName()); }

    QByteArray Served(const QString& aName) const
    {
        std::string body;
        net::HttpClient().Get(QStringLiteral("%1/img/%2/%3/%4?plain=1").arg(service.Base(), kUser).arg(kAlbum).arg(aName),
                                   [&](const char* aData, size_t aSize) { body.append(aData, aSize); });
        return QByteArray::fromStdString(body);
    }

    // The user's environment, with the test's home and no other idea of the user's folders.
    QProcessEnvironment UserEnvironment(const QString& aBuilt = QStringLiteral(IMAGE_FOLDER_HELPER)) const
    {
        QProcessEnvironment environment = ProgramEnvironment(aBuilt);
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        return environment;
    }

    SampleService service{QJsonObject{{kUser, QJsonArray{QJsonObject{{"id", kAlbum}, {"title", "Альбом"}, {"images", kImages}}}}}};
    QTemporaryDir installed;  // the program's folder
    QTemporaryDir home;
};

TEST_P(ImageFolderTest, TheWindowSavesWhereItCanAndItsToolTipSaysWhere)
{
    const FolderCase& c = GetParam();
    SCOPED_TRACE(c.question);
    if (c.picturesLine) {
        ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral(".config")));
        QFile dirs(home.filePath(QStringLiteral(".config/user-dirs.dirs")));
        ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
        dirs.write(QByteArray(c.picturesLine) + "\n");
    }
    const QString built = c.installed ? QStringLiteral(IMAGE_FOLDER_INSTALLED_HELPER) : QStringLiteral(IMAGE_FOLDER_HELPER);
    const QString program = installed.filePath(testing_support::ProgramName(QStringLiteral("kadrovoz"), built));
    ASSERT_TRUE(QFile::copy(built, program));
    const QStringList arguments{service.Base(), kUser, QString::number(kAlbum), SlotsName()};

    std::optional<ReadOnlyFolder> readOnly;
    QStringList command = QStringList{program} + arguments;
    if (c.programFolder == ProgramFolder::ReadOnly) {
        readOnly.emplace(installed.path());
        if (!readOnly->Unavailable().isEmpty())
            GTEST_SKIP() << readOnly->Unavailable().toStdString();
        command = readOnly->Command(program, arguments);
    }
#ifndef _WIN32
    if (c.programFolder == ProgramFolder::Full) {
        // the copy the window runs stands on the full file system, at the same path as the one made above
        const FullFolder full(installed.path());
        if (!full.Unavailable().isEmpty())
            GTEST_SKIP() << full.Unavailable().toStdString();
        command = full.Command(QStringLiteral(IMAGE_FOLDER_HELPER), QFileInfo(program).fileName(), arguments);
    }
#endif
    // The shell's Pictures folder cannot be moved for one program: what the window makes in it is
    // removed afterwards.
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    struct Removal {
        QString folder;
        ~Removal() { if (!folder.isEmpty()) QDir(folder).removeRecursively(); }
    } madeInPictures;
    if (QString::fromUtf8(c.expected).startsWith(QStringLiteral("{pictures}"))) {
        const QString own = pictures + QStringLiteral("/Kadrovoz");
        madeInPictures.folder = QDir(own).exists() ? own + u'/' + kUser : own;
    }

    QProcess window;
    window.setProcessEnvironment(UserEnvironment(built));
    window.start(command.first(), command.mid(1));
    ASSERT_TRUE(WaitForEnd(window, 60s));
    const QString expected = QString::fromUtf8(c.expected)
                                 .replace(QStringLiteral("{program}"), installed.path())
                                 .replace(QStringLiteral("{home}"), home.path())
                                 .replace(QStringLiteral("{pictures}"), pictures);
    // a Windows program's lines end in CR LF
    const QStringList said = QString::fromUtf8(window.readAllStandardOutput()).split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
    ASSERT_EQ(window.exitCode(), 0) << window.readAllStandardError().toStdString();
    ASSERT_EQ(said.size(), 2);
    EXPECT_EQ(said[0].toStdString(), QStringLiteral("done %1").arg(kImages).toStdString());
    // the window names the folder in the system's own form
    EXPECT_TRUE(said[1].endsWith(QStringLiteral("|Папка: ") + QDir::toNativeSeparators(expected))) << said[1].toStdString();

    const QDir album(expected);
    EXPECT_EQ(album.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), kImages);
    for (int n = 1; n <= kImages; ++n) {
        const QString name = QStringLiteral("%1_%2_XL.jpg").arg(kAlbum).arg(n, 2, 10, QChar(u'0'));
        EXPECT_EQ(ReadFile(album.filePath(name)), Served(name)) << name.toStdString();
    }
    const QStringList besideTheProgram = QDir(installed.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const QString programName = QFileInfo(program).fileName();
    EXPECT_EQ(besideTheProgram, c.programFolder == ProgramFolder::Writable && !c.installed ? QStringList({kUser, programName}) : QStringList({programName}));

    if (c.picturesLine) {
        // the folder the desktop's own tools name as the user's pictures
        QProcess xdg;
        xdg.setProcessEnvironment(UserEnvironment());
        xdg.start(QStringLiteral("xdg-user-dir"), {"PICTURES"});
        ASSERT_TRUE(WaitForEnd(xdg));
        EXPECT_EQ(QString::fromUtf8(xdg.readAllStandardOutput()).trimmed() + QStringLiteral("/Kadrovoz/dl/7"), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageFolderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FolderCase>& aInfo) { return std::string(aInfo.param.name); });

TEST(CanCreateFilesIn, AnswersByTryingAndLeavesNothingBehind)
{
    QTemporaryDir folder;
    EXPECT_TRUE(platform::CanCreateFilesIn(folder.path()));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_FALSE(platform::CanCreateFilesIn(folder.filePath(QStringLiteral("missing"))));
    QFile file(folder.filePath(QStringLiteral("a-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_FALSE(platform::CanCreateFilesIn(file.fileName()));
}

} // namespace
