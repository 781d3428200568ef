/*
 * Pulls the next-page addresses out of a feed's text and turns a relative address into a full one.
 * The page is walked from one '<' to the next without building a tree: comments, CDATA, processing
 * instructions and whole entries are jumped over, and the attributes of the other start tags are
 * read in place. Matching hrefs come back decoded but unresolved, so the caller still has to
 * resolve them against the address of the page they came from. Resolving splits both addresses
 * into parts, picks each part from one or the other, and joins them again. No state is kept
 * between calls.
 */
#include "feed/PageLink.h"

namespace paging {
namespace {

bool IsSpace(QChar aChar)
{
    return aChar == u' ' || aChar == u'\t' || aChar == u'\n' || aChar == u'\r';
}

bool IsNameChar(QChar aChar)
{
    return aChar.isLetterOrNumber() || aChar == u':' || aChar == u'_' || aChar == u'-' || aChar == u'.';
}

// The name of an element without its namespace prefix: an Atom feed may be written as atom:link.
QStringView LocalName(QStringView aName)
{
    // "atom:link" has its colon at 4 and gives "link".
    const qsizetype colon = aName.lastIndexOf(u':');
    return colon < 0 ? aName : aName.mid(colon + 1);
}

// One start or end tag, read from just after its name to just after its '>'.
struct Tag {
    bool complete = false;     // its '>' was found
    bool selfClosing = false;  // written as <name ... />
    bool hasRel = false, hasHref = false;
    // Views into the page text, valid only as long as that text. The flags above tell an attribute
    // written empty from one that is absent.
    QStringView rel, href;
    qsizetype end = 0;         // just after the tag
};

// Each round reads one attribute or finds the tag's end. Running out of text leaves complete
// false, which tells the caller that no '>' closed the tag.
Tag ReadAttributes(QStringView aText, qsizetype aAt)
{
    Tag tag;
    const qsizetype size = aText.size();
    qsizetype at = aAt;
    while (at < size) {
        while (at < size && IsSpace(aText[at]))
            ++at;
        if (at >= size)
            break;
        if (aText[at] == u'>') {
            tag.complete = true;
            tag.end = at + 1;
            return tag;
        }
        if (aText[at] == u'/') {
            if (at + 1 < size && aText[at + 1] == u'>') {
                tag.complete = tag.selfClosing = true;
                tag.end = at + 2;
                return tag;
            }
            // The name loop below stops at '/' without consuming it, so a lone slash must be
            // stepped over here or the scan would stand still.
            ++at;
            continue;
        }
        const qsizetype nameStart = at;
        while (at < size && !IsSpace(aText[at]) && aText[at] != u'=' && aText[at] != u'>' && aText[at] != u'/')
            ++at;
        const QStringView name = aText.mid(nameStart, at - nameStart);
        while (at < size && IsSpace(aText[at]))
            ++at;
        if (at >= size || aText[at] != u'=')
            continue;  // an attribute without a value is no rel and no href
        ++at;
        while (at < size && IsSpace(aText[at]))
            ++at;
        if (at >= size)
            break;
        QStringView value;
        // Only the same quote character closes the value, so title="a>b" does not end the tag at
        // its inner '>'.
        if (aText[at] == u'"' || aText[at] == u'\'') {
            const qsizetype close = aText.indexOf(aText[at], at + 1);
            if (close < 0)
                break;  // a quote never closed: the tag never ends
            value = aText.mid(at + 1, close - at - 1);
            at = close + 1;
        } else {
            // unquoted is not XML, but a reader of a backup tool's input should not trip on it
            const qsizetype valueStart = at;
            // A '/' does not end an unquoted value, because addresses contain slashes.
            while (at < size && !IsSpace(aText[at]) && aText[at] != u'>')
                ++at;
            value = aText.mid(valueStart, at - valueStart);
        }
        // the first of repeated attributes counts
        if (name == u"rel" && !tag.hasRel) {
            tag.hasRel = true;
            tag.rel = value;
        } else if (name == u"href" && !tag.hasHref) {
            tag.hasHref = true;
            tag.href = value;
        }
    }
    tag.end = size;
    return tag;
}

bool IsNextRelation(QStringView aRel)
{
    // The whole trimmed value is compared, case included: " next " matches, "Next" and "next last"
    // do not.
    const QStringView rel = aRel.trimmed();
    // RFC 4287 4.2.7.2: a registered name and its IANA address are the same relation
    return rel == u"next" || rel == u"http://www.iana.org/assignments/relation/next";
}

// The end of a construct that starts at aAt with aOpen and ends with aClose; the text's end when
// it is never closed.
qsizetype Skip(QStringView aText, qsizetype aAt, QStringView aOpen, QStringView aClose)
{
    // The search starts behind the opening marker, so the two may not overlap: in "<!-->" the
    // "-->" at 2 does not close the comment.
    const qsizetype close = aText.indexOf(aClose, aAt + aOpen.size());
    return close < 0 ? aText.size() : close + aClose.size();
}

struct Reference {
    // The flags keep "a?" apart from "a": an empty query still replaces the base's query and is
    // still written out.
    bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
    QString scheme, authority, path, query, fragment;
};

bool IsSchemeName(QStringView aText)
{
    if (aText.isEmpty() || !((aText[0] >= u'a' && aText[0] <= u'z') || (aText[0] >= u'A' && aText[0] <= u'Z')))
        return false;
    for (QChar c : aText)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-'
              || c == u'.'))
            return false;
    return true;
}

