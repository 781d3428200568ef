/*
 * Checks the album feed code from the bottom up: cutting text between markers, parsing integers,
 * building full names and folders, then following feed pages and filling an album list. The upper
 * tests lean on the lower rules, so a broken integer message or page refusal shows up both in its
 * own test and in the load tests that pass that text on. Most tests walk a table of cases and name
 * the current one with SCOPED_TRACE. Each test builds its own lists, folders and servers, so the
 * tests can run in any order. Loading is tried against a local server, and with a page-reading
 * function passed in where the number or content of pages matters.
 */
#include "feed/AlbumCatalogue.h"
#include "feed/AlbumFolder.h"
#include "feed/AlbumList.h"
#include "feed/FeedPages.h"
#include "feed/LineToArray.h"
#include "feed/PageLink.h"
#include "feed/StrToInt.h"
#include "platform/TextCompare.h"
#include "tests/support/RawServer.h"
#include "tests/support/SampleService.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using testing_support::RawServer;
using testing_support::SampleService;

namespace {

// One row of the marker table. The question is printed as the trace when a row fails; text, start
// and finish go to TLineToArray in that order.
struct ExtractCase {
    const char* question;
    QString text, start, finish;
    QStringList expected;
};

// Builds one feed entry, with the same id in its urn and both of its own links. The title goes in
// as given, so a test that wants a valid ampersand must pass it escaped. An empty parent leaves
// out the album link, which is how a top-level album looks in the feed.
QString Entry(const QString& aId, const QString& aTitle, const QString& aParent = {}, const QString& aCount = QStringLiteral("3"))
{
    // The self and photos links share their opening text and differ after the address. Reading the
    // photos address therefore depends on taking the opening marker nearest to the wanted closing
    // text. Both arguments go in with one arg call, so a percent sign in the id is not taken for a
    // placeholder.
    QString entry = QStringLiteral("<entry><id>urn:yandex:fotki:u:album:%1</id><title>%2</title>"
                                   "<link href=\"http://h/api/users/u/album/%1/\" rel=\"self\" />"
                                   "<link href=\"http://h/api/users/u/album/%1/photos/\" rel=\"photos\" />")
                        .arg(aId, aTitle);
    if (!aParent.isEmpty())
        entry += QStringLiteral("<link href=\"http://h/api/users/u/album/%1/\" rel=\"album\" />").arg(aParent);
    // Null and empty differ here: a null count drops the whole element, while an empty string
    // would still write one with an empty value. The malformed number test uses the null form to
    // get an entry without a count.
    if (!aCount.isNull())
        entry += QStringLiteral("<f:image-count value=\"%1\" />").arg(aCount);
    return entry + QStringLiteral("</entry>\n");
}

// Reads the captions in row order, so one comparison checks both the texts and the sorting.
QStringList Captions(const TAlbumList& aModel)
{
    QStringList captions;
    for (int i = 0; i < aModel.RowCount(); ++i)
        captions << aModel.Caption(i);
    return captions;
}

} // namespace

TEST(LineToArray, CutsFragmentsAsTheRulesSay)
{
    // Two rows show how the scan moves. In "[s]x[s]y[f]z[f]" the second opening replaces the
    // first, giving y, and z is dropped because no opening precedes its closing. In "|a|b|c|d|e"
    // the bar that closes a is used up, so b is skipped, c is next, and the bar before e is never
    // closed. The overlap row gives nothing because the search for "bc" starts after "ab", where
    // just c is left.
    const ExtractCase cases[] = {
        {"no opening marker: nothing?", "plain text", "<", ">", {}},
        {"an opening marker never closed: nothing?", "a<b<c", "<", ">", {}},
        {"an empty pair, then a pair around one character: only that character?", "<><x>", "<", ">", {"x"}},
        {"two openings before one closing: only the short fragment?", "[s]x[s]y[f]z[f]", "[s]", "[f]", {"y"}},
        {"every fragment in order?", "<t>1</t>..<t>2</t><t>3</t>", "<t>", "</t>", {"1", "2", "3"}},
        {"same marker on both sides: first-second, third-fourth?", "|a|b|c|d|e", "|", "|", {"a", "c"}},
        {"an empty opening marker: nothing?", "abc", "", "c", {}},
        {"an empty closing marker: nothing?", "abc", "a", "", {}},
        {"case matters?", "<T>no</T><t>yes</t>", "<t>", "</t>", {"yes"}},
        {"a closing marker overlapping the opening one: nothing?", "abc", "ab", "bc", {}},
        {"several link elements, one with the wanted closing text?",
         "<link href=\"a\" rel=\"self\" /><link href=\"b\" rel=\"photos\" /><link href=\"c\" rel=\"album\" />",
         "<link href=\"", "\" rel=\"photos\" />", {"b"}},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.question);
        const TLineToArray fragments(c.text, c.start, c.finish);
        EXPECT_EQ(fragments.arr, c.expected);
        EXPECT_EQ(fragments.Count(), c.expected.size());
        // Count() is the first index past the end. Reading there or further gives an empty string,
        // so callers may ask for a missing fragment without checking first.
        EXPECT_EQ(fragments.Item(fragments.Count()), QString());
        EXPECT_EQ(fragments.Item(fragments.Count() + 5), QString());
    }
}

