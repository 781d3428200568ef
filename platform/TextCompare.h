#pragma once

#include <QByteArray>
#include <QCollator>
#include <QString>

#include <optional>

namespace platform {

// The user's locale-aware, case-sensitive ordering of texts, as the album list sorts captions.
class TextOrder {
public:
    TextOrder();  // the user's default locale
    explicit TextOrder(const QLocale& aLocale);

    int Compare(const QString& aLeft, const QString& aRight) const;

    // Keys compare as their texts do; sorting many texts by key spares a collation per comparison
    // where the system's keys can be trusted. A key is used while its order lives.
    class Key {
    public:
        int Compare(const Key& aOther) const;

    private:
        friend class TextOrder;
        Key(const TextOrder& aOrder, const QString& aText);

        const TextOrder* order;
        QString text;
        std::optional<QCollatorSortKey> key;
    };
    Key KeyOf(const QString& aText) const;

private:
    QCollator collator;
};

} // namespace platform
