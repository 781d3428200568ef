#pragma once

#include <QString>

#include <cstdint>

// One album of the list. Made by the album-list load on the GUI thread; afterwards download tasks
// only read username, id and photosURL, and downloaded changes only on the GUI thread.
// Rows and tasks share ownership, so a record outlives a reload for as long as a task uses it.
class TYandexAlbum {
public:
    QString photosURL;           // the album's photo feed, exactly as the entry writes it
    QString name;                // title as written: character references are not decoded
    QString username;            // owner's user name as typed, trimmed
    std::int32_t count = 0;      // photos the service reports
    std::int32_t id = 0;         // the album's number
    std::int32_t relAlbumID = 0; // parent album's number, 0 when there is none
    std::int32_t downloaded = 0; // image tasks of this album that have finished
    // The parent's record once linked. Not owning: parents are listed in the same load as their
    // children, and only a listed record's FullName is ever asked for.
    TYandexAlbum* relAlbum = nullptr;

    // Parents first, joined by " \ ". Where the parents loop back on themselves, each album of the
    // loop is named once and the chain ends at the album whose parent was already named.
    QString FullName() const;
};