TEST(StrToInt, AcceptsExactlyTheIntegerForms)
{
    // Leading spaces, then a sign, then a $, x or 0x prefix may come before the digits: "-$10" is
    // minus 16. The minus has to be known before the range check, because 2147483648 fits only as
    // a negative number.
    const std::pair<const char*, std::int32_t> good[] = {
        {"0", 0}, {"42", 42}, {"  42", 42}, {"+7", 7}, {"-7", -7}, {"007", 7}, {"$1F", 31}, {"x1f", 31}, {"X1F", 31},
        {"0x10", 16}, {"0X10", 16}, {"-$10", -16}, {" +0x7fffffff", INT32_MAX}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"-0x80000000", INT32_MIN},
    };
    for (const auto& [text, value] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(StrToInt(QString::fromUtf8(text)), value);
    }
    // Spaces are accepted in front but not behind, and a tab not even in front. "$80000000" is
    // refused rather than wrapped to a negative value, although "-0x80000000" is accepted above.
    // Digits outside ASCII are refused too.
    const char* bad[] = {"", " ", "12a", "12 ", "\t5", "2147483648", "-2147483649", "$", "0x", "+", "+-1", "1 2",
                         "$80000000", "99999999999999999999", "１２", "0x-1", "$ 1"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(StrToInt(QString::fromUtf8(text)), std::invalid_argument);
    }
    // The list above already proves that this text throws, so this block checks the wording. The
    // album tests expect the same sentence to reach the caller of a fill or load unchanged.
    try {
        StrToInt(QStringLiteral("12a"));
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "'12a' is not a valid integer value");
    }
}

TEST(FullName, JoinsParentsAndEndsOnLoopsAndLongChains)
{
    TYandexAlbum top, middle, leaf;
    top.name = QStringLiteral("Семья");
    middle.name = QStringLiteral("Дети");
    leaf.name = QStringLiteral("Первый класс");
    // Parents are plain pointers to other albums, so every album in a chain must outlive the call
    // to FullName.
    middle.relAlbum = &top;
    leaf.relAlbum = &middle;
    EXPECT_EQ(leaf.FullName(), QStringLiteral("Семья \\ Дети \\ Первый класс"));

    // a loop names each of its albums once, ending with the album asked about
    TYandexAlbum a, b;
    a.name = QStringLiteral("A");
    b.name = QStringLiteral("B");
    // Starting at A the walk goes to B and comes back to A, where it stops. The names are joined
    // outermost first, so A ends its own caption.
    a.relAlbum = &b;
    b.relAlbum = &a;
    EXPECT_EQ(a.FullName(), QStringLiteral("B \\ A"));
    TYandexAlbum self;
    self.name = QStringLiteral("S");
    self.relAlbum = &self;
    EXPECT_EQ(self.FullName(), QStringLiteral("S"));

    // far deeper than any stack would allow recursion, and a loop at the far end
    std::vector<TYandexAlbum> chain(100000);
    // The vector has its full size before any address is taken; growing it afterwards would leave
    // the parent pointers dangling.
    for (size_t i = 0; i < chain.size(); ++i) {
        chain[i].name = QStringLiteral("n");
        // The last album points back to index 50000, not to the start. The walk thus enters a loop
        // that does not contain the album asked about, and a check that compares with the first
        // album alone would run forever.
        chain[i].relAlbum = i + 1 < chain.size() ? &chain[i + 1] : &chain[chain.size() / 2];
    }
    // One character for each of 100000 names plus three for each of the 99999 separators makes
    // 399997. A name visited twice or left out would change the length.
    EXPECT_EQ(chain[0].FullName().size(), 100000 * 4 - 3);
}

