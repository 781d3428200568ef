#pragma once

#include <QString>

// The text of the error box: the message, with a "." added when its last character stands above
// "." in code, so that sentences end with a full stop and messages ending in one keep it single.
QString ErrorBoxText(const QString& aMessage);
