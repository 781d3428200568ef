/*
 * Converts bytes of a named charset to UTF-8 through iconv, replacing what cannot be decoded
 * instead of failing. False means iconv does not know the charset, and aUtf8 is then left
 * untouched.
 */
#include "platform/os/TextConversion.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace os {
namespace {

struct IconvCloser {
    void operator()(void* aHandle) const { iconv_close(static_cast<iconv_t>(aHandle)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

} // namespace

bool ConvertToUtf8(const std::string& aCharset, std::string_view aBytes, std::string& aUtf8)
{
    iconv_t opened = iconv_open("UTF-8", aCharset.c_str());
    // Checked before the handle takes ownership: iconv_open fails with -1, not null, and the
    // deleter would pass that to iconv_close.
    if (opened == reinterpret_cast<iconv_t>(-1))
        return false;
    const IconvHandle handle(opened);
    std::string out;
    // A first guess that grows on demand: 10 input bytes start with 36 bytes of room.
    out.resize(aBytes.size() * 2 + 16);
    char* in = const_cast<char*>(aBytes.data());
    size_t inLeft = aBytes.size();
    size_t used = 0;
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        const size_t rc = iconv(opened, &in, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1))
            break;
        // iconv has already advanced in and inLeft past what it converted, so the next round
        // resumes there with more room.
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else if (errno == EILSEQ || errno == EINVAL) {
            // EINVAL is a sequence cut off by the end of the body: nothing more can follow it
            if (out.size() - used < 3)
                out.resize(out.size() * 2);
            // U+FFFD takes three bytes in UTF-8. One input byte is skipped for each mark, so
            // decoding picks up again at the next byte.
            out.replace(used, 3, "\xEF\xBF\xBD");
            used += 3;
            ++in;
            --inLeft;
        } else {
            break;
        }
    }
    out.resize(used);
    aUtf8 = std::move(out);
    return true;
}

} // namespace os