TEST(AlbumCatalogue, UserNamesAreTrimmedCheckedAndEncoded)
{
    // Trimming takes spaces and control characters off both ends and leaves the inside alone. A
    // no-break space is not trimmed, as the next check shows.
    EXPECT_EQ(catalogue::TrimUserName(QStringLiteral(" \t bob \r\n\x01")), QStringLiteral("bob"));
    EXPECT_EQ(catalogue::TrimUserName(QStringLiteral("\u00a0a b\u00a0")), QStringLiteral("\u00a0a b\u00a0"));
    // The user name becomes a folder name under the photo root, so names that mean a folder
    // themselves, contain a separator or hold a control character are refused on every system.
    for (const QString& name : {QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"), QStringLiteral("a\\b"), QStringLiteral("a\x01b")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_THROW(catalogue::CheckUserName(name), std::invalid_argument);
    }
    // An empty name passes the check, and two leading dots are fine as long as more follows.
    for (const QString& name : {QString(), QStringLiteral("primer-login"), QStringLiteral("..a"), QStringLiteral("a b")})
        EXPECT_NO_THROW(catalogue::CheckUserName(name));
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
#endif
    // names Windows cannot hold as a folder: a device, a stream, a name it would keep shortened
    const struct {
        const char* name;
        bool refused;
    } systemCases[] = {
        {"CON", windows},       {"con", windows},       {"PRN", windows},    {"AUX", windows},
        {"NUL", windows},       {"nul.txt", windows},   {"COM1", windows},   {"com9.tar.gz", windows},
        {"LPT1", windows},      {"Lpt9", windows},      {"AUX .x", windows}, {"tochka.", windows},
        {"a:b", windows},       {"a*b", windows},       {"a?b", windows},    {"a|b", windows},
        {"a\"b", windows},      {"a<b>", windows},
        {"CONSOLE", false},     {"COM10", false},       {"LPT", false},      {"xCON", false},
        {"tochka.ru", false},   {".tochka", false},
    };
    for (const auto& c : systemCases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            // the message the other refused names get
            try {
                catalogue::CheckUserName(QString::fromUtf8(c.name));
                // Reached when the check returns normally; without it, a name wrongly accepted
                // would pass this branch unnoticed.
                ADD_FAILURE() << "not refused";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), "'" + std::string(c.name) + "' is not a valid user name");
            }
        } else {
            EXPECT_NO_THROW(catalogue::CheckUserName(QString::fromUtf8(c.name)));
        }
    }
    const QString base = QStringLiteral("http://h");
    // Letters, digits, hyphen, dot, underscore and tilde go into the address as they are.
    EXPECT_EQ(catalogue::AlbumFeedAddress(base, QStringLiteral("primer-login.A_b~9")), QStringLiteral("http://h/api/users/primer-login.A_b~9/albums/"));
    // The percent sign is encoded as well, to %25. The function therefore expects a plain name,
    // and one that is already encoded would be encoded twice.
    EXPECT_EQ(catalogue::AlbumFeedAddress(base, QStringLiteral("a b?c#d%")), QStringLiteral("http://h/api/users/a%20b%3Fc%23d%25/albums/"));
    // Other characters are encoded byte by byte from their UTF-8 form, two bytes for each of these
    // letters.
    EXPECT_EQ(catalogue::AlbumFeedAddress(base, QStringLiteral("юля")), QStringLiteral("http://h/api/users/%D1%8E%D0%BB%D1%8F/albums/"));
    EXPECT_EQ(catalogue::AlbumFeedAddress(base, QString()), QStringLiteral("http://h/api/users//albums/"));
}

TEST(AlbumFolder, ImageNameIsTheLastSegmentAndMustStayInItsFolder)
{
    EXPECT_EQ(TAlbumFolder::ImageNameOf(QStringLiteral("http://h/a/b/c_XL.jpg")), QStringLiteral("c_XL.jpg"));
    EXPECT_EQ(TAlbumFolder::ImageNameOf(QStringLiteral("plain.jpg")), QStringLiteral("plain.jpg"));
    EXPECT_EQ(TAlbumFolder::ImageNameOf(QStringLiteral("http://h/dir/.jpg")), QStringLiteral(".jpg"));
    // The control range U+0080 to U+009F is refused at both ends, while U+00A0, the next
    // character, is accepted in the list below. A name of one or two dots is a folder, but three
    // dots before "jpg" make an ordinary file name.
    for (const char* bad : {"", ".", "..", "a\\b.jpg", "a\tb.jpg", "a\x7f.jpg", "a\u0080.jpg", "a\u009f.jpg"})
        EXPECT_FALSE(TAlbumFolder::SafeName(QString::fromUtf8(bad))) << bad;
    for (const char* good : {"a.jpg", "...jpg", "фото.jpg", ".jpg", "a\u00a0.jpg"})
        EXPECT_TRUE(TAlbumFolder::SafeName(QString::fromUtf8(good))) << good;
}

TEST(AlbumFolder, IsTheOwnersFolderThenTheAlbumNumber)
{
    TYandexAlbum album;
    album.username = QStringLiteral("primer-login");
    album.id = 1010;
    const TAlbumFolder folder(QStringLiteral("/photos"), album);
    // The expected path is converted as well, because the folder gives paths with the separators
    // of the system it runs on.
    EXPECT_EQ(folder.Path(), QDir::toNativeSeparators(QStringLiteral("/photos/primer-login/1010")));
    EXPECT_EQ(folder.ImagePath(QStringLiteral("1010_01_XL.jpg")), QDir::toNativeSeparators(QStringLiteral("/photos/primer-login/1010/1010_01_XL.jpg")));
}

