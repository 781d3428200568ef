/*
 * Turns the raw bytes of a body into a QString by the charset named in a content type. CharsetOf
 * extracts that name with its case kept; DecodeText lowers it and picks the path: Latin-1 when the
 * name is empty or iconv cannot open it, Qt's decoder for UTF-8, iconv for the rest. The UTF-8
 * path is strict and gives a null string when the decoder reports an error, while the iconv path
 * replaces bad bytes and carries on.
 */
#include "platform/TextDecoding.h"

#include <QStringDecoder>

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>

namespace platform {
namespace {

std::string Lower(std::string_view aText)
{
    std::string s(aText);
    // Taken as unsigned char because std::tolower is undefined for negative values other than EOF,
    // which bytes above 127 become where char is signed.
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

struct IconvCloser {
    void operator()(void* aHandle) const { iconv_close(static_cast<iconv_t>(aHandle)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenToUtf8(const std::string& aCharset)
{
    iconv_t handle = iconv_open("UTF-8", aCharset.c_str());
    // iconv_open reports failure as -1, not null; wrapped as it is, that value would pass for an
    // open handle and be closed later.
    if (handle == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    return IconvHandle(handle);
}

// Converts through UTF-8; a byte that the charset does not define becomes U+FFFD, so a stray byte
// loses one character, not the whole text.
QString ConvertWith(iconv_t aHandle, std::string_view aBody)
{
    std::string out;
    out.resize(aBody.size() * 2 + 16);
    char* in = const_cast<char*>(aBody.data());
    size_t inLeft = aBody.size();
    size_t used = 0;
    while (inLeft > 0) {
        // Worked out afresh each round, since a resize may move the buffer. iconv itself moves in
        // and inLeft past what it converted, so the next round resumes there.
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t rc = iconv(aHandle, &in, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else if (errno == EILSEQ || errno == EINVAL) {
            // EINVAL is a sequence cut off by the end of the body: nothing more can follow it
            if (out.size() - used < 3)
                out.resize(out.size() * 2);
            // Three bytes replace three, so out keeps its size and used alone marks where the text
            // ends.
            out.replace(used, 3, "\xEF\xBF\xBD");
            used += 3;
            ++in;
            --inLeft;
        } else {
            break;
        }
    }
    out.resize(used);
    return QString::fromUtf8(out);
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
        // next counts from the start of rest, one past pos, so both are added to get the position
        // of the next semicolon in the whole value.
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
        // The explicit name matches none of the branches above, so this call goes to iconv and
        // does not recurse again.
        return DecodeText(aBody, "utf-16le");
    }
    IconvHandle handle = OpenToUtf8(charset);
    if (!handle)
        return QString::fromLatin1(aBody.data(), qsizetype(aBody.size()));
    return ConvertWith(static_cast<iconv_t>(handle.get()), aBody);
}

} // namespace platform
