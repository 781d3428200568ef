#include "gui/Form3.h"

#include "gui/Application.h"
#include "gui/ImageFolder.h"
#include "download/YandexSubPageDownload.h"
#include "feed/AlbumCatalogue.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>

namespace {

// Design size and places at 96 pixels per inch; the edit box, button and list follow the right
// and bottom edges as the window is resized.
constexpr int kClientWidth = 793;
constexpr int kClientHeight = 667;

// Restores the cursor however the load ends.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

QFont Tahoma(int aPixelSize)
{
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(aPixelSize);
    return font;
}

} // namespace

TForm3::TForm3(TFormSettings aSettings, TDownloadEngine& aEngine) : settings(std::move(aSettings)), engine(aEngine)
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(application::kTitle);
    setFont(Tahoma(19));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    move(0, 0);
    resize(kClientWidth, kClientHeight);

    Label1 = new QLabel(QStringLiteral("Пользователь Яндекс.Фотки:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 9, 257, 23);

    Edit1 = new QLineEdit(QStringLiteral("primer-login"), this);
    Edit1->setObjectName(QStringLiteral("Edit1"));

    Button1 = new QPushButton(QStringLiteral("Загрузить альбомы"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);

    Albums = new TAlbumListModel(this);
    ListView1 = new QTreeView(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setFont(Tahoma(21));
    ListView1->setModel(Albums);
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setSortingEnabled(false);
    QHeaderView* header = ListView1->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(TAlbumListModel::NameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(TAlbumListModel::PhotosColumn, QHeaderView::Fixed);
    header->setSectionResizeMode(TAlbumListModel::DownloadedColumn, QHeaderView::Fixed);
    header->resizeSection(TAlbumListModel::PhotosColumn, 150);
    header->resizeSection(TAlbumListModel::DownloadedColumn, 150);

    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, ListView1);
    Edit1->installEventFilter(this);
    ListView1->installEventFilter(this);

    connect(Button1, &QPushButton::clicked, this, [this] { application::RunHandler(this, [this] { Button1Click(); }); });
    Albums->SetProgress(Progress);
    // An error escaping a handler would end the program if it left a Qt slot: every handler goes
    // through the error box.
    connect(Albums, &TAlbumListModel::ItemChanged, this,
            [this](int aRow) { application::RunHandler(this, [&] { ListView1Change(aRow); }); });
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& aSelected, const QItemSelection& aDeselected) {
                // the list reports the row that lost the selection, then the one that gained it
                for (const QItemSelection* change : {&aDeselected, &aSelected})
                    for (const QItemSelectionRange& range : *change)
                        for (int row = range.top(); row <= range.bottom(); ++row)
                            application::RunHandler(this, [&] { ListView1Change(row); });
            });

    LayOut();
    FormCreate();
    Edit1->setFocus();
}

TForm3::~TForm3()
{
    // tasks that go on report to nobody from now on
    Albums->SetProgress(nullptr);
    FormClose();
}

void TForm3::FormCreate()
{
    if (settings.folder.isEmpty())
        settings.folder = application::ImageFolder();
    Albums->SetFolder(settings.folder);
    DownloadSlots = engine.Slots();
}

void TForm3::FormClose()
{
    if (DownloadSlots)
        DownloadSlots->Close();
}

void TForm3::closeEvent(QCloseEvent* aEvent)
{
    FormClose();
    // The program ends right after, at once, with its transfers where they stand: their partial
    // files go first, so that only a killed copy leaves any.
    engine.RemovePartialFiles();
    QWidget::closeEvent(aEvent);
}

void TForm3::Button1Click()
{
    WaitCursor wait;
    catalogue::LoadAlbums(settings.apiBase, Edit1->text(), *Albums, settings.limits, engine.Connections());
}

void TForm3::ListView1Change(int aRow)
{
    if (aRow < 0 || aRow >= Albums->RowCount() || !Albums->Checked(aRow))
        return;
    if (!DownloadSlots || DownloadSlots->Closed())
        return;
    TYandexSubPageDownload::StartFor(Albums->SharedAlbum(aRow), engine.Context(Progress, settings.folder, settings.limits));
}

bool TForm3::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    // Enter presses the load button from the edit box and the list, as a default button does in a
    // dialog; with Shift, Ctrl or Alt it is left to the control.
    if (aEvent->type() == QEvent::KeyPress && (aWatched == Edit1 || aWatched == ListView1)) {
        const auto* key = static_cast<QKeyEvent*>(aEvent);
        const Qt::KeyboardModifiers held = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && held == Qt::NoModifier) {
            Button1->click();
            return true;
        }
    }
    return QWidget::eventFilter(aWatched, aEvent);
}

void TForm3::resizeEvent(QResizeEvent* aEvent)
{
    QWidget::resizeEvent(aEvent);
    LayOut();
}

void TForm3::LayOut()
{
    const int growX = width() - kClientWidth;
    const int growY = height() - kClientHeight;
    Edit1->setGeometry(271, 8, 290 + growX, 31);
    Button1->setGeometry(567 + growX, 5, 218, 34);
    ListView1->setGeometry(8, 45, 777 + growX, 614 + growY);
}