TEST(AlbumFolder, TellsWhatStandsUnderAnImagesName)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    TYandexAlbum album;
    album.username = QStringLiteral("u");
    album.id = 7;
    const TAlbumFolder folder(root.path(), album);
    // The test makes the folder itself; the last check of this test relies on an album folder not
    // appearing by itself when its object is built.
    ASSERT_TRUE(QDir().mkpath(folder.Path()));
    // A failed ASSERT inside this lambda leaves the lambda alone, and the test goes on to the next
    // file.
    const auto make = [&](const QString& aName) {
        QFile file(folder.ImagePath(aName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << aName.toStdString();
        file.write("jpeg");
    };
    make(QStringLiteral("7_01.jpg"));
    make(QStringLiteral(".7_02.jpg"));
    make(QStringLiteral("7_03.jpg.part"));
    ASSERT_TRUE(QDir(folder.Path()).mkdir(QStringLiteral("7_04.jpg")));
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
    // a link to an image is not an image: it could lead anywhere
    std::filesystem::create_symlink("7_01.jpg", folder.ImagePath(QStringLiteral("7_05.jpg")).toStdString());
#endif
    using Holds = TAlbumFolder::Holds;
    // The rows separate three kinds of answer. BadName is settled by the text of the name, BadPath
    // means the name is acceptable but the system cannot hold such a path, and the others describe
    // what was found. The long name has 304 characters, above the usual limit of 255 for one path
    // segment. A partial file does not count as its image, so a broken download is still seen as
    // missing.
    const struct {
        const char* question;
        QString name;
        Holds holds;
    } cases[] = {
        {"a plain file: the image is on disk?", QStringLiteral("7_01.jpg"), Holds::Image},
        {"a hidden plain file: on disk too?", QStringLiteral(".7_02.jpg"), Holds::Image},
        {"only its partial file: nothing yet?", QStringLiteral("7_03.jpg"), Holds::Nothing},
        {"a folder under the name: something else?", QStringLiteral("7_04.jpg"), Holds::SomethingElse},
#ifndef _WIN32
        {"a link under the name: something else?", QStringLiteral("7_05.jpg"), Holds::SomethingElse},
#endif
        {"no file at all: nothing?", QStringLiteral("7_06.jpg"), Holds::Nothing},
        {"a name that climbs out: refused before any look?", QStringLiteral(".."), Holds::BadName},
        {"a name with a separator: refused before any look?", QStringLiteral("a\\7_01.jpg"), Holds::BadName},
        {"an empty name: refused?", QString(), Holds::BadName},
        {"a name longer than any system keeps: a bad path?", QString(300, u'x') + QStringLiteral(".jpg"), Holds::BadPath},
        {"a device's name: a bad path on Windows alone?", QStringLiteral("con.jpg"), windows ? Holds::BadPath : Holds::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(folder.Look(c.name), c.holds);
        // OnDisk must agree with Look in every row: true for Image, and false for bad names and
        // paths instead of an error.
        EXPECT_EQ(folder.OnDisk(c.name), c.holds == Holds::Image);
    }
    // the list counts what is on disk by the same rule: plain .jpg files, hidden ones included
    EXPECT_EQ(folder.ImagesOnDisk(), 2);
    album.id = 8;
    EXPECT_EQ(TAlbumFolder(root.path(), album).ImagesOnDisk(), 0) << "an album whose folder is not made yet";
}

TEST(AlbumCatalogue, FillsLinksAndSortsTheRows)
{
    TAlbumList rows;
    // The feed order is chosen to be awkward: 30 comes before its parent 10, 40 hangs below 30 and
    // makes a chain of three, and 20 names a parent 99 that does not occur. Linking while reading
    // would miss the parent of 30.
    const QString feed = Entry("30", "Beta &amp; Co", "10") + Entry("10", "Alpha") + Entry("20", "Gamma", "99", "12")
                         + Entry("40", "Delta", "30", "0") + Entry("50", "Alpha");
    catalogue::FillAlbums(QStringLiteral("<feed>") + feed + QStringLiteral("</feed>"), QStringLiteral("u"), rows);
    EXPECT_TRUE(rows.Sorted());
    // parent listed after its child still linked; an unknown parent leaves the album on its own
    EXPECT_EQ(Captions(rows), QStringList({"Alpha", "Alpha", "Alpha \\ Beta &amp; Co", "Alpha \\ Beta &amp; Co \\ Delta", "Gamma"}));
    EXPECT_EQ(rows.Album(0)->id, 10);  // equal captions keep their feed order
    EXPECT_EQ(rows.Album(1)->id, 50);
    const TYandexAlbum* gamma = rows.Album(4);
    // The parent's number is kept even when no such album is found, so an unresolved parent can be
    // told from a missing one, which gives 0.
    EXPECT_EQ(gamma->relAlbumID, 99);
    EXPECT_EQ(gamma->relAlbum, nullptr);
    EXPECT_EQ(gamma->count, 12);
    EXPECT_EQ(gamma->username, QStringLiteral("u"));
    EXPECT_EQ(gamma->photosURL, QStringLiteral("http://h/api/users/u/album/20/photos/"));
    // Column 0 shows the image count from the feed as text, and column 1 stands at 0 after a fill.
    EXPECT_EQ(rows.SubItem(4, 0), QStringLiteral("12"));
    EXPECT_EQ(rows.SubItem(4, 1), QStringLiteral("0"));
    EXPECT_EQ(rows.Album(0)->relAlbumID, 0);
}

TEST(AlbumCatalogue, LoopsOfParentsStillGetCaptions)
{
    TAlbumList rows;
    catalogue::FillAlbums(Entry("1", "A", "2") + Entry("2", "B", "1") + Entry("3", "C", "3"), QStringLiteral("u"), rows);
    EXPECT_EQ(Captions(rows), QStringList({"A \\ B", "B \\ A", "C"}));
}

TEST(AlbumCatalogue, EmptyFeedLeavesTheListEmptyAndSorted)
{
    TAlbumList rows;
    // A feed without entries is a success, so it ends as any other fill does, with sorting on.
    catalogue::FillAlbums(QStringLiteral("<feed></feed>"), QStringLiteral("u"), rows);
    EXPECT_EQ(rows.RowCount(), 0);
    EXPECT_TRUE(rows.Sorted());
}

TEST(AlbumCatalogue, MalformedNumberKeepsEarlierRowsUncaptionedAndUnsorted)
{
    // The four feeds differ in the third entry alone: a bad count, no count at all, a bad parent
    // number and a bad id. A missing count is read as empty text and fails as such. The good
    // fourth entry shows that reading stops at the first error.
    const std::pair<QString, const char*> cases[] = {
        {Entry("2", "B") + Entry("1", "A", "2") + Entry("3", "C", {}, "12a") + Entry("4", "D"), "'12a' is not a valid integer value"},
        {Entry("2", "B") + Entry("1", "A", "2") + Entry("3", "C", {}, QString()) + Entry("4", "D"), "'' is not a valid integer value"},
        {Entry("2", "B") + Entry("1", "A", "2") + Entry("3", "C", "x!") + Entry("4", "D"), "'x!' is not a valid integer value"},
        {Entry("2", "B") + Entry("1", "A", "2") + Entry("3 ", "C") + Entry("4", "D"), "'3 ' is not a valid integer value"},
    };
    for (const auto& [feed, message] : cases) {
        SCOPED_TRACE(message);
        TAlbumList rows;
        // Sorting is switched off beforehand, so the last check shows that a failed fill does not
        // switch it on.
        rows.SetSorted(false);
        try {
            catalogue::FillAlbums(feed, QStringLiteral("u"), rows);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), message);
        }
        // This is an ASSERT because the checks below read row 1, which must exist.
        ASSERT_EQ(rows.RowCount(), 2);
        // Captions and parent links are made after the whole feed has been read. Album 1 therefore
        // has neither here, although its parent 2 was already in the list. The counts are set
        // while reading and are there.
        EXPECT_EQ(Captions(rows), QStringList({"", ""}));
        EXPECT_EQ(rows.SubItem(1, 0), QStringLiteral("3"));
        EXPECT_EQ(rows.SubItem(1, 1), QStringLiteral("0"));
        EXPECT_EQ(rows.Album(1)->relAlbum, nullptr);
        EXPECT_FALSE(rows.Sorted());
    }
}

