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

// Qt 6.4's sort keys on Windows end in characters the system never wrote (LCMapStringW counts a
// key in bytes, Qt reserves as many characters and compares them all), so two keys of one text
// compare unequal at random, and equal captions would lose their order. There every comparison
// goes through the system's own CompareString instead.
TextOrder::Key::Key(const TextOrder& aOrder, const QString& aText) : order(&aOrder)
{
#ifdef _WIN32
    text = aText;
#else
    key = aOrder.collator.sortKey(aText);
#endif
}

int TextOrder::Key::Compare(const Key& aOther) const
{
    return key ? key->compare(*aOther.key) : order->Compare(text, aOther.text);
}

TextOrder::Key TextOrder::KeyOf(const QString& aText) const
{
    return Key(*this, aText);
}

} // namespace platform
