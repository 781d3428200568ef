#pragma once

#include "download/DownloadProgress.h"
#include "feed/AlbumList.h"
#include "feed/AlbumRows.h"

#include <QAbstractTableModel>

#include <memory>
#include <vector>

// The album list as the window shows it: the rows of a feed album list (caption, photo count and
// downloaded count, the album record each row stands for) with a check box each. Lives on the GUI
// thread; tasks reach it only through steps run there. It hears the downloads' progress itself:
// the "Загружено" cell changes when the progress says so, and tells, as its tool tip, what the
// album's downloads have done so far.
class TAlbumListModel : public QAbstractTableModel, public TAlbumRows {
    Q_OBJECT
public:
    enum Column { NameColumn, PhotosColumn, DownloadedColumn, ColumnCount };

    explicit TAlbumListModel(QObject* aParent = nullptr);
    ~TAlbumListModel() override;

    int rowCount(const QModelIndex& aParent = {}) const override;
    int columnCount(const QModelIndex& aParent = {}) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    bool setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole) override;
    Qt::ItemFlags flags(const QModelIndex& aIndex) const override;
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override;

    void Clear() override;
    void SetSorted(bool aSorted) override;
    void Append(std::vector<NewRow> aRows) override;
    int RowCount() const override { return list.RowCount(); }
    TYandexAlbum* Album(int aRow) const override { return list.Album(aRow); }
    void SetCaption(int aRow, const QString& aCaption) override;

    bool Sorted() const { return list.Sorted(); }
    std::shared_ptr<TYandexAlbum> SharedAlbum(int aRow) const { return list.SharedAlbum(aRow); }
    QString Caption(int aRow) const { return list.Caption(aRow); }
    QString SubItem(int aRow, int aIndex) const { return list.SubItem(aRow, aIndex); }
    bool Checked(int aRow) const { return checked.at(size_t(aRow)); }
    void SetChecked(int aRow, bool aChecked);
    // The downloads whose cells and tool tips the list shows, until the next call; nullptr, none.
    void SetProgress(std::shared_ptr<TDownloadProgress> aProgress);
    // The folder the owners' albums are saved under: each tool tip then ends with the album's own
    // folder. Empty, it names none.
    void SetFolder(const QString& aFolder) { folder = aFolder; }

signals:
    // A row's check box was ticked or cleared.
    void ItemChanged(int aRow);

private:
    // Sets the "Загружено" cell of the first row that shows aAlbum; no such row, nothing shown.
    void ShowDownloaded(const TYandexAlbum* aAlbum, const QString& aText);

    TAlbumList list;
    std::vector<bool> checked;  // by row, as the list holds its rows
    std::shared_ptr<TDownloadProgress> progress;
    int subscription = -1;
    QString folder;
};
