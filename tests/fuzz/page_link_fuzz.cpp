// The paging-link reader two ways. Most inputs are read as a recipe for a feed page whose next
// links are known as it is written (links at feed level and inside entries and comments, with
// their attributes in any order and quoting, addresses written with character references): the
// reader must find exactly those. Other inputs are any text: a closed entry put before it must
// change nothing, and a link that is followed must be an http address.
#include "feed/FeedPages.h"
#include "feed/PageLink.h"
#include "tests/fuzz/FuzzText.h"

#include <cstdlib>

namespace {

class Recipe {
public:
    Recipe(const uint8_t* aData, size_t aSize) : data(aData), size(aSize) {}
    bool Done() const { return at >= size; }
    unsigned Next() { return at < size ? data[at++] : 0; }
    QChar Pick(QStringView aChoices) { return aChoices[Next() % aChoices.size()]; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Text between tags: anything but the start of markup.
QString Noise(Recipe& aRecipe)
{
    QString text;
    for (unsigned n = aRecipe.Next() % 8; n > 0; --n)
        text += aRecipe.Pick(u" \n\tab=\"'/>&;xЖ");
    return text;
}

// An attribute value as a feed writes it, and what it stands for.
QString Value(Recipe& aRecipe, QChar aQuote, QString& aMeant)
{
    QString written;
    for (unsigned n = aRecipe.Next() % 10; n > 0; --n) {
        const QChar c = aRecipe.Pick(u"a/?=.#:&<>\"' éЖ1");
        aMeant += c;
        if (c == u'&')
            written += aRecipe.Next() % 3 == 0 ? QStringLiteral("&amp;") : aRecipe.Next() % 2 ? QStringLiteral("&#38;") : QStringLiteral("&#x26;");
        else if (c == u'<')
            written += QStringLiteral("&lt;");
        else if (c == u'>' && aRecipe.Next() % 2)
            written += QStringLiteral("&gt;");
        else if (c == aQuote)
            written += c == u'"' ? QStringLiteral("&quot;") : QStringLiteral("&apos;");
        else if (c == u'Ж' && aRecipe.Next() % 2)
            written += QStringLiteral("&#1046;");
        else
            written += c;
    }
    return written;
}

QString Attribute(Recipe& aRecipe, const QString& aName, QString& aMeant)
{
    const QChar quote = aRecipe.Next() % 2 ? u'"' : u'\'';
    const QString around = aRecipe.Next() % 4 == 0 ? QStringLiteral(" ") : QString();
    const QString value = Value(aRecipe, quote, aMeant);
    return aName + around + u'=' + around + quote + value + quote;
}

// A link element; aNext gets its address when it is a next link with an address.
QString Link(Recipe& aRecipe, QStringList* aNext)
{
    const unsigned kind = aRecipe.Next();
    const bool hasHref = kind % 5 != 0;
    static const QString relations[] = {QStringLiteral("next"), QStringLiteral(" next "), QStringLiteral("self"),
                                        QStringLiteral("Next"), QStringLiteral("nex"), QStringLiteral("alternate")};
    const QString& rel = relations[(kind / 5) % 6];
    QString meantHref, ignored;
    QStringList attributes;
    attributes << QStringLiteral("rel=\"%1\"").arg(rel);
    if (hasHref)
        attributes << Attribute(aRecipe, QStringLiteral("href"), meantHref);
    if (aRecipe.Next() % 3 == 0)
        attributes << Attribute(aRecipe, QStringLiteral("title"), ignored);
    if (aRecipe.Next() % 3 == 0)
        attributes << QStringLiteral("type='application/atom+xml'");
    for (qsizetype i = attributes.size() - 1; i > 0; --i)
        attributes.swapItemsAt(i, aRecipe.Next() % (i + 1));
    const QString name = aRecipe.Next() % 4 == 0 ? QStringLiteral("atom:link") : QStringLiteral("link");
    const QString blank = aRecipe.Pick(u" \n\t");
    QString link = u'<' + name;
    for (const QString& attribute : attributes)
        link += blank + attribute;
    link += aRecipe.Next() % 2 ? QStringLiteral("/>") : QStringLiteral("></%1>").arg(name);
    if (aNext && hasHref && rel.trimmed() == u"next")
        *aNext << meantHref;
    return link;
}

void FromRecipe(const uint8_t* aData, size_t aSize)
{
    Recipe recipe(aData, aSize);
    QStringList expected;
    QString page = QStringLiteral("<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">");
    while (!recipe.Done()) {
        switch (recipe.Next() % 6) {
        case 0: page += Noise(recipe); break;
        case 1: page += Link(recipe, &expected); break;
        case 2: {
            // whatever an entry holds is the entry's
            page += recipe.Next() % 2 ? QStringLiteral("<entry>") : QStringLiteral("<entry xml:lang=\"ru\">");
            for (unsigned n = recipe.Next() % 4; n > 0; --n)
                page += recipe.Next() % 2 ? Link(recipe, nullptr) : Noise(recipe);
            page += QStringLiteral("</entry>");
            break;
        }
        case 3: page += QStringLiteral("<!--") + Link(recipe, nullptr) + QStringLiteral("-->"); break;
        case 4: page += QStringLiteral("<title>") + Noise(recipe).remove(u'<') + QStringLiteral("</title>"); break;
        case 5: page += QStringLiteral("<entry/>"); break;
        }
    }
    page += QStringLiteral("</feed>");
    if (paging::NextLinks(page) != expected)
        std::abort();
}

void FromText(const uint8_t* aData, size_t aSize)
{
    const QString text = FuzzText(aData, aSize);
    const QStringList links = paging::NextLinks(text);
    if (paging::NextLinks(QStringLiteral("<entry><link rel=\"next\" href=\"/e\"/></entry>") + text) != links)
        std::abort();
    const QString first = QStringLiteral("http://h/a/b?c");
    TFeedPages pages(first);
    if (pages.Advance(text)) {
        if (!pages.Address().startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) || pages.Address() == first
            || !pages.Refused().isEmpty())
            std::abort();
    } else if (links.isEmpty() != pages.Refused().isEmpty()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    if (aSize == 0)
        return 0;
    if (aData[0] % 4 == 0)
        FromText(aData + 1, aSize - 1);
    else
        FromRecipe(aData + 1, aSize - 1);
    return 0;
}
