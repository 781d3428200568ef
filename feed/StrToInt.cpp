/*
 * Parses one number in a single forward pass: the index moves over spaces, sign and base prefix in
 * that order, then the digit loop must use up the rest, with one lambda throwing for each failure.
 */
#include "feed/StrToInt.h"

#include <stdexcept>

namespace {

int DigitValue(QChar aChar, int aBase)
{
    const char16_t c = aChar.unicode();
    int value = -1;
    if (c >= u'0' && c <= u'9')
        value = c - u'0';
    else if (aBase == 16 && c >= u'a' && c <= u'f')
        value = c - u'a' + 10;
    else if (aBase == 16 && c >= u'A' && c <= u'F')
        value = c - u'A' + 10;
    return value < aBase ? value : -1;
}

} // namespace

std::int32_t StrToInt(const QString& aText)
{
    const auto fail = [&]() -> std::int32_t {
        throw std::invalid_argument("'" + aText.toStdString() + "' is not a valid integer value");
    };
    qsizetype i = 0;
    const qsizetype n = aText.size();
    while (i < n && aText[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (aText[i] == u'+' || aText[i] == u'-')) {
        negative = aText[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i < n && (aText[i] == u'$' || aText[i] == u'x' || aText[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && aText[i] == u'0' && (aText[i + 1] == u'x' || aText[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Catches empty text and a bare sign or prefix, such as "-" or "0x".
    if (i == n)
        return fail();
    // the magnitude may reach 2^31 only for a negative number
    const std::int64_t limit = negative ? std::int64_t(INT32_MAX) + 1 : INT32_MAX;
    std::int64_t value = 0;
    for (; i < n; ++i) {
        const int digit = DigitValue(aText[i], base);
        if (digit < 0)
            return fail();
        // The limit is checked after each digit, so value is at most 2^31 before the next
        // multiplication and cannot overflow 64 bits; "$FFFFFFFF" fails rather than becoming -1.
        value = value * base + digit;
        if (value > limit)
            return fail();
    }
    // Negated in 64 bits, because 2^31 itself does not fit an int32_t.
    return std::int32_t(negative ? -value : value);
}
