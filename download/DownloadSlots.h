#pragma once

#include "platform/NamedSemaphore.h"

#include <QString>

#include <memory>

inline const QString kDownloadSlotsName = QStringLiteral("{D4E88881-550B-4BF9-8A69-F7F0E3730DEB}");
inline constexpr int kDownloadSlotCount = 10;

// The slots that bound image transfers across every running copy of the program. Album tasks take
// one before each image task starts; the image task gives it back after its transfer. Tasks share
// ownership of this object, so a closed one stays valid and merely refuses further use.
class TDownloadSlots {
public:
    explicit TDownloadSlots(const QString& aName = kDownloadSlotsName, int aCount = kDownloadSlotCount)
        : semaphore(aName, aCount, aCount) {}

    // Waits for a free slot. False once the slots are closed: the caller must then start nothing.
    bool Take() { return semaphore.Take(); }
    // Throws when the slot cannot be given back (the semaphore was removed under us).
    void Give() { semaphore.Give(); }
    // Gives back at once every slot still held by this copy's tasks; their later gives do nothing.
    void Close() { semaphore.Close(); }
    bool Closed() const { return semaphore.Closed(); }
    int Available() const { return semaphore.Available(); }

private:
    platform::NamedSemaphore semaphore;
};
