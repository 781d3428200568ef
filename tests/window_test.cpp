#include "gui/Application.h"
#include "gui/Form3.h"
#include "tests/support/SampleService.h"

#include <QApplication>
#include <QDir>
#include <QHelpEvent>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QtTest>

#include <curl/curl.h>

#include <optional>

using testing_support::SampleService;
using testing_support::WaitFor;

namespace {

struct SeenBox {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Watches for the error box that an action will open, notes what it says and closes it, so that
// no modal box blocks the run. Returns nothing when no box came.
std::optional<SeenBox> CloseErrorBoxAfter(const std::function<void()>& aAction)
{
    std::optional<SeenBox> seen;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = SeenBox{box->text(), box->windowTitle(), box->icon()};
            box->button(QMessageBox::Ok)->click();
        }
    });
    watcher.start(20);
    aAction();
    watcher.stop();
    return seen;
}

QStringList Column(const TForm3& aForm, int aColumn)
{
    QStringList texts;
    for (int row = 0; row < aForm.Albums->RowCount(); ++row)
        texts << aForm.Albums->index(row, aColumn).data().toString();
    return texts;
}

// The tool tip the "Загружено" cell of aRow shows when the mouse rests on it; empty when none.
QString ToolTipOf(TForm3& aForm, int aRow)
{
    QToolTip::hideText();
    WaitFor([] { return !QToolTip::isVisible(); });
    QWidget* viewport = aForm.ListView1->viewport();
    const QPoint at = aForm.ListView1->visualRect(aForm.Albums->index(aRow, TAlbumListModel::DownloadedColumn)).center();
    QTest::mouseMove(viewport, at);
    QHelpEvent hover(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &hover);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

} // namespace

// Slots of this run's own: another run of the tests on the same machine holds none of them.
QString SlotsName()
{
    return QStringLiteral("{kadrovoz-window-test-%1}").arg(QCoreApplication::applicationPid());
}

class WindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SampleService> service;
    QTemporaryDir downloads;
    // one for each window, as each program makes its own; shut down as the test ends
    std::vector<std::unique_ptr<TDownloadEngine>> engines;

    std::unique_ptr<TForm3> MakeForm(const QString& aBase)
    {
        TFormSettings settings;
        settings.apiBase = aBase;
        // in the system's own form, as the window's default folder comes (backslashes on Windows)
        settings.folder = QDir::toNativeSeparators(downloads.path());
        engines.push_back(std::make_unique<TDownloadEngine>(SlotsName()));
        auto form = std::make_unique<TForm3>(settings, *engines.back());
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            qWarning("the window was not shown");
        return form;
    }

