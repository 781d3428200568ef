#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Reading the paging links of an Atom feed (RFC 4287 links, RFC 5005 paging). Plain text in,
// addresses out: no I/O, and nothing here decides whether a link is followed.
namespace paging {

// The href of every feed-level link element whose rel is "next", in page order, with its
// character references undone. A link inside an <entry> element is an entry's, never the feed's;
// links in comments and CDATA sections are not links. Attributes may stand in any order, in
// single or double quotes, among others. A next link without an href is no link.
QStringList NextLinks(QStringView aPage);

// XML character references undone: the five named ones and numeric ones (&#38; &#x26;). A
// reference that is not one of these stays as it stands.
QString DecodeCharacterReferences(QStringView aText);

// aReference resolved against aBase as RFC 3986 section 5.2 says, fragment included.
QString ResolveReference(const QString& aBase, const QString& aReference);

} // namespace paging
