#pragma once

#include "download/DownloadProgress.h"
#include "feed/AlbumRows.h"
#include "platform/TextCompare.h"

#include <QAbstractTableModel>

#include <memory>
#include <vector>

// The rows of the album list: caption, photo count and downloaded count, a check box, and the
// album record each row stands for. Lives on the GUI thread; tasks reach it only through steps
// run there. The "Загружено" cell of a ticked album tells, as its tool tip, what its downloads have
// done so far.
class TAlbumListModel : public QAbstractTableModel, public TAlbumRows {
    Q_OBJECT
public:
    enum Column { NameColumn, PhotosColumn, DownloadedColumn, ColumnCount };

    explicit TAlbumListModel(QObject* aParent = nullptr);

    int rowCount(const QModelIndex& aParent = {}) const override;
    int columnCount(const QModelIndex& aParent = {}) const override;
    QVariant data(const QModelIndex& aIndex, int aRole) const override;
    bool setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole) override;
    Qt::ItemFlags flags(const QModelIndex& aIndex) const override;
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override;

    void Clear() override;
    void SetSorted(bool aSorted) override;
    void Append(std::vector<NewRow> aRows) override;
    int RowCount() const override { return int(rows.size()); }
    TYandexAlbum* Album(int aRow) const override { return rows.at(size_t(aRow)).album.get(); }
    void SetCaption(int aRow, const QString& aCaption) override;

    bool Sorted() const { return sorted; }
    std::shared_ptr<TYandexAlbum> SharedAlbum(int aRow) const { return rows.at(size_t(aRow)).album; }
    QString Caption(int aRow) const { return rows.at(size_t(aRow)).caption; }
    QString SubItem(int aRow, int aIndex) const { return rows.at(size_t(aRow)).subItems.value(aIndex); }
    bool Checked(int aRow) const { return rows.at(size_t(aRow)).checked; }
    void SetChecked(int aRow, bool aChecked);
    // Sets the "Загружено" cell of the first row that shows aAlbum; no such row, nothing shown.
    void ShowDownloaded(const TYandexAlbum* aAlbum, const QString& aText);
    // Where the tool tips come from; nullptr, none. Not owned.
    void SetProgress(const TDownloadProgress* aProgress) { progress = aProgress; }
    // The folder the owners' albums are saved under: each tool tip then ends with the album's own
    // folder. Empty, it names none.
    void SetFolder(const QString& aFolder) { folder = aFolder; }

signals:
    // A row's check box was ticked or cleared.
    void ItemChanged(int aRow);

private:
    struct Row {
        std::shared_ptr<TYandexAlbum> album;
        QString caption;
        QStringList subItems;
        bool checked = false;
    };

    void SortByCaption();

    std::vector<Row> rows;
    bool sorted = false;
    platform::TextOrder order;
    const TDownloadProgress* progress = nullptr;
    QString folder;
};
