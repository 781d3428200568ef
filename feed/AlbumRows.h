#pragma once

#include "feed/YandexAlbum.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// What the album-list load needs of the list that shows it.
class TAlbumRows {
public:
    struct NewRow {
        std::shared_ptr<TYandexAlbum> album;
        QStringList subItems;
    };

    virtual ~TAlbumRows() = default;

    // Removes every row; the records stay alive for whoever else holds them.
    virtual void Clear() = 0;
    // Off keeps the current order; on sorts by caption at once.
    virtual void SetSorted(bool aSorted) = 0;
    // Appends at the end, unsorted, with empty captions.
    virtual void Append(std::vector<NewRow> aRows) = 0;
    virtual int RowCount() const = 0;
    virtual TYandexAlbum* Album(int aRow) const = 0;
    virtual void SetCaption(int aRow, const QString& aCaption) = 0;
};