TEST(AlbumCatalogue, LoadAsksForTheFeedAndFailsWithTheStatusLine)
{
    RawServer server({RawServer::Send{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}});
    TAlbumList rows;
    // Fills the list and turns sorting on, so the checks after the failed load show that it
    // cleared the rows and turned sorting off.
    catalogue::FillAlbums(Entry("1", "Old"), QStringLiteral("u"), rows);
    try {
        // The name is trimmed before it is encoded: the outer blanks and the tab vanish, and the
        // inner space arrives as %20.
        catalogue::LoadAlbums(QString::fromStdString(server.Url("")), QStringLiteral("  a b\t"), rows);
        ADD_FAILURE() << "no error";
    } catch (const net::HttpError& error) {
        EXPECT_STREQ(error.what(), "HTTP/1.1 404 Not Found");
    }
    EXPECT_EQ(rows.RowCount(), 0);
    EXPECT_FALSE(rows.Sorted());
    ASSERT_EQ(server.Requests().size(), 1u);
    // The 35 characters end after "HTTP/1", which leaves the minor version of the protocol open.
    EXPECT_EQ(server.Requests()[0].substr(0, 35), "GET /api/users/a%20b/albums/ HTTP/1");

    // refused before any request, and the list as it was
    TAlbumList kept;
    catalogue::FillAlbums(Entry("1", "Old"), QStringLiteral("u"), kept);
    EXPECT_THROW(catalogue::LoadAlbums(QString::fromStdString(server.Url("")), QStringLiteral("../x"), kept), std::invalid_argument);
    EXPECT_EQ(kept.RowCount(), 1);
    // The one connection is from the load above; the refused name must not add a second.
    EXPECT_EQ(server.Connections(), 1);
}

