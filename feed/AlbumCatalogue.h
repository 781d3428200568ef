#pragma once

#include "feed/AlbumRows.h"
#include "net/HttpClient.h"

#include <QString>

#include <functional>

namespace catalogue {

inline const QString kEntryStart = QStringLiteral("<entry>");
inline const QString kEntryFinish = QStringLiteral("</entry>");
// An image of an album's photo feed: the address of a content element whose type follows it.
inline const QString kImageStart = QStringLiteral("<content src=\"");
inline const QString kImageFinish = QStringLiteral("\" type=\"image/*\" />");

// Drops every leading and trailing character up to U+0020 (blanks and control characters).
QString TrimUserName(const QString& aText);

// Throws for a user name that would change the request path or, later, leave the download
// folder: ".", "..", or one holding "/", "\" or a control character; and for one that the system
// would not keep as a folder of that name (on Windows: "CON", "nul.txt", "a:b", "dot.").
void CheckUserName(const QString& aUserName);

// The album feed of a user: the name goes in as one percent-encoded path segment.
QString AlbumFeedAddress(const QString& aApiBase, const QString& aUserName);

// Reads one album entry into a new record; throws when a number field is not a number.
std::shared_ptr<TYandexAlbum> ReadEntry(QStringView aEntry, const QString& aUserName);

// Makes the rows of a feed text: one per entry, parents linked, captions set, sorted by caption.
// When an entry's number is malformed the rows before it stay, without captions and unsorted.
void FillAlbums(const QString& aFeed, const QString& aUserName, TAlbumRows& aRows);

// Reads one page of a feed as text; throws when it cannot.
using PageReader = std::function<QString(const QString& aAddress)>;

// The whole load behind the button: the typed text in, the rows out. Every page of the album feed
// is read, in order, and their entries make the rows as one feed would. Every failure throws with
// a message for the error box: a page that cannot be read leaves the list empty; a next page that
// is not followed leaves the rows read so far listed, and then throws.
void LoadAlbums(const QString& aApiBase, const QString& aTypedName, TAlbumRows& aRows,
                net::HttpLimits aLimits = {}, net::ConnectionPool* aConnections = nullptr);
// The same load with the pages read by aReadPage.
void LoadAlbums(const QString& aApiBase, const QString& aTypedName, TAlbumRows& aRows, const PageReader& aReadPage);

} // namespace catalogue
