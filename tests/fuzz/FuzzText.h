#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// Fuzz input as text: the bytes read as UTF-8 when they are valid UTF-8, else one character per
// byte, so that both Cyrillic feeds and arbitrary bytes are tried.
inline QString FuzzText(const uint8_t* aData, size_t aSize)
{
    const QByteArray bytes(reinterpret_cast<const char*>(aData), qsizetype(aSize));
    const QString utf8 = QString::fromUtf8(bytes);
    return utf8.toUtf8() == bytes ? utf8 : QString::fromLatin1(bytes);
}
