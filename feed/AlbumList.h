#pragma once

#include "feed/AlbumRows.h"
#include "platform/TextCompare.h"

#include <memory>
#include <vector>

// The owner's albums as the album-list load leaves them, in the window's order: by caption, in
// the user's locale, equal captions in feed order. A list without a view or check boxes: the
// window's model shows it with them, the programs that download without a window use it bare.
class TAlbumList : public TAlbumRows {
public:
    void Clear() override { rows.clear(); }
    void SetSorted(bool aSorted) override { (void)SetSortedMoving(aSorted); }
    // What SetSorted does; when it sorts, it also tells where each row stood before: the row now
    // at i stood at the result's [i]. Empty when it does not sort.
    std::vector<size_t> SetSortedMoving(bool aSorted);
    bool Sorted() const { return sorted; }
    void Append(std::vector<NewRow> aRows) override;
    int RowCount() const override { return int(rows.size()); }
    TYandexAlbum* Album(int aRow) const override { return rows.at(size_t(aRow)).album.get(); }
    void SetCaption(int aRow, const QString& aCaption) override { rows.at(size_t(aRow)).caption = aCaption; }

    std::shared_ptr<TYandexAlbum> SharedAlbum(int aRow) const { return rows.at(size_t(aRow)).album; }
    QString Caption(int aRow) const { return rows.at(size_t(aRow)).caption; }
    // The row's photo count (0) and downloaded count (1), as the load wrote them or SetSubItem
    // set them since.
    QString SubItem(int aRow, int aIndex) const { return rows.at(size_t(aRow)).subItems.value(aIndex); }
    // Sets a sub-item; a row with fewer gets empty ones up to it.
    void SetSubItem(int aRow, int aIndex, const QString& aText);
    // The first row of album number aId; -1 when the owner has none.
    int RowOf(std::int32_t aId) const;

private:
    struct Row {
        std::shared_ptr<TYandexAlbum> album;
        QString caption;
        QStringList subItems;
    };

    std::vector<Row> rows;
    bool sorted = false;
    platform::TextOrder order;
};
