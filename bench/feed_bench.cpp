// Feed reading at scale: the fragment extractor on ordinary and hostile texts, and the album-list
// load (entries read, parents linked, rows made, sorted) for growing feeds. Sizes grow tenfold so
// that linear growth shows as tenfold times. The same 100,000 albums are also loaded as one page
// and as 1,000 pages of 100 that each name the next: paging must cost little beside the entries.
#include "gui/AlbumListModel.h"
#include "feed/AlbumCatalogue.h"
#include "feed/LineToArray.h"

#include <QCoreApplication>
#include <QHash>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <stdexcept>

namespace {

QString AlbumEntry(int aNumber, int aAlbums)
{
    QString entry = QStringLiteral("<entry><id>urn:yandex:fotki:u:album:%1</id><title>Альбом номер %2</title>"
                                   "<link href=\"http://h/api/users/u/album/%1/\" rel=\"self\" />"
                                   "<link href=\"http://h/api/users/u/album/%1/photos/\" rel=\"photos\" />")
                        .arg(aNumber)
                        .arg((aNumber * 7919) % aAlbums);
    // two albums in three have a parent, some listed after them
    if (aNumber % 3 != 0)
        entry += QStringLiteral("<link href=\"http://h/api/users/u/album/%1/\" rel=\"album\" />").arg((aNumber * 31) % aAlbums + 1);
    return entry + QStringLiteral("<f:image-count value=\"%1\" /></entry>\n").arg(aNumber % 500);
}

QString AlbumFeed(int aAlbums)
{
    QString feed = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><feed>");
    feed.reserve(qsizetype(aAlbums) * 420);
    for (int i = 1; i <= aAlbums; ++i)
        feed += AlbumEntry(i, aAlbums);
    return feed + QStringLiteral("</feed>");
}

const QString kPagedBase = QStringLiteral("http://h");

// The pages of an album feed by their addresses, as the service would serve them: aPerPage
// entries each, every page but the last naming the next by a relative address.
QHash<QString, QString> AlbumFeedPages(int aAlbums, int aPerPage)
{
    const QString first = catalogue::AlbumFeedAddress(kPagedBase, QStringLiteral("u"));
    QHash<QString, QString> pages;
    const int count = (aAlbums + aPerPage - 1) / aPerPage;
    for (int page = 1; page <= count; ++page) {
        QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><feed><title>u</title>");
        if (page < count)
            text += QStringLiteral("<link rel=\"next\" href=\"?page=%1&amp;limit=%2\" />").arg(page + 1).arg(aPerPage);
        for (int i = (page - 1) * aPerPage + 1; i <= std::min(aAlbums, page * aPerPage); ++i)
            text += AlbumEntry(i, aAlbums);
        text += QStringLiteral("</feed>");
        pages.insert(page == 1 ? first : first + QStringLiteral("?page=%1&limit=%2").arg(page).arg(aPerPage), text);
    }
    return pages;
}

void Extract_OrdinaryFeed(benchmark::State& aState)
{
    const QString feed = AlbumFeed(int(aState.range(0)));
    for (auto _ : aState) {
        TLineToArray entries(feed, QStringLiteral("<entry>"), QStringLiteral("</entry>"));
        benchmark::DoNotOptimize(entries.arr);
    }
    aState.SetBytesProcessed(aState.iterations() * feed.size() * 2);
    aState.SetComplexityN(feed.size());
}
BENCHMARK(Extract_OrdinaryFeed)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Opening markers and no closing one: a naive scan searches the rest of the text from each.
void Extract_OpeningsWithoutClosing(benchmark::State& aState)
{
    const QString text = QStringLiteral("<entry>").repeated(aState.range(0) / 7);
    for (auto _ : aState) {
        TLineToArray fragments(text, QStringLiteral("<entry>"), QStringLiteral("</entry>"));
        benchmark::DoNotOptimize(fragments.arr);
    }
    aState.SetBytesProcessed(aState.iterations() * text.size() * 2);
    aState.SetComplexityN(text.size());
}
BENCHMARK(Extract_OpeningsWithoutClosing)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Many openings before a single closing: each candidate holds the next opening and is dropped.
void Extract_OpeningsBeforeOneClosing(benchmark::State& aState)
{
    const QString text = QStringLiteral("<t>x").repeated(aState.range(0)) + QStringLiteral("</t>");
    for (auto _ : aState) {
        TLineToArray fragments(text, QStringLiteral("<t>"), QStringLiteral("</t>"));
        benchmark::DoNotOptimize(fragments.arr);
    }
    aState.SetComplexityN(aState.range(0));
}
BENCHMARK(Extract_OpeningsBeforeOneClosing)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The same marker on both sides, a marker every other character.
void Extract_SameMarkerEverywhere(benchmark::State& aState)
{
    const QString text = QStringLiteral("|a").repeated(aState.range(0));
    for (auto _ : aState) {
        TLineToArray fragments(text, QStringLiteral("|"), QStringLiteral("|"));
        benchmark::DoNotOptimize(fragments.arr);
    }
    aState.SetComplexityN(aState.range(0));
}
BENCHMARK(Extract_SameMarkerEverywhere)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// What the button does once the feed text has arrived: entries read, parents linked, rows made,
// captions set, sorted by the locale's order.
void CatalogueLoad(benchmark::State& aState)
{
    const QString feed = AlbumFeed(int(aState.range(0)));
    for (auto _ : aState) {
        TAlbumListModel rows;
        catalogue::FillAlbums(feed, QStringLiteral("u"), rows);
        benchmark::DoNotOptimize(rows.RowCount());
    }
    aState.SetItemsProcessed(aState.iterations() * aState.range(0));
    aState.SetComplexityN(aState.range(0));
}
BENCHMARK(CatalogueLoad)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);

// The whole load behind the button, its pages read from memory: 100,000 albums in one page, or in
// pages of range(0) albums.
void CatalogueLoad_Paged(benchmark::State& aState)
{
    const int albums = 100000;
    const QHash<QString, QString> pages = AlbumFeedPages(albums, int(aState.range(0)));
    const catalogue::PageReader read = [&](const QString& aAddress) {
        const auto page = pages.find(aAddress);
        if (page == pages.end())
            throw std::runtime_error("no page at " + aAddress.toStdString());
        return *page;
    };
    for (auto _ : aState) {
        TAlbumListModel rows;
        catalogue::LoadAlbums(kPagedBase, QStringLiteral("u"), rows, read);
        if (rows.RowCount() != albums)
            aState.SkipWithError("not every album was listed");
    }
    aState.counters["pages"] = double(pages.size());
    aState.SetItemsProcessed(aState.iterations() * albums);
}
BENCHMARK(CatalogueLoad_Paged)->ArgName("per_page")->Arg(100000)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // glibc hands freed memory back to the system between iterations and faults it in again in
    // the next; at 100,000 albums that alone would triple the times and hide how the work grows
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
