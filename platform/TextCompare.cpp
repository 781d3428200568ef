#include "platform/TextCompare.h"

namespace platform {

TextOrder::TextOrder() : TextOrder(QLocale::system()) {}

TextOrder::TextOrder(const QLocale& aLocale) : collator(aLocale)
{
    collator.setCaseSensitivity(Qt::CaseSensitive);
    collator.setNumericMode(false);
    collator.setIgnorePunctuation(false);
}

int TextOrder::Compare(const QString& aLeft, const QString& aRight) const
{
    return collator.compare(aLeft, aRight);
}

QCollatorSortKey TextOrder::SortKey(const QString& aText) const
{
    return collator.sortKey(aText);
}

} // namespace platform