// RFC 3986 appendix B, with a scheme only where its syntax allows one.
Reference Split(QStringView aText)
{
    Reference parts;
    QStringView rest = aText;
    qsizetype stop = 0;
    // Stopping at the first delimiter of any kind keeps a later colon from making a scheme:
    // "a/b:c" stops at the slash and is all path.
    while (stop < rest.size() && rest[stop] != u':' && rest[stop] != u'/' && rest[stop] != u'?' && rest[stop] != u'#')
        ++stop;
    if (stop < rest.size() && rest[stop] == u':' && IsSchemeName(rest.left(stop))) {
        parts.hasScheme = true;
        parts.scheme = rest.left(stop).toString();
        rest = rest.mid(stop + 1);
    }
    if (rest.startsWith(u"//")) {
        qsizetype end = 2;
        while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#')
            ++end;
        parts.hasAuthority = true;
        parts.authority = rest.mid(2, end - 2).toString();
        rest = rest.mid(end);
    }
    qsizetype end = 0;
    while (end < rest.size() && rest[end] != u'?' && rest[end] != u'#')
        ++end;
    parts.path = rest.left(end).toString();
    rest = rest.mid(end);
    if (rest.startsWith(u'?')) {
        end = 1;
        while (end < rest.size() && rest[end] != u'#')
            ++end;
        parts.hasQuery = true;
        parts.query = rest.mid(1, end - 1).toString();
        rest = rest.mid(end);
    }
    if (rest.startsWith(u'#')) {
        parts.hasFragment = true;
        parts.fragment = rest.mid(1).toString();
    }
    return parts;
}

