/*
 * Feeds a Qt table view one row per album: its caption, its figures, a check mark and a tool tip
 * about its downloads. Append puts rows in with an empty caption and no tick; SetCaption,
 * ShowDownloaded and SetChecked then alter single cells and announce just those cells to the view.
 * A tick made in the view comes in through setData and goes on to SetChecked, which ends in
 * ItemChanged. Row numbers are positions in the shared rows vector, so a sort or Clear makes the
 * numbers a caller has kept stale.
 */
#include "app/AlbumListModel.h"

#include "feed/AlbumFolder.h"

#include <algorithm>
#include <numeric>

TAlbumListModel::TAlbumListModel(QObject* aParent) : QAbstractTableModel(aParent) {}

int TAlbumListModel::rowCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : int(rows.size());
}

int TAlbumListModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : ColumnCount;
}

QVariant TAlbumListModel::data(const QModelIndex& aIndex, int aRole) const
{
    // The cast turns a negative row into a huge number, so one comparison refuses both ends of the
    // range.
    if (!aIndex.isValid() || size_t(aIndex.row()) >= rows.size())
        return {};
    const Row& row = rows[size_t(aIndex.row())];
    if (aRole == Qt::DisplayRole) {
        if (aIndex.column() == NameColumn)
            return row.caption;
        // Column 1 reads subItems[0] and so on; value() gives an empty string past the end, so a
        // row may hold fewer texts than there are columns.
        return row.subItems.value(aIndex.column() - 1);
    }
    if (aRole == Qt::CheckStateRole && aIndex.column() == NameColumn)
        return row.checked ? Qt::Checked : Qt::Unchecked;
    if (aRole == Qt::ToolTipRole && aIndex.column() == DownloadedColumn && progress) {
        const QString summary = progress->Summary(row.album.get());
        if (summary.isEmpty())
            return {};
        if (folder.isEmpty())
            return summary;
        return summary + QStringLiteral("\nПапка: ") + TAlbumFolder(folder, *row.album).Path();
    }
    return {};
}


bool TAlbumListModel::setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole)
{
    if (aRole != Qt::CheckStateRole || !aIndex.isValid() || aIndex.column() != NameColumn)
        return false;
    SetChecked(aIndex.row(), aValue.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags TAlbumListModel::flags(const QModelIndex& aIndex) const
{
    if (!aIndex.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (aIndex.column() == NameColumn)
        result |= Qt::ItemIsUserCheckable;
    return result;
}

QVariant TAlbumListModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const
{
    if (aOrientation != Qt::Horizontal || aRole != Qt::DisplayRole)
        return {};
    switch (aSection) {
    case NameColumn: return QStringLiteral("Название");
    case PhotosColumn: return QStringLiteral("Фотографий");
    case DownloadedColumn: return QStringLiteral("Загружено");
    default: return {};
    }
}

void TAlbumListModel::Clear()
{
    beginResetModel();
    rows.clear();
    endResetModel();
}

void TAlbumListModel::SetSorted(bool aSorted)
{
    sorted = aSorted;
    if (sorted)
        SortByCaption();
}

void TAlbumListModel::Append(std::vector<NewRow> aRows)
{
    if (aRows.empty())
        return;
    const int first = int(rows.size());
    // Qt takes the first and last new row, both inclusive: 2 albums added to 3 get rows 3 to 4.
    // With none, the last would fall before the first, hence the early return.
    beginInsertRows({}, first, first + int(aRows.size()) - 1);
    rows.reserve(rows.size() + aRows.size());
    for (NewRow& row : aRows)
        rows.push_back({std::move(row.album), QString(), std::move(row.subItems), false});
    endInsertRows();
}

void TAlbumListModel::SetCaption(int aRow, const QString& aCaption)
{
    rows.at(size_t(aRow)).caption = aCaption;
    emit dataChanged(index(aRow, NameColumn), index(aRow, NameColumn), {Qt::DisplayRole});
}

void TAlbumListModel::SetChecked(int aRow, bool aChecked)
{
    Row& row = rows.at(size_t(aRow));
    // An unchanged state emits nothing, so a listener that sets the same value again from
    // ItemChanged does not loop.
    if (row.checked == aChecked)
        return;
    row.checked = aChecked;
    emit dataChanged(index(aRow, NameColumn), index(aRow, NameColumn), {Qt::CheckStateRole});
    emit ItemChanged(aRow);
}

void TAlbumListModel::ShowDownloaded(const TYandexAlbum* aAlbum, const QString& aText)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].album.get() != aAlbum)
            continue;
        QStringList& sub = rows[i].subItems;
        // A row may have come with a shorter list; it is padded so that sub[1] exists.
        while (sub.size() < 2)
            sub.append(QString());
        sub[1] = aText;
        emit dataChanged(index(int(i), DownloadedColumn), index(int(i), DownloadedColumn), {Qt::DisplayRole});
        return;
    }
}

void TAlbumListModel::SortByCaption()
{
    // One collation key per row, then plain key comparisons: collating on every comparison would
    // cost a second for a hundred thousand albums. Equal captions keep their order.
    std::vector<platform::TextOrder::Key> keys;
    keys.reserve(rows.size());
    for (const Row& row : rows)
        keys.push_back(order.KeyOf(row.caption));
    std::vector<int> byCaption(rows.size());
    std::iota(byCaption.begin(), byCaption.end(), 0);
    // Only row numbers are sorted; the keys stay in the old row order and are looked up by those
    // numbers.
    std::stable_sort(byCaption.begin(), byCaption.end(), [&](int a, int b) { return keys[size_t(a)].Compare(keys[size_t(b)]) < 0; });

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newRowOf(rows.size());
    std::vector<Row> sortedRows;
    sortedRows.reserve(rows.size());
    for (size_t i = 0; i < byCaption.size(); ++i) {
        // The inverse of byCaption, from old row to new. Captions В, А, Б give byCaption {1, 2, 0}
        // and newRowOf {2, 0, 1}: В moves from row 0 to row 2.
        newRowOf[size_t(byCaption[i])] = int(i);
        sortedRows.push_back(std::move(rows[size_t(byCaption[i])]));
    }
    rows = std::move(sortedRows);
    // Persistent indexes, such as a view's selection, hold old row numbers; without this mapping
    // they would point at other albums after the sort.
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex& old : persistent)
        moved.append(index(newRowOf[size_t(old.row())], old.column()));
    changePersistentIndexList(persistent, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
