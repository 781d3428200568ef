#pragma once

#include "platform/os/NamedSemaphore.h"

#include <QString>

namespace platform {

// See os::NamedSemaphore: a counting semaphore that every process of the same user opens by name.
class NamedSemaphore : public os::NamedSemaphore {
public:
    NamedSemaphore(const QString& aName, int aInitial, int aMaximum)
        : os::NamedSemaphore(aName.toStdU16String(), aInitial, aMaximum) {}

    static void Remove(const QString& aName) { os::NamedSemaphore::Remove(aName.toStdU16String()); }
};

} // namespace platform
