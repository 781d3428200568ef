#include "feed/FeedPages.h"

#include "feed/PageLink.h"

namespace {

// An address without its fragment, which is never sent: two addresses that differ only there
// are one page.
QString WithoutFragment(const QString& aAddress)
{
    const qsizetype hash = aAddress.indexOf(u'#');
    return hash < 0 ? aAddress : aAddress.left(hash);
}

bool IsHttp(const QString& aAddress)
{
    return aAddress.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive);
}

// Where the server part of an http address ends.
qsizetype AuthorityEnd(const QString& aAddress)
{
    qsizetype end = 7;
    while (end < aAddress.size() && aAddress[end] != u'/' && aAddress[end] != u'?' && aAddress[end] != u'#')
        ++end;
    return end;
}

// "host:port" of an http address, host in lower case and the port as a number, 80 when none is
// written; credentials are never sent and do not count. Empty for an address that is not http.
QString Server(const QString& aAddress)
{
    if (!IsHttp(aAddress))
        return {};
    QString authority = aAddress.mid(7, AuthorityEnd(aAddress) - 7);
    authority.remove(0, authority.lastIndexOf(u'@') + 1);
    const qsizetype colon = authority.lastIndexOf(u':');
    const qsizetype bracket = authority.lastIndexOf(u']');
    QString host = authority;
    QString port = QStringLiteral("80");
    if (colon >= 0 && colon > bracket) {
        host = authority.left(colon);
        const QString written = authority.mid(colon + 1);
        bool number = false;
        const uint value = written.toUInt(&number);
        // an empty port is the default one; a port that is no number stays as written
        port = written.isEmpty() ? port : number ? QString::number(value) : written;
    }
    return host.toLower() + u':' + port;
}

// One page however its address is spelled: the server as Server() writes it, and no fragment.
QString PageKey(const QString& aAddress)
{
    const QString address = WithoutFragment(aAddress);
    return IsHttp(address) ? Server(address) + address.mid(AuthorityEnd(address)) : address;
}

} // namespace

TFeedPages::TFeedPages(const QString& aFirstAddress)
    : address(aFirstAddress), server(Server(aFirstAddress))
{
    read.insert(PageKey(aFirstAddress));
}

bool TFeedPages::Advance(QStringView aPage)
{
    const QStringList links = paging::NextLinks(aPage);
    if (links.isEmpty())
        return false;
    const QString next = WithoutFragment(paging::ResolveReference(address, links.front()));
    for (const QString& link : links)
        if (const QString other = WithoutFragment(paging::ResolveReference(address, link)); PageKey(other) != PageKey(next)) {
            refused = QStringLiteral("the page '%1' names two different next pages, '%2' and '%3'").arg(address, next, other);
            return false;
        }
    if (!IsHttp(next))
        refused = QStringLiteral("the next page '%1' is not an http address").arg(next);
    else if (Server(next) != server)
        refused = QStringLiteral("the next page '%1' is on another server than the first page").arg(next);
    else if (read.contains(PageKey(next)))
        refused = QStringLiteral("the next page '%1' was read already").arg(next);
    else if (pages >= kMaxFeedPages)
        refused = QStringLiteral("the feed has more than %1 pages").arg(kMaxFeedPages);
    if (!refused.isEmpty())
        return false;
    read.insert(PageKey(next));
    address = next;
    ++pages;
    return true;
}