// RFC 3986 5.2.4.
QString RemoveDotSegments(QStringView aPath)
{
    // Segments move from input to output one at a time. For "/a/b/../c" the output grows to
    // "/a/b", "/../c" cuts it back to "/a" and leaves "/c", and the result is "/a/c".
    QString output;
    QStringView input = aPath;
    while (!input.isEmpty()) {
        if (input.startsWith(u"../")) {
            input = input.mid(3);
        } else if (input.startsWith(u"./")) {
            input = input.mid(2);
        } else if (input.startsWith(u"/./")) {
            // Drops two of the three characters, so the slash that begins the next segment stays:
            // "/./x" becomes "/x".
            input = input.mid(2);
        } else if (input == u"/.") {
            input = u"/";
        } else if (input.startsWith(u"/../") || input == u"/..") {
            // A final "/.." leaves "/" behind, so the result ends as a folder. With the output
            // already empty there is nothing to cut, and surplus ".." segments cannot climb above
            // the root.
            input = input.size() == 3 ? QStringView(u"/") : input.mid(3);
            const qsizetype slash = output.lastIndexOf(u'/');
            output.truncate(slash < 0 ? 0 : slash);
        } else if (input == u"." || input == u"..") {
            input = {};
        } else {
            // The segment's own leading slash is passed over in the search; found at 0, it would
            // give length 0 and the loop would never end.
            const qsizetype next = input.indexOf(u'/', input.startsWith(u'/') ? 1 : 0);
            const qsizetype length = next < 0 ? input.size() : next;
            output += input.left(length);
            input = input.mid(length);
        }
    }
    return output;
}

// RFC 3986 5.2.3.
QString Merge(const Reference& aBase, const QString& aPath)
{
    if (aBase.hasAuthority && aBase.path.isEmpty())
        return u'/' + aPath;
    // The base's last segment is replaced: "/a/b" with "c" gives "/a/c".
    const qsizetype slash = aBase.path.lastIndexOf(u'/');
    return slash < 0 ? aPath : aBase.path.left(slash + 1) + aPath;
}

} // namespace

QStringList NextLinks(QStringView aPage)
{
    QStringList links;
    const qsizetype size = aPage.size();
    qsizetype at = 0;
    // Every branch that goes on moves at beyond this '<', so the walk always ends.
    while ((at = aPage.indexOf(u'<', at)) >= 0) {
        const QStringView rest = aPage.mid(at);
        if (rest.startsWith(u"<!--")) {
            at = Skip(aPage, at, u"<!--", u"-->");
            continue;
        }
        if (rest.startsWith(u"<![CDATA[")) {
            at = Skip(aPage, at, u"<![CDATA[", u"]]>");
            continue;
        }
        if (rest.startsWith(u"<?")) {
            at = Skip(aPage, at, u"<?", u"?>");
            continue;
        }
        qsizetype nameEnd = at + 1;
        const bool endTag = nameEnd < size && aPage[nameEnd] == u'/';
        if (endTag)
            ++nameEnd;
        const qsizetype nameStart = nameEnd;
        while (nameEnd < size && IsNameChar(aPage[nameEnd]))
            ++nameEnd;
        const QStringView name = LocalName(aPage.mid(nameStart, nameEnd - nameStart));
        // "<!DOCTYPE" gives an empty name because '!' is no name character.
        if (name.isEmpty() || (nameEnd < size && !IsSpace(aPage[nameEnd]) && aPage[nameEnd] != u'>' && aPage[nameEnd] != u'/')) {
            ++at;  // not a tag: a stray '<' or a declaration
            continue;
        }
        if (endTag) {
            at = nameEnd;
            continue;
        }
        const Tag tag = ReadAttributes(aPage, nameEnd);
        // An unfinished tag reaches to the end of the text, so nothing can follow it; links found
        // earlier are still returned.
        if (!tag.complete)
            break;
        at = tag.end;
        if (name == u"entry") {
            if (tag.selfClosing)
                continue;
            // An entry ends at its first end tag, as the entries themselves are cut: whatever it
            // holds, links included, belongs to the entry.
            const qsizetype close = aPage.indexOf(u"</entry>", at);
            // An entry that is never closed takes the rest of the page with it.
            if (close < 0)
                break;
            // 8 is the length of "</entry>".
            at = close + 8;
        } else if (name == u"link" && tag.hasRel && tag.hasHref && IsNextRelation(tag.rel)) {
            // Decoded only after the tag is cut, so a reference that stands for a quote or '>'
            // cannot end the value early.
            links << DecodeCharacterReferences(tag.href);
        }
    }
    return links;
}

