#include "platform/os/WholeFile.h"

#include <cstdint>
#include <cstdio>

namespace os {
namespace {

// The longest file name the file systems we write to take, in bytes of UTF-8 (on Windows, in
// UTF-16 units, which are never more).
constexpr size_t kNameMax = 255;
const std::string kPartialSuffix = ".part";

std::uint32_t Fnv1a(const std::string& aBytes)
{
    std::uint32_t hash = 2166136261u;
    for (char byte : aBytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16777619u;
    }
    return hash;
}

} // namespace

std::string WholeFile::PartialPath(const std::string& aFinalPath)
{
#ifdef _WIN32
    const size_t slash = aFinalPath.find_last_of("\\/");
#else
    const size_t slash = aFinalPath.rfind('/');
#endif
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = aFinalPath.substr(nameStart);
    if (name.size() + kPartialSuffix.size() <= kNameMax)
        return aFinalPath + kPartialSuffix;
    // "~" and eight hex digits of the whole name's hash keep two long names that share their start apart
    char tag[16];
    std::snprintf(tag, sizeof tag, "~%08x", unsigned(Fnv1a(name)));
    size_t keep = kNameMax - kPartialSuffix.size() - std::string(tag).size();
    // a character is kept or dropped whole: never cut inside a UTF-8 sequence
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return aFinalPath.substr(0, nameStart) + name.substr(0, keep) + tag + kPartialSuffix;
}

} // namespace os
