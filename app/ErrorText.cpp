/*
 * Adds a closing "." to text, even after "?", not after "!".
 */
#include "app/ErrorText.h"

QString ErrorBoxText(const QString& aMessage)
{
    if (!aMessage.isEmpty() && aMessage.back().unicode() > u'.')
        return aMessage + u'.';
    return aMessage;
}
