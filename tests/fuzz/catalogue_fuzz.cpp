// The album-list load on any feed text: rows, links, captions and order stay consistent, and a
// malformed number fails with its message, never a crash.
#include "gui/AlbumListModel.h"
#include "feed/AlbumCatalogue.h"
#include "tests/fuzz/FuzzText.h"

#include <QCoreApplication>

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QString feed = FuzzText(aData, aSize);
    TAlbumListModel rows;
    try {
        catalogue::FillAlbums(feed, QStringLiteral("u"), rows);
    } catch (const std::invalid_argument&) {
        if (rows.Sorted())
            std::abort();
        for (int i = 0; i < rows.RowCount(); ++i)
            if (!rows.Caption(i).isEmpty() || rows.Album(i)->relAlbum)
                std::abort();
        return 0;
    }
    if (!rows.Sorted())
        std::abort();
    for (int i = 0; i < rows.RowCount(); ++i) {
        const TYandexAlbum* album = rows.Album(i);
        if (rows.Caption(i) != album->FullName() || rows.SubItem(i, 0) != QString::number(album->count)
            || rows.SubItem(i, 1) != QStringLiteral("0"))
            std::abort();
        if (album->relAlbum && album->relAlbum->id != album->relAlbumID)
            std::abort();
    }
    return 0;
}