// Copies plain stretches and replaces references in a single pass. Decoded text is not scanned
// again, so "&amp;lt;" becomes "&lt;" and not "<".
QString DecodeCharacterReferences(QStringView aText)
{
    QString out;
    out.reserve(aText.size());
    qsizetype at = 0;
    while (at < aText.size()) {
        const qsizetype amp = aText.indexOf(u'&', at);
        if (amp < 0) {
            out += aText.mid(at);
            break;
        }
        out += aText.mid(at, amp - at);
        const qsizetype semicolon = aText.indexOf(u';', amp + 1);
        // With no semicolon left the name is empty, matches nothing below, and the '&' stays.
        const QStringView name = semicolon < 0 ? QStringView() : aText.mid(amp + 1, semicolon - amp - 1);
        QString decoded;
        if (name == u"amp")
            decoded = u'&';
        else if (name == u"lt")
            decoded = u'<';
        else if (name == u"gt")
            decoded = u'>';
        else if (name == u"quot")
            decoded = u'"';
        else if (name == u"apos")
            decoded = u'\'';
        else if (name.size() > 1 && name.size() <= 10 && name[0] == u'#') {
            // For "&#x26;" the name is "#x26", the digits are "26" and the code is 38, an '&'. The
            // limit of ten characters leaves at most nine decimal or eight hex digits, which fit
            // 32 bits.
            const bool hex = name[1] == u'x';
            const QStringView digits = name.mid(hex ? 2 : 1);
            bool number = !digits.isEmpty();
            for (QChar c : digits)
                number = number && (hex ? c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f') : (c >= u'0' && c <= u'9'));
            const uint code = number ? digits.toUInt(&number, hex ? 16 : 10) : 0;
            // XML allows no NUL and no surrogates as characters
            if (number && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                const char32_t character = code;
                decoded = QString::fromUcs4(&character, 1);
            }
        }
        if (decoded.isEmpty()) {
            // Only the '&' is passed over, not the text up to the semicolon. In "a&b&lt;" the
            // first name reads "b&lt" and is unknown, yet the scan resumes at "b" and still
            // decodes "&lt;".
            out += u'&';
            at = amp + 1;
        } else {
            out += decoded;
            at = semicolon + 1;
        }
    }
    return out;
}

QString ResolveReference(const QString& aBase, const QString& aReference)
{
    const Reference base = Split(aBase);
    const Reference reference = Split(aReference);
    Reference target;
    if (reference.hasScheme) {
        target = reference;
        target.path = RemoveDotSegments(reference.path);
    } else {
        target.hasScheme = base.hasScheme;
        target.scheme = base.scheme;
        if (reference.hasAuthority) {
            target.hasAuthority = true;
            target.authority = reference.authority;
            target.path = RemoveDotSegments(reference.path);
            target.hasQuery = reference.hasQuery;
            target.query = reference.query;
        } else {
            target.hasAuthority = base.hasAuthority;
            target.authority = base.authority;
            // An empty path means the base document itself: its path is kept as it is, and its
            // query too unless the reference brings its own.
            if (reference.path.isEmpty()) {
                target.path = base.path;
                target.hasQuery = reference.hasQuery || base.hasQuery;
                target.query = reference.hasQuery ? reference.query : base.query;
            } else {
                target.path = RemoveDotSegments(reference.path.startsWith(u'/') ? reference.path : Merge(base, reference.path));
                target.hasQuery = reference.hasQuery;
                target.query = reference.query;
            }
        }
        // The base's fragment is never taken over, even for an empty reference.
        target.hasFragment = reference.hasFragment;
        target.fragment = reference.fragment;
    }
    // RFC 3986 5.3
    QString result;
    // The flags decide the delimiters, not whether a part is empty, so "p?" keeps its question
    // mark.
    if (target.hasScheme)
        result += target.scheme + u':';
    if (target.hasAuthority)
        result += QStringLiteral("//") + target.authority;
    result += target.path;
    if (target.hasQuery)
        result += u'?' + target.query;
    if (target.hasFragment)
        result += u'#' + target.fragment;
    return result;
}

} // namespace paging
