#pragma once

#include <string>

namespace os {

// The system's wide texts and our UTF-8 ones.
std::wstring Wide(const std::string& aUtf8);
std::string Utf8(const std::wstring& aWide);

} // namespace os