private slots:
    void initTestCase() { service = std::make_unique<SampleService>(); }
    void cleanupTestCase()
    {
        for (const auto& engine : engines)
            engine->Shutdown();
        engines.clear();
        platform::NamedSemaphore::Remove(SlotsName());
    }

    void controlsStandWhereTheyShould()
    {
        auto form = MakeForm(service->Base());
        QCOMPARE(form->windowTitle(), QStringLiteral("Kadrovoz"));
        QCOMPARE(form->size(), QSize(793, 667));
        QCOMPARE(form->Label1->text(), QStringLiteral("Пользователь Яндекс.Фотки:"));
        QCOMPARE(form->Label1->geometry(), QRect(8, 9, 257, 23));
        QCOMPARE(form->Edit1->text(), QStringLiteral("primer-login"));
        QCOMPARE(form->Edit1->geometry(), QRect(271, 8, 290, 31));
        QCOMPARE(form->Button1->text(), QStringLiteral("Загрузить альбомы"));
        QCOMPARE(form->Button1->geometry(), QRect(567, 5, 218, 34));
        QCOMPARE(form->ListView1->geometry(), QRect(8, 45, 777, 614));
        QCOMPARE(form->font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(form->font().pixelSize(), 19);
        QCOMPARE(form->ListView1->font().pixelSize(), 21);
        QCOMPARE(form->Label1->focusPolicy(), Qt::NoFocus);
        QCOMPARE(form->Edit1->nextInFocusChain(), form->Button1);
        QCOMPARE(form->Button1->nextInFocusChain(), form->ListView1);

        QHeaderView* header = form->ListView1->header();
        QVERIFY(!header->isHidden());
        QVERIFY(!header->sectionsClickable());
        QCOMPARE(form->Albums->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Название"));
        QCOMPARE(form->Albums->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Фотографий"));
        QCOMPARE(form->Albums->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Загружено"));
        QCOMPARE(header->sectionSize(1), 150);
        QCOMPARE(header->sectionSize(2), 150);
        QCOMPARE(form->ListView1->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(form->ListView1->selectionBehavior(), QAbstractItemView::SelectRows);

        // the edit box widens, the button keeps its distance from the right, the list grows both ways
        form->resize(993, 767);
        QCOMPARE(form->Edit1->geometry(), QRect(271, 8, 490, 31));
        QCOMPARE(form->Button1->geometry(), QRect(767, 5, 218, 34));
        QCOMPARE(form->ListView1->geometry(), QRect(8, 45, 977, 714));
    }

    void enterInTheBoxListsTheAlbumsSortedByName()
    {
        auto form = MakeForm(service->Base());
        form->Edit1->setFocus();
        QTest::keyClick(form->Edit1, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(form->Albums->RowCount(), 0);
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        const QStringList names = {
            "Архив", "Архив \\ Старые фото", "Дача", "Дача \\ Урожай", "Ёлка", "Зима &amp; снег", "Отпуск 2024",
            "Отпуск 2024 \\ Пляж", "Отпуск 2024 \\ Пляж \\ Закат над морем", "Семья", "Семья \\ Дети",
            "Семья \\ Дети \\ Первый класс"};
        QCOMPARE(Column(*form, 0), names);
        QCOMPARE(Column(*form, 1), QStringList({"1", "12", "7", "2", "3", "4", "3", "4", "2", "5", "6", "3"}));
        QCOMPARE(Column(*form, 2), QStringList(12, QStringLiteral("0")));

        // a click on a column header changes nothing
        QTest::mouseClick(form->ListView1->header()->viewport(), Qt::LeftButton, {},
                          QPoint(form->ListView1->header()->sectionPosition(1) + 20, 5));
        QCOMPARE(Column(*form, 0), names);

        // keypad Enter in the list loads again, from a fresh list
        form->Edit1->setText(QStringLiteral("  primer-login \t"));
        form->ListView1->setFocus();
        QTest::keyClick(form->ListView1, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(Column(*form, 0), names);
        QCOMPARE(form->Albums->Album(0)->username, QStringLiteral("primer-login"));
    }

    void failedLoadShowsTheErrorBoxAndTheWindowGoesOn()
    {
        auto form = MakeForm(service->Base());
        form->Edit1->setText(QStringLiteral("nobody"));
        auto seen = CloseErrorBoxAfter([&] { form->Button1->click(); });
        QVERIFY(seen.has_value());
        QCOMPARE(seen->text, QStringLiteral("HTTP/1.1 404 Not Found."));
        QCOMPARE(seen->title, QStringLiteral("Kadrovoz"));
        QCOMPARE(seen->icon, QMessageBox::Critical);
        QCOMPARE(form->Albums->RowCount(), 0);
        QVERIFY(!form->Albums->Sorted());

        form->Edit1->setText(QStringLiteral("a/b"));
        seen = CloseErrorBoxAfter([&] { form->Button1->click(); });
        QVERIFY(seen.has_value());
        QCOMPARE(seen->text, QStringLiteral("'a/b' is not a valid user name."));
#ifdef _WIN32
        // names that Windows cannot hold as the owner's folder, refused alike before any request
        service->ResetStats();
        for (const QString& name : {QStringLiteral("CON"), QStringLiteral("com1.txt"), QStringLiteral("tochka."), QStringLiteral("a:b")}) {
            form->Edit1->setText(name);
            seen = CloseErrorBoxAfter([&] { form->Button1->click(); });
            QVERIFY2(seen.has_value(), qPrintable(name));
            QCOMPARE(seen->text, QStringLiteral("'%1' is not a valid user name.").arg(name));
        }
        QCOMPARE(service->ReadStats().albumFeeds, QStringList());
#endif

        form->Edit1->setText(QStringLiteral("primer-login"));
        seen = CloseErrorBoxAfter([&] { form->Button1->click(); });
        QVERIFY(!seen.has_value());
        QCOMPARE(form->Albums->RowCount(), 12);
    }

    void malformedCountIsNamedInTheErrorBox()
    {
        const QJsonArray albums{
            QJsonObject{{"id", 1}, {"title", "Первый"}, {"count", "5"}},
            QJsonObject{{"id", 2}, {"title", "Второй"}, {"count", "12a"}},
            QJsonObject{{"id", 3}, {"title", "Третий"}, {"count", "1"}},
        };
        SampleService broken(QJsonObject{{"bad-counts", albums}});
        auto form = MakeForm(broken.Base());
        form->Edit1->setText(QStringLiteral("bad-counts"));
        const auto seen = CloseErrorBoxAfter([&] { form->Button1->click(); });
        QVERIFY(seen.has_value());
        QCOMPARE(seen->text, QStringLiteral("'12a' is not a valid integer value."));
        QCOMPARE(Column(*form, 0), QStringList({""}));
        QCOMPARE(Column(*form, 1), QStringList({"5"}));
    }

    void anAlbumListOfPagesThatCannotBeReadWholeSaysSoInTheErrorBox()
    {
        QJsonArray albums;
        QStringList names;
        for (int n = 1; n <= 5; ++n) {
            albums.append(QJsonObject{{"id", n}, {"title", QStringLiteral("Альбом %1").arg(n)}, {"images", 1}});
            names << QStringLiteral("Альбом %1").arg(n);
        }
        SampleService paged(QJsonObject{
            {"looped", QJsonObject{{"albums", albums}, {"page_size", 2}, {"last_next", "{first}"}}},
            {"broken", QJsonObject{{"albums", albums}, {"page_size", 2}, {"page_faults", QJsonObject{{"2", 500}}}}}});
        auto form = MakeForm(paged.Base());
        // a next link not followed: the rows read so far, sorted, then the box says why the list ends there
        form->Edit1->setText(QStringLiteral("looped"));
        auto seen = CloseErrorBoxAfter([&] { form->Button1->click(); });
        QVERIFY(seen.has_value());
        QCOMPARE(seen->text, QStringLiteral("Список альбомов получен не полностью: the next page '%1/api/users/looped/albums/' "
                                            "was read already.").arg(paged.Base()));
        QCOMPARE(Column(*form, 0), names);
        QVERIFY(form->Albums->Sorted());
        QCOMPARE(paged.ReadStats().albumFeeds.size(), 3);

        // a page that fails: the box, and nothing listed
        form->Edit1->setText(QStringLiteral("broken"));
        seen = CloseErrorBoxAfter([&] { form->Button1->click(); });
        QVERIFY(seen.has_value());
        QCOMPARE(seen->text, QStringLiteral("HTTP/1.1 500 Internal Server Error."));
        QCOMPARE(form->Albums->RowCount(), 0);
        QVERIFY(!form->Albums->Sorted());
    }

    void tickingAnAlbumDownloadsItAndFillsItsCell()
    {
        auto form = MakeForm(service->Base());
        form->Button1->click();
        const int row = int(Column(*form, 0).indexOf(QStringLiteral("Отпуск 2024 \\ Пляж")));
        QVERIFY(row >= 0);
        const QRect box = form->ListView1->visualRect(form->Albums->index(row, 0));
        // a click on the check box at the left of the caption
        QTest::mouseClick(form->ListView1->viewport(), Qt::LeftButton, {}, QPoint(box.left() + 12, box.center().y()));
        QVERIFY(form->Albums->Checked(row));
        QVERIFY(WaitFor([&] { return form->Albums->SubItem(row, 1) == QStringLiteral("4"); }));
        for (int n = 1; n <= 4; ++n)
            QVERIFY(QFile::exists(downloads.filePath(QStringLiteral("primer-login/1010/1010_%1_XL.jpg").arg(n, 2, 10, QChar(u'0')))));
        QVERIFY(!QFile::exists(downloads.filePath(QStringLiteral("primer-login/1010/1010_01_XL.jpg.part"))));
        QCOMPARE(QImage(downloads.filePath(QStringLiteral("primer-login/1010/1010_01_XL.jpg"))).size(), QSize(8, 8));

        // Selecting the ticked row is a change of it too: one more download of the album, which
        // finds every image on disk and fetches none. (A click on a check box selects nothing,
        // and the other row selected first is not ticked.)
        const int fetched = service->ReadStats().started.size();
        form->ListView1->setCurrentIndex(form->Albums->index(row == 0 ? 1 : 0, 0));
        form->ListView1->setCurrentIndex(form->Albums->index(row, 0));
        // Rounds are requested as the selection changes, so once none reads its feed and every
        // task has reported, any round too many would be counted among the tasks.
        const auto settled = [&] {
            const TDownloadProgress::Counts counts = form->Progress->CountsOf(form->Albums->Album(row));
            return counts.feedsPending == 0 && counts.reported == counts.tasks;
        };
        QVERIFY(WaitFor([&] { return form->Albums->Album(row)->downloaded == 8 && settled(); }));
        QCOMPARE(form->Progress->CountsOf(form->Albums->Album(row)).tasks, 8);
        QCOMPARE(form->Albums->Album(row)->downloaded, 8);
        QCOMPARE(form->Albums->SubItem(row, 1), QStringLiteral("4"));
        QCOMPARE(service->ReadStats().started.size(), fetched);
    }
    void aSecondRoundFromASelectionChangeLeavesTheCellAloneUntilEveryFileIsOnDisk()
    {
        QJsonArray images;
        for (int n = 1; n <= 15; ++n)
            images.append(QJsonObject{{"name", QStringLiteral("slow_%1").arg(n, 2, 10, QChar(u'0'))}, {"fault", "gate"}});
        const QJsonArray albums{QJsonObject{{"id", 1}, {"title", "Медленный"}, {"images", images}},
                                QJsonObject{{"id", 2}, {"title", "Соседний"}, {"images", 1}}};
        SampleService gated(QJsonObject{{"gated", albums}});
        auto form = MakeForm(gated.Base());
        form->Edit1->setText(QStringLiteral("gated"));
        form->Button1->click();
        QCOMPARE(Column(*form, 0), QStringList({"Медленный", "Соседний"}));
        const QRect caption = form->ListView1->visualRect(form->Albums->index(0, 0));
        // select the row, then tick it, as a user clicks a row and then its box
        QTest::mouseClick(form->ListView1->viewport(), Qt::LeftButton, {}, caption.center());
        QTest::mouseClick(form->ListView1->viewport(), Qt::LeftButton, {}, QPoint(caption.left() + 12, caption.center().y()));
        QVERIFY(form->Albums->Checked(0));
        QVERIFY(WaitFor([&] { return gated.ReadStats().current == 10; }));
        QCOMPARE(gated.ReadStats().feeds.size(), 1);

        // the arrow key moves the selection to the next row: the ticked row's change starts a second round
        QTest::keyClick(form->ListView1, Qt::Key_Down);
        QCOMPARE(form->ListView1->currentIndex().row(), 1);
        // once the second round has read its feed, its every chance to change the cell has come
        QVERIFY(WaitFor([&] {
            const TDownloadProgress::Counts counts = form->Progress->CountsOf(form->Albums->Album(0));
            return counts.tasks == 30 && counts.feedsPending == 0;
        }));
        QCOMPARE(form->Albums->SubItem(0, 1), QStringLiteral("0"));

        gated.ReleaseGate(15);
        QVERIFY(WaitFor([&] { return form->Albums->SubItem(0, 1) != QStringLiteral("0"); }));
        const QDir album(downloads.filePath(QStringLiteral("gated/1")));
        QCOMPARE(form->Albums->SubItem(0, 1), QString::number(album.entryList({"*.jpg"}, QDir::Files).size()));
        QCOMPARE(form->Albums->SubItem(0, 1), QStringLiteral("15"));
        QCOMPARE(album.entryList({"*.part"}, QDir::Files), QStringList());
        QCOMPARE(gated.ReadStats().started.size(), 15);

        // what is known shows as the cell's tool tip; a row never ticked has none
        QVERIFY(WaitFor([&] { return form->Albums->Album(0)->downloaded == 30; }));
        // and where the album's images are
        QCOMPARE(ToolTipOf(*form, 0), QStringLiteral("Готово: 30 из 30\nНа диске: 15\nНе удалось: 0\nЕщё идёт: 0\nПапка: ")
                                          + QDir::toNativeSeparators(downloads.filePath(QStringLiteral("gated/1"))));
        QCOMPARE(ToolTipOf(*form, 1), QString());
    }

    void onlyAChangeOfATickedRowStartsARound()
    {
        auto form = MakeForm(service->Base());
        form->Button1->click();
        service->ResetStats();
        const QRect ticked = form->ListView1->visualRect(form->Albums->index(1, 0));
        QTest::mouseClick(form->ListView1->viewport(), Qt::LeftButton, {}, QPoint(ticked.left() + 12, ticked.center().y()));
        QVERIFY(form->Albums->Checked(1));
        const struct {
            const char* change;
            int select;
            int rounds;
        } changes[] = {
            {"selecting an unticked row", 0, 0},
            {"deselecting an unticked row and selecting the ticked one", 1, 1},
            {"deselecting the ticked row and selecting an unticked one", 2, 1},
            {"deselecting an unticked row and selecting another unticked one", 3, 0},
        };
        QVERIFY(WaitFor([&] { return service->ReadStats().feeds.size() == 1; }));
        for (const auto& change : changes) {
            const qsizetype before = service->ReadStats().feeds.size();
            form->ListView1->setCurrentIndex(form->Albums->index(change.select, 0));
            // a round is requested as the selection changes; once the ticked album's rounds have
            // read their feeds and ended, the service has seen every feed request of the change
            QVERIFY2(WaitFor([&] {
                const TDownloadProgress::Counts counts = form->Progress->CountsOf(form->Albums->Album(1));
                return counts.feedsPending == 0 && counts.reported == counts.tasks;
            }), change.change);
            QVERIFY2(service->ReadStats().feeds.size() - before == change.rounds, change.change);
        }
    }

};

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // the list sorts by the user's locale; these tests read a Russian list as a Russian user would
    qputenv("LC_ALL", "ru_RU.UTF-8");
    QApplication app(argc, argv);
    application::ProvideTahoma();
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
