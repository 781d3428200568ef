#pragma once

#include <string>
#include <string_view>

namespace os {

// Converts aBytes, written in the charset named aCharset (as a Content-Type names it, in any case),
// to UTF-8 in aUtf8. False, and aUtf8 untouched, when this system does not know the charset. A
// byte that the charset does not define becomes U+FFFD, so a stray byte loses one character, not
// the whole text.
// - POSIX: iconv, with every charset the C library has.
// - Windows: the system's code pages, for the charsets named in windows/TextConversion.cpp, and
//   UTF-16 in either order.
bool ConvertToUtf8(const std::string& aCharset, std::string_view aBytes, std::string& aUtf8);

} // namespace os
