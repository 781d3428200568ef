#pragma once

#include <QString>

#include <cstdint>

// A number field of a feed: optional leading spaces, at most one sign, then decimal digits or a
// hexadecimal number introduced by "$", "x", "X", "0x" or "0X", and nothing after it. Anything
// else, empty text and values outside 32 bits throw std::invalid_argument whose message names the
// text, e.g. "'12a' is not a valid integer value".
std::int32_t StrToInt(const QString& aText);
