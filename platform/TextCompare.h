#pragma once

#include <QByteArray>
#include <QCollator>
#include <QString>

namespace platform {

// The user's locale-aware, case-sensitive ordering of texts, as the album list sorts captions.
class TextOrder {
public:
    TextOrder();  // the user's default locale
    explicit TextOrder(const QLocale& aLocale);

    int Compare(const QString& aLeft, const QString& aRight) const;
    // Keys compare as their texts do; sorting many texts by key spares a collation per comparison.
    QCollatorSortKey SortKey(const QString& aText) const;

private:
    QCollator collator;
};

} // namespace platform
