#include "feed/YandexAlbum.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

QString TYandexAlbum::FullName() const
{
    // Walked, not recursed, so a chain of any length fits on the stack. Short chains are the rule;
    // a set is used only once a chain is long enough for the linear look-back to cost.
    constexpr size_t kLinearLimit = 16;
    std::vector<const TYandexAlbum*> chain{this};
    std::unordered_set<const TYandexAlbum*> seen;
    for (const TYandexAlbum* parent = relAlbum; parent; parent = parent->relAlbum) {
        if (chain.size() < kLinearLimit) {
            if (std::find(chain.begin(), chain.end(), parent) != chain.end())
                break;
        } else {
            if (seen.empty())
                seen.insert(chain.begin(), chain.end());
            if (!seen.insert(parent).second)
                break;
        }
        chain.push_back(parent);
    }
    qsizetype length = 0;
    for (const TYandexAlbum* album : chain)
        length += album->name.size() + 3;
    QString text;
    text.reserve(length);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin())
            text += QStringLiteral(" \\ ");
        text += (*it)->name;
    }
    return text;
}
