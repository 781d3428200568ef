#include "platform/os/TextConversion.h"

#include "platform/os/windows/Text.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <windows.h>

namespace os {
namespace {

// The charsets a photo service's feed may name, by their IANA names and common aliases, and the
// system's code page for each.
const std::pair<const char*, UINT> kCodePages[] = {
    {"windows-1250", 1250}, {"cp1250", 1250}, {"windows-1251", 1251}, {"cp1251", 1251},
    {"windows-1252", 1252}, {"cp1252", 1252}, {"windows-1253", 1253}, {"windows-1254", 1254},
    {"windows-1255", 1255}, {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258},
    {"koi8-r", 20866}, {"koi8-u", 21866}, {"ibm866", 866}, {"cp866", 866}, {"866", 866},
    {"iso-8859-1", 28591}, {"latin1", 28591}, {"iso-8859-2", 28592}, {"iso-8859-5", 28595},
    {"iso-8859-15", 28605}, {"us-ascii", 20127}, {"ascii", 20127}, {"x-mac-cyrillic", 10007},
    {"shift_jis", 932}, {"euc-jp", 20932}, {"gbk", 936}, {"gb2312", 936}, {"gb18030", 54936},
    {"big5", 950}, {"euc-kr", 51949}, {"utf-8", CP_UTF8}, {"utf8", CP_UTF8},
};

// UTF-16 is no code page MultiByteToWideChar reads; its units are the system's wide characters,
// once in this machine's order.
void Utf16ToUtf8(std::string_view aBytes, bool aBigEndian, std::string& aUtf8)
{
    std::wstring wide;
    wide.reserve(aBytes.size() / 2 + 1);
    for (size_t i = 0; i + 1 < aBytes.size(); i += 2) {
        const unsigned first = static_cast<unsigned char>(aBytes[i]);
        const unsigned second = static_cast<unsigned char>(aBytes[i + 1]);
        wide.push_back(wchar_t(aBigEndian ? first << 8 | second : second << 8 | first));
    }
    // half a character cut off by the end of the body
    if (aBytes.size() % 2 != 0)
        wide.push_back(L'\xFFFD');
    // a surrogate without its pair becomes U+FFFD there
    aUtf8 = Utf8(wide);
}

} // namespace

bool ConvertToUtf8(const std::string& aCharset, std::string_view aBytes, std::string& aUtf8)
{
    std::string name = aCharset;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "utf-16le" || name == "utf-16be") {
        Utf16ToUtf8(aBytes, name == "utf-16be", aUtf8);
        return true;
    }
    const auto known = std::find_if(std::begin(kCodePages), std::end(kCodePages), [&](const auto& aEntry) { return name == aEntry.first; });
    if (known == std::end(kCodePages))
        return false;
    if (aBytes.empty()) {
        aUtf8.clear();
        return true;
    }
    // without MB_ERR_INVALID_CHARS a byte the code page does not define becomes its default character
    const int length = MultiByteToWideChar(known->second, 0, aBytes.data(), int(aBytes.size()), nullptr, 0);
    if (length <= 0)
        return false;
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(known->second, 0, aBytes.data(), int(aBytes.size()), wide.data(), length);
    aUtf8 = Utf8(wide);
    return true;
}

} // namespace os
