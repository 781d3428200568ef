/*
 * Finds the charset that a Content-Type value names and turns a body's bytes into text by it. What
 * CharsetOf returns can go into DecodeText as it stands: an empty name selects Latin-1, and letter
 * case is evened out there. UTF-8 is checked strictly by Qt's decoder, UTF-16 is settled by its
 * mark, and other names go to the system's converter.
 */
#include "net/TextDecoding.h"

#include "platform/os/TextConversion.h"

#include <QStringDecoder>

#include <algorithm>
#include <cctype>
#include <string>

namespace net {
namespace {

std::string Lower(std::string_view aText)
{
    std::string s(aText);
    // tolower is undefined for negative values, which a plain char above 0x7F may be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string_view Trim(std::string_view aText)
{
    while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t'))
        aText.remove_prefix(1);
    while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t' || aText.back() == '\r' || aText.back() == '\n'))
        aText.remove_suffix(1);
    return aText;
}

} // namespace

std::string CharsetOf(std::string_view aContentType)
{
    size_t pos = aContentType.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = aContentType.substr(pos + 1);
        size_t next = rest.find(';');
        std::string_view param = Trim(rest.substr(0, next));
        size_t eq = param.find('=');
        if (eq != std::string_view::npos && Lower(Trim(param.substr(0, eq))) == "charset") {
            std::string_view value = Trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // next counts from the character after pos: in "a/b;x=1;charset=y" pos is 3 and next is 3,
        // which gives 7, the second semicolon.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

QString DecodeText(std::string_view aBody, std::string_view aCharset)
{
    const std::string charset = Lower(aCharset);
    if (charset.empty())
        return QString::fromLatin1(aBody.data(), qsizetype(aBody.size()));
    if (charset == "utf-8" || charset == "utf8") {
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder(QByteArrayView(aBody.data(), qsizetype(aBody.size())));
        return decoder.hasError() ? QString() : text;
    }
    if (charset == "utf-16" || charset == "utf16") {
        // The byte-order mark decides; without one the text is little-endian, as Windows senders
        // write it, whatever this machine's own order is.
        if (aBody.size() >= 2 && aBody[0] == '\xFE' && aBody[1] == '\xFF')
            return DecodeText(aBody.substr(2), "utf-16be");
        if (aBody.size() >= 2 && aBody[0] == '\xFF' && aBody[1] == '\xFE')
            aBody.remove_prefix(2);
        // The name with a fixed order matches none of the tests above, so this call goes straight
        // to the converter and recurses no further.
        return DecodeText(aBody, "utf-16le");
    }
    std::string utf8;
    if (!os::ConvertToUtf8(charset, aBody, utf8))
        return QString::fromLatin1(aBody.data(), qsizetype(aBody.size()));
    return QString::fromUtf8(utf8);
}

} // namespace net
