#pragma once

#include <QString>

#include <string_view>

namespace net {

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string CharsetOf(std::string_view aContentType);

// Decodes a body by its declared charset. No charset, or one this system does not know, maps each
// byte to the character of the same number (ISO-8859-1). A body declared as UTF-8 that is not valid
// UTF-8 gives empty text. UTF-16 without a byte-order mark is read little-endian.
QString DecodeText(std::string_view aBody, std::string_view aCharset);

} // namespace net
