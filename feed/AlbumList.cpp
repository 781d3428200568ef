/*
 * Keeps the album rows in a vector whose positions are the row numbers callers use. Rows are
 * appended without captions, get them by row number, and are then sorted, so a sort or clear makes
 * earlier row numbers stale.
 */
#include "feed/AlbumList.h"

#include <algorithm>
#include <numeric>

std::vector<size_t> TAlbumList::SetSortedMoving(bool aSorted)
{
    sorted = aSorted;
    if (!aSorted)
        return {};
    // One collation key per row, then plain key comparisons: collating on every comparison would
    // cost a second for a hundred thousand albums. Equal captions keep their order.
    std::vector<platform::TextOrder::Key> keys;
    keys.reserve(rows.size());
    for (const Row& row : rows)
        keys.push_back(order.KeyOf(row.caption));
    std::vector<size_t> byCaption(rows.size());
    std::iota(byCaption.begin(), byCaption.end(), size_t(0));
    std::stable_sort(byCaption.begin(), byCaption.end(), [&](size_t a, size_t b) { return keys[a].Compare(keys[b]) < 0; });
    // Hides the member flag of the same name, which is already set above.
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    // Captions "b", "a" give byCaption {1, 0}; each old index occurs once, so no row is moved from
    // twice.
    for (size_t from : byCaption)
        sorted.push_back(std::move(rows[from]));
    rows = std::move(sorted);
    return byCaption;
}

void TAlbumList::Append(std::vector<NewRow> aRows)
{
    rows.reserve(rows.size() + aRows.size());
    for (NewRow& row : aRows)
        rows.push_back({std::move(row.album), QString(), std::move(row.subItems)});
}

int TAlbumList::RowOf(std::int32_t aId) const
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].album->id == aId)
            return int(i);
    return -1;
}

void TAlbumList::SetSubItem(int aRow, int aIndex, const QString& aText)
{
    QStringList& subItems = rows.at(size_t(aRow)).subItems;
    // Index 1 on an empty list appends two empty texts first.
    while (subItems.size() <= aIndex)
        subItems.append(QString());
    subItems[aIndex] = aText;
}