TEST(TextOrder, IsLocaleAwareAndCaseSensitive)
{
    // The locale is named outright, so the result does not depend on the settings of the machine.
    const platform::TextOrder russian(QLocale(QLocale::Russian, QLocale::Russia));
    // Code points would give the opposite answer here, since capital Б comes before small а in
    // Unicode. The same holds for ё, which is coded after ж.
    EXPECT_LT(russian.Compare(QStringLiteral("абв"), QStringLiteral("Бег")), 0);
    EXPECT_LT(russian.Compare(QStringLiteral("ёж"), QStringLiteral("жук")), 0);
    EXPECT_NE(russian.Compare(QStringLiteral("a"), QStringLiteral("A")), 0);
    // Keys must order texts as Compare does, so that sorting by prepared keys and comparing
    // directly give the same list.
    EXPECT_LT(russian.KeyOf(QStringLiteral("абв")).Compare(russian.KeyOf(QStringLiteral("Бег"))), 0);
    // keys of one text made apart are equal, or equal captions would lose their feed order
    for (int length = 1; length <= 40; ++length) {
        const QString text(length, u'ж');
        EXPECT_EQ(russian.KeyOf(text).Compare(russian.KeyOf(QString(text))), 0) << length;
    }
}

TEST(FeedPages, FollowsTheFeedsOwnNextLinkOnTheFirstPagesServerOnly)
{
    // The port is not the default one, so an address without a port counts as another server.
    const QString first = QStringLiteral("http://h:8080/api/users/u/albums/");
    struct PageCase {
        const char* question;
        QString page;
        QString next = {};     // the page read next; empty when the feed ends here
        QString refused = {};  // the reason the feed ends early; empty when it simply ends
    };
    const QString entries = Entry("1", "A") + Entry("2", "B");
    // Servers are compared by meaning: letter case, a user part and a leading zero in the port
    // make no difference, yet the address is passed on as written. Fragments are dropped before
    // comparing, so /p2 and /p2#top are one page. Relative addresses start from the current page:
    // "../p/./2" leaves albums/ and gives /api/users/u/p/2. Known character references are undone
    // and an unknown one such as &bogus; stays as text. Links inside entries belong to the album
    // and are ignored.
    const PageCase cases[] = {
        {"rel before href, in double quotes?", "<feed><link rel=\"next\" href=\"http://h:8080/p2\"/>" + entries + "</feed>",
         "http://h:8080/p2"},
        {"href before rel, in single quotes, among other attributes?",
         "<feed><link type='application/atom+xml' href='http://h:8080/p2' title=\"a > b\" rel='next' />" + entries + "</feed>",
         "http://h:8080/p2"},
        {"blanks around the equals signs and a prefix on the element?",
         "<a:feed><a:link\n  rel = \"next\"\thref= \"http://h:8080/p2\"></a:link></a:feed>", "http://h:8080/p2"},
        {"character references in the address undone?",
         "<feed><link rel=\"next\" href=\"http://h:8080/a/?page=2&amp;limit=100&#38;x=&#x31;&lt;&quot;&bogus;\"/></feed>",
         "http://h:8080/a/?page=2&limit=100&x=1<\"&bogus;"},
        {"a relative query, resolved against the page?", "<feed><link rel=\"next\" href=\"?page=2&amp;limit=100\"/></feed>",
         "http://h:8080/api/users/u/albums/?page=2&limit=100"},
        {"a relative path with dot segments?", "<feed><link rel=\"next\" href=\"../p/./2\"/></feed>", "http://h:8080/api/users/u/p/2"},
        {"a network-path reference to the same server?", "<feed><link rel=\"next\" href=\"//h:8080/p2\"/></feed>", "http://h:8080/p2"},
        {"the same server written differently?", "<feed><link rel=\"next\" href=\"HTTP://user@H:08080/p2\"/></feed>",
         "HTTP://user@H:08080/p2"},
        {"the link after the entries, at the feed's end?", "<feed>" + entries + "<link rel=\"next\" href=\"p2\"/></feed>",
         "http://h:8080/api/users/u/albums/p2"},
        {"the relation's IANA address?",
         "<feed><link rel=\"http://www.iana.org/assignments/relation/next\" href=\"/p2\"/></feed>", "http://h:8080/p2"},
        {"two next links to one page, one with a fragment?",
         "<feed><link rel=\"next\" href=\"/p2\"/><link rel=\"next\" href=\"http://h:8080/p2#top\"/></feed>", "http://h:8080/p2"},
        {"another host?", "<feed><link rel=\"next\" href=\"http://other:8080/p2\"/></feed>", {},
         "the next page 'http://other:8080/p2' is on another server than the first page"},
        {"another port?", "<feed><link rel=\"next\" href=\"http://h/p2\"/></feed>", {},
         "the next page 'http://h/p2' is on another server than the first page"},
        {"https?", "<feed><link rel=\"next\" href=\"https://h:8080/p2\"/></feed>", {},
         "the next page 'https://h:8080/p2' is not an http address"},
        {"another scheme with no server?", "<feed><link rel=\"next\" href=\"mailto:a@h\"/></feed>", {},
         "the next page 'mailto:a@h' is not an http address"},
        {"two different next links?", "<feed><link rel=\"next\" href=\"/p2\"/><link rel=\"next\" href=\"/p3\"/></feed>", {},
         "the page 'http://h:8080/api/users/u/albums/' names two different next pages, 'http://h:8080/p2' and 'http://h:8080/p3'"},
        {"the page itself?", "<feed><link rel=\"next\" href=\"\"/></feed>", {},
         "the next page 'http://h:8080/api/users/u/albums/' was read already"},
        {"the page itself, spelled differently?", "<feed><link rel=\"next\" href=\"HTTP://a@H:08080/api/users/u/albums/#x\"/></feed>", {},
         "the next page 'HTTP://a@H:08080/api/users/u/albums/' was read already"},
        {"a link inside an entry: the feed ends?",
         "<feed><entry><link rel=\"next\" href=\"/p2\"/></entry><entry foo=\"1\"><link rel=\"next\" href=\"/p3\"/></entry></feed>"},
        {"a next link without href: the feed ends?", "<feed><link rel=\"next\"/><link rel=\"next\" src=\"/p2\"/></feed>"},
        {"other relations only: the feed ends?",
         "<feed><link rel=\"self\" href=\"/p1\"/><link rel=\"nextpage\" href=\"/p2\"/><link rel=\"Next\" href=\"/p3\"/></feed>"},
        {"a link in a comment or a CDATA section: the feed ends?",
         "<feed><!-- <link rel=\"next\" href=\"/p2\"/> --><![CDATA[<link rel=\"next\" href=\"/p3\"/>]]></feed>"},
        {"a link with a quote never closed: the feed ends?", "<feed><link rel=\"next\" href=\"/p2/></feed>"},
        {"a next element that is not a link: the feed ends?", "<feed><linkx rel=\"next\" href=\"/p2\"/></feed>"},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.question);
        // A new object for each case, since it remembers the pages it has read and would refuse
        // /p2 the second time.
        TFeedPages pages(first);
        EXPECT_EQ(pages.Address(), first);
        // Advance returns true when there is a next page to read. Otherwise the address stays on
        // the current page, and Refused tells a feed cut short from one that simply ended.
        EXPECT_EQ(pages.Advance(c.page), !c.next.isEmpty());
        EXPECT_EQ(pages.Address(), c.next.isEmpty() ? first : c.next);
        EXPECT_EQ(pages.Refused(), c.refused);
    }
}

