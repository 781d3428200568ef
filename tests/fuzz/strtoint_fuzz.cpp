// The integer conversion on any text: it either fails with its message or gives the number the
// text spells, never anything else.
#include "feed/StrToInt.h"
#include "tests/fuzz/FuzzText.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QString text = FuzzText(aData, aSize);
    std::int32_t value = 0;
    try {
        value = StrToInt(text);
    } catch (const std::invalid_argument& error) {
        // the message names the text; a NUL in it ends the C string early, as it would the box's text
        const QString message = QString::fromUtf8(error.what());
        const QString expected = QStringLiteral("'") + text + QStringLiteral("' is not a valid integer value");
        if (message != expected.left(expected.indexOf(QChar(0)) < 0 ? expected.size() : expected.indexOf(QChar(0))))
            std::abort();
        return 0;
    }
    // what was accepted reads back the same once spaces, sign and base are taken as written
    QString digits = text.trimmed();
    bool negative = false;
    if (digits.startsWith(u'+') || digits.startsWith(u'-')) {
        negative = digits.startsWith(u'-');
        digits.remove(0, 1);
    }
    int base = 10;
    for (const QString& prefix : {QStringLiteral("0x"), QStringLiteral("0X"), QStringLiteral("$"), QStringLiteral("x"), QStringLiteral("X")})
        if (digits.startsWith(prefix)) {
            base = 16;
            digits.remove(0, prefix.size());
            break;
        }
    bool ok = false;
    const qlonglong expected = digits.toLongLong(&ok, base) * (negative ? -1 : 1);
    if (!ok || expected != value)
        std::abort();
    return 0;
}
