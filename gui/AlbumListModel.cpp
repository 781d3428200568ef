/*
 * Presents the album rows to Qt views and keeps a check flag for each row in a parallel vector,
 * which must match the list in length and order. Changes to the rows are wrapped in the
 * notifications Qt expects, so attached views stay in step. A tick arrives through setData and
 * goes out as ItemChanged; progress reports arrive through the subscription and end in the
 * downloaded cell.
 */
#include "gui/AlbumListModel.h"

#include "app/Words.h"
#include "feed/AlbumFolder.h"

TAlbumListModel::TAlbumListModel(QObject* aParent) : QAbstractTableModel(aParent) {}

TAlbumListModel::~TAlbumListModel()
{
    // The subscribed callback holds a bare this, and the shared progress may outlive the model.
    SetProgress(nullptr);
}

int TAlbumListModel::rowCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : list.RowCount();
}

int TAlbumListModel::columnCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : ColumnCount;
}

QVariant TAlbumListModel::data(const QModelIndex& aIndex, int aRole) const
{
    if (!aIndex.isValid() || aIndex.row() >= list.RowCount())
        return {};
    const int row = aIndex.row();
    if (aRole == Qt::DisplayRole) {
        if (aIndex.column() == NameColumn)
            return list.Caption(row);
        // Sub-items leave out the caption, so PhotosColumn (1) reads sub-item 0 and
        // DownloadedColumn (2) reads sub-item 1.
        return list.SubItem(row, aIndex.column() - 1);
    }
    if (aRole == Qt::CheckStateRole && aIndex.column() == NameColumn)
        return checked[size_t(row)] ? Qt::Checked : Qt::Unchecked;
    if (aRole == Qt::ToolTipRole && aIndex.column() == DownloadedColumn && progress) {
        const TYandexAlbum& album = *list.Album(row);
        const QString tip = words::AlbumToolTip(progress->CountsOf(&album),
                                                folder.isEmpty() ? QString() : TAlbumFolder(folder, album).Path());
        if (tip.isEmpty())
            return {};
        return tip;
    }
    return {};
}

bool TAlbumListModel::setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole)
{
    if (aRole != Qt::CheckStateRole || !aIndex.isValid() || aIndex.column() != NameColumn)
        return false;
    // Any state other than Checked, a partial one included, clears the box.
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
    list.Clear();
    checked.clear();
    endResetModel();
}

void TAlbumListModel::SetSorted(bool aSorted)
{
    if (!aSorted) {
        list.SetSorted(false);
        return;
    }
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // from[i] is the former row of what now stands at row i. With from = {2, 0, 1}, newRowOf
    // becomes {1, 2, 0}: the flag of old row 2 moves to row 0, and so does a persistent index on
    // it. Views must hear of the change before this call, while their indexes still match the old
    // order.
    const std::vector<size_t> from = list.SetSortedMoving(true);
    std::vector<int> newRowOf(from.size());
    std::vector<bool> checks(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        newRowOf[from[i]] = int(i);
        checks[i] = checked[from[i]];
    }
    checked = std::move(checks);
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const QModelIndex& old : persistent)
        moved.append(index(newRowOf[size_t(old.row())], old.column()));
    changePersistentIndexList(persistent, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TAlbumListModel::Append(std::vector<NewRow> aRows)
{
    // An empty batch would give beginInsertRows a last row before its first, which Qt does not
    // allow.
    if (aRows.empty())
        return;
    const int first = list.RowCount();
    beginInsertRows({}, first, first + int(aRows.size()) - 1);
    checked.resize(checked.size() + aRows.size(), false);
    list.Append(std::move(aRows));
    endInsertRows();
}

void TAlbumListModel::SetCaption(int aRow, const QString& aCaption)
{
    list.SetCaption(aRow, aCaption);
    emit dataChanged(index(aRow, NameColumn), index(aRow, NameColumn), {Qt::DisplayRole});
}

void TAlbumListModel::SetChecked(int aRow, bool aChecked)
{
    // A row out of range throws from at(), and an unchanged state ends here, so ItemChanged is
    // emitted only for a real change. The flag is stored before the signals, so a slot that asks
    // Checked gets the new state.
    if (checked.at(size_t(aRow)) == aChecked)
        return;
    checked[size_t(aRow)] = aChecked;
    emit dataChanged(index(aRow, NameColumn), index(aRow, NameColumn), {Qt::CheckStateRole});
    emit ItemChanged(aRow);
}

void TAlbumListModel::SetProgress(std::shared_ptr<TDownloadProgress> aProgress)
{
    // The number in subscription belongs to the old progress, so it is given back before either
    // member is replaced.
    if (progress)
        progress->Unsubscribe(subscription);
    progress = std::move(aProgress);
    subscription = -1;
    if (!progress)
        return;
    subscription = progress->Subscribe([this](const TYandexAlbum& aAlbum, std::optional<int> aOnDisk) {
        // A report without a count leaves the cell as it was.
        if (aOnDisk)
            ShowDownloaded(&aAlbum, words::DownloadedCell(*aOnDisk));
    });
}

void TAlbumListModel::ShowDownloaded(const TYandexAlbum* aAlbum, const QString& aText)
{
    for (int row = 0; row < list.RowCount(); ++row) {
        // Rows are matched by the record's address, not by the album's number or name.
        if (list.Album(row) != aAlbum)
            continue;
        list.SetSubItem(row, 1, aText);
        emit dataChanged(index(row, DownloadedColumn), index(row, DownloadedColumn), {Qt::DisplayRole});
        return;
    }
}