TEST(FeedPages, ResolvesReferencesAsRfc3986Says)
{
    // RFC 3986 5.4.1 and 5.4.2
    const QString base = QStringLiteral("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},
        {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"},
        {"..", "http://a/b/"}, {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
        {"../../g", "http://a/g"}, {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
        {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
    };
    for (const auto& [reference, resolved] : cases)
        EXPECT_EQ(paging::ResolveReference(base, QString::fromUtf8(reference)), QString::fromUtf8(resolved)) << reference;
    // a base with a server and no path
    EXPECT_EQ(paging::ResolveReference(QStringLiteral("http://h"), QStringLiteral("p?x")), QStringLiteral("http://h/p?x"));
}

TEST(AlbumCatalogue, PagesOfTheAlbumFeedMakeOneListWithParentsAcrossPages)
{
    QJsonArray albums;
    const char* titles[] = {"Parent", "B", "C", "D", "Child", "E"};
    // With two albums to a page the feed has three pages. Child is album 5 on the last page and
    // its parent is album 1 on the first, so the link can be made only across pages.
    for (int n = 1; n <= 6; ++n)
        albums.append(QJsonObject{{"id", n}, {"title", titles[n - 1]}, {"parent", n == 5 ? 1 : 0}, {"images", n}});
    // a last page that links back to the first: its rows are listed, then the load says why it stopped
    const QString loop = QStringLiteral("{first}");
    // Three users get the same albums: one feed is whole, one answers 500 on page 2, and one names
    // its first page as the next after its last.
    SampleService service(QJsonObject{{"whole", QJsonObject{{"albums", albums}, {"page_size", 2}}},
                                      {"broken", QJsonObject{{"albums", albums}, {"page_size", 2}, {"page_faults", QJsonObject{{"2", 500}}}}},
                                      {"looped", QJsonObject{{"albums", albums}, {"page_size", 2}, {"last_next", loop}}}});
    const QStringList pagesAsked = {"/api/users/%1/albums/", "/api/users/%1/albums/?page=2&limit=2", "/api/users/%1/albums/?page=3&limit=2"};
    const QStringList sorted = {"B", "C", "D", "E", "Parent", "Parent \\ Child"};

    TAlbumList rows;
    catalogue::LoadAlbums(service.Base(), QStringLiteral("whole"), rows);
    EXPECT_EQ(Captions(rows), sorted);
    EXPECT_TRUE(rows.Sorted());
    // The parent must be the very album shown in row 4, not a copy made while reading another
    // page.
    EXPECT_EQ(rows.Album(5)->relAlbum, rows.Album(4));
    EXPECT_EQ(rows.SubItem(5, 0), QStringLiteral("5"));
    EXPECT_EQ(service.ReadStats().albumFeeds, QStringList({pagesAsked[0].arg("whole"), pagesAsked[1].arg("whole"), pagesAsked[2].arg("whole")}));

    // a page that fails ends the load as a failed first page does: nothing listed, sorting off
    service.ResetStats();
    try {
        // The list still holds the six rows of the first load, so an empty list afterwards proves
        // that they were removed.
        catalogue::LoadAlbums(service.Base(), QStringLiteral("broken"), rows);
        ADD_FAILURE() << "no error";
    } catch (const net::HttpStatusError& error) {
        EXPECT_STREQ(error.what(), "HTTP/1.1 500 Internal Server Error");
    }
    EXPECT_EQ(rows.RowCount(), 0);
    EXPECT_FALSE(rows.Sorted());
    // Page 3 is not asked for once page 2 has failed.
    EXPECT_EQ(service.ReadStats().albumFeeds, QStringList({pagesAsked[0].arg("broken"), pagesAsked[1].arg("broken")}));

    // The request log keeps growing until it is reset, so each load is checked against its own
    // requests.
    service.ResetStats();
    try {
        catalogue::LoadAlbums(service.Base(), QStringLiteral("looped"), rows);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // The text joins a Russian lead-in, saying that the album list was not received in full,
        // to the reason the paging gave for stopping.
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  QStringLiteral("Список альбомов получен не полностью: the next page '%1/api/users/looped/albums/' was read already").arg(service.Base()));
    }
    // Unlike a failed request, a refused next page leaves a finished list behind: captions, links
    // and sorting are done before the error is thrown. A caller that catches it can still show the
    // rows.
    EXPECT_EQ(Captions(rows), sorted);
    EXPECT_TRUE(rows.Sorted());
    EXPECT_EQ(service.ReadStats().albumFeeds, QStringList({pagesAsked[0].arg("looped"), pagesAsked[1].arg("looped"), pagesAsked[2].arg("looped")}));
}

TEST(AlbumCatalogue, AFeedThatPagesOnWithoutEndStopsAtTheLimitWithItsRowsListed)
{
    QStringList asked;
    // Takes the place of the HTTP request. It numbers pages by how often it was called, so page 1
    // links to "?page=2", page 2 to "?page=3", and no address ever repeats. The check for pages
    // already read cannot end this feed; the page limit must.
    const auto endless = [&](const QString& aAddress) {
        asked << aAddress;
        const int page = int(asked.size());
        return QStringLiteral("<feed><link rel=\"next\" href=\"?page=%1\"/>").arg(page + 1) + Entry(QString::number(page), "A") + QStringLiteral("</feed>");
    };
    TAlbumList rows;
    try {
        catalogue::LoadAlbums(QStringLiteral("http://h"), QStringLiteral("u"), rows, endless);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Список альбомов получен не полностью: the feed has more than 10000 pages"));
    }
    // Page 10000 is still read and names page 10001, which is not asked for. With one entry to a
    // page, the row count equals the limit too.
    ASSERT_EQ(asked.size(), kMaxFeedPages);
    EXPECT_EQ(asked[0], QStringLiteral("http://h/api/users/u/albums/"));
    EXPECT_EQ(asked[1], QStringLiteral("http://h/api/users/u/albums/?page=2"));
    EXPECT_EQ(asked.last(), QStringLiteral("http://h/api/users/u/albums/?page=10000"));
    EXPECT_EQ(rows.RowCount(), kMaxFeedPages);
    EXPECT_TRUE(rows.Sorted());
}

TEST(AlbumCatalogue, AMalformedNumberOnALaterPageKeepsTheRowsBeforeItAndReadsNoFurther)
{
    // The bad count sits in the second entry of page 2, behind a good one, and page 3 is sound.
    // This shows how far reading gets both within a page and across pages.
    const QStringList pages = {
        QStringLiteral("<feed><link rel=\"next\" href=\"?page=2\"/>") + Entry("2", "B") + Entry("1", "A", "2") + QStringLiteral("</feed>"),
        QStringLiteral("<feed><link rel=\"next\" href=\"?page=3\"/>") + Entry("3", "C") + Entry("4", "D", {}, "x") + QStringLiteral("</feed>"),
        QStringLiteral("<feed>") + Entry("5", "E") + QStringLiteral("</feed>"),
    };
    int read = 0;
    TAlbumList rows;
    try {
        // The function ignores the address and hands out the pages in order, so the counter tells
        // how many were asked for.
        catalogue::LoadAlbums(QStringLiteral("http://h"), QStringLiteral("u"), rows, [&](const QString&) { return pages[read++]; });
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "'x' is not a valid integer value");
    }
    EXPECT_EQ(read, 2);
    // The three rows are B, A and C. They stay without captions because a malformed number skips
    // the finishing step, whereas a refused next page still goes through it.
    EXPECT_EQ(Captions(rows), QStringList({"", "", ""}));
    // Row 1 is album 1, whose parent 2 came just before it on the same page. It is still not
    // linked, so linking waits for the last page and does not happen page by page.
    EXPECT_EQ(rows.Album(1)->relAlbum, nullptr);
    EXPECT_FALSE(rows.Sorted());
}
