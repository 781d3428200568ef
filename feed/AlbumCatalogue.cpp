#include "feed/AlbumCatalogue.h"

#include "feed/AlbumFolder.h"
#include "feed/FeedPages.h"
#include "feed/LineToArray.h"
#include "feed/StrToInt.h"
#include "platform/Files.h"

#include <QHash>

#include <stdexcept>

namespace catalogue {
namespace {

// What TLineToArray(...).Item(0) gives, without copying the rest.
QString FirstFragment(QStringView aText, QStringView aStart, QStringView aFinish)
{
    QString first;
    ScanFragments(aText, aStart, aFinish, [&](QStringView aFragment) {
        first = aFragment.toString();
        return false;
    });
    return first;
}

// Links every record to the first listed album whose id is its parent's number. A parent that
// is not listed is never found, so passes stop once one links nothing, not once none is unlinked.
void LinkParents(TAlbumRows& aRows)
{
    const int rows = aRows.RowCount();
    QHash<std::int32_t, TYandexAlbum*> firstById;
    firstById.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        TYandexAlbum* album = aRows.Album(i);
        if (!firstById.contains(album->id))
            firstById.insert(album->id, album);
    }
    bool linked = true;
    while (linked) {
        linked = false;
        for (int i = 0; i < rows; ++i) {
            TYandexAlbum* album = aRows.Album(i);
            if (album->relAlbumID == 0 || album->relAlbum)
                continue;
            if (TYandexAlbum* parent = firstById.value(album->relAlbumID)) {
                album->relAlbum = parent;
                linked = true;
            }
        }
    }
}

// Reads the entries of one page after those already read. A malformed entry throws; the rows
// before it stay in aRows.
void ReadEntries(QStringView aPage, const QString& aUserName, std::vector<TAlbumRows::NewRow>& aRows)
{
    // the entries are read where they stand in the page, not copied out first
    const QString notYet = QStringLiteral("0");
    ScanFragments(aPage, kEntryStart, kEntryFinish, [&](QStringView aEntry) {
        auto album = ReadEntry(aEntry, aUserName);
        const QString count = QString::number(album->count);
        aRows.push_back({std::move(album), {count, notYet}});
        return true;
    });
}

// Lists the rows read, links parents, sets captions and sorts, once for the whole feed.
void ShowAlbums(std::vector<TAlbumRows::NewRow> aAlbums, TAlbumRows& aRows)
{
    aRows.Append(std::move(aAlbums));
    LinkParents(aRows);
    for (int i = 0, n = aRows.RowCount(); i < n; ++i)
        aRows.SetCaption(i, aRows.Album(i)->FullName());
    aRows.SetSorted(true);
}

} // namespace

QString TrimUserName(const QString& aText)
{
    qsizetype first = 0;
    qsizetype last = aText.size();
    while (first < last && aText[first].unicode() <= 0x20)
        ++first;
    while (last > first && aText[last - 1].unicode() <= 0x20)
        --last;
    return aText.mid(first, last - first);
}

void CheckUserName(const QString& aUserName)
{
    // The owner's folder bears the name: one that leaves the folder tree, or one the system would
    // read as a device or a stream or keep without its trailing dot, would fail every image or
    // save them elsewhere than it says. An empty name is sent as typed (the folder is then the
    // images' folder itself).
    if (!aUserName.isEmpty() && (!TAlbumFolder::SafeName(aUserName) || !platform::KeptAsNamed(aUserName)))
        throw std::invalid_argument("'" + aUserName.toStdString() + "' is not a valid user name");
}

QString AlbumFeedAddress(const QString& aApiBase, const QString& aUserName)
{
    const QByteArray segment = aUserName.toUtf8().toPercentEncoding();
    return aApiBase + QStringLiteral("/api/users/") + QString::fromLatin1(segment) + QStringLiteral("/albums/");
}

std::shared_ptr<TYandexAlbum> ReadEntry(QStringView aEntry, const QString& aUserName)
{
    auto album = std::make_shared<TYandexAlbum>();
    album->username = aUserName;
    album->name = FirstFragment(aEntry, QStringLiteral("<title>"), QStringLiteral("</title>"));
    album->photosURL = FirstFragment(aEntry, QStringLiteral("<link href=\""), QStringLiteral("\" rel=\"photos\" />"));
    album->count = StrToInt(FirstFragment(aEntry, QStringLiteral("<f:image-count value=\""), QStringLiteral("\" />")));
    album->id = StrToInt(FirstFragment(aEntry, QStringLiteral(":album:"), QStringLiteral("</id>")));
    const QString parent = FirstFragment(aEntry, QStringLiteral("/album/"), QStringLiteral("/\" rel=\"album\" />"));
    album->relAlbumID = parent.isEmpty() ? 0 : StrToInt(parent);
    return album;
}

void FillAlbums(const QString& aFeed, const QString& aUserName, TAlbumRows& aRows)
{
    std::vector<TAlbumRows::NewRow> rows;
    try {
        ReadEntries(aFeed, aUserName, rows);
    } catch (...) {
        // the entries read before the malformed one stay listed, as they were appended
        aRows.Append(std::move(rows));
        throw;
    }
    ShowAlbums(std::move(rows), aRows);
}

void LoadAlbums(const QString& aApiBase, const QString& aTypedName, TAlbumRows& aRows, net::HttpLimits aLimits,
                net::ConnectionPool* aConnections)
{
    LoadAlbums(aApiBase, aTypedName, aRows,
               [aLimits, aConnections](const QString& aAddress) { return net::HttpClient(aLimits, aConnections).GetText(aAddress); });
}

void LoadAlbums(const QString& aApiBase, const QString& aTypedName, TAlbumRows& aRows, const PageReader& aReadPage)
{
    const QString userName = TrimUserName(aTypedName);
    CheckUserName(userName);
    aRows.Clear();
    aRows.SetSorted(false);
    TFeedPages pages(AlbumFeedAddress(aApiBase, userName));
    std::vector<TAlbumRows::NewRow> rows;
    bool more = true;
    while (more) {
        // a page that cannot be read ends the load before anything is listed
        const QString page = aReadPage(pages.Address());
        try {
            ReadEntries(page, userName, rows);
        } catch (...) {
            // as in a one-page feed: the entries before the malformed one stay listed
            aRows.Append(std::move(rows));
            throw;
        }
        more = pages.Advance(page);
    }
    ShowAlbums(std::move(rows), aRows);
    if (!pages.Refused().isEmpty())
        throw std::runtime_error(QStringLiteral("Список альбомов получен не полностью: %1").arg(pages.Refused()).toStdString());
}

} // namespace catalogue


