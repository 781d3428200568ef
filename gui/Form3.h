#pragma once

#include "gui/AlbumListModel.h"
#include "download/DownloadEngine.h"
#include "download/DownloadProgress.h"
#include "download/DownloadSlots.h"
#include "net/HttpClient.h"

#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;

// Where the window loads from and downloads to. The program uses the defaults; tests point them
// elsewhere.
struct TFormSettings {
    QString apiBase;
    QString folder;                           // empty: application::ImageFolder()
    net::HttpLimits limits;
};

// The main window: user-name box, load button and album list. It only wires the controls to the
// album catalogue and the album download.
class TForm3 : public QWidget {
    Q_OBJECT
public:
    // aEngine, the program's own, outlives the window.
    TForm3(TFormSettings aSettings, TDownloadEngine& aEngine);
    ~TForm3() override;

    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* Button1 = nullptr;
    QTreeView* ListView1 = nullptr;
    TAlbumListModel* Albums = nullptr;
    std::shared_ptr<TDownloadSlots> DownloadSlots;
    // What the downloads started from this window have done; shared with their tasks.
    std::shared_ptr<TDownloadProgress> Progress = std::make_shared<TDownloadProgress>();

    void Button1Click();
    void ListView1Change(int aRow);

protected:
    void closeEvent(QCloseEvent* aEvent) override;
    void resizeEvent(QResizeEvent* aEvent) override;
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

private:
    void FormCreate();
    void FormClose();
    void LayOut();

    TFormSettings settings;
    TDownloadEngine& engine;
};
