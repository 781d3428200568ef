#pragma once

#include "platform/NamedSemaphore.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

inline const QString kDownloadSlotsName = QStringLiteral("{D4E88881-550B-4BF9-8A69-F7F0E3730DEB}");
inline constexpr int kDownloadSlotCount = 10;

// The slots that bound image transfers across every running copy of the program. A slot is taken
// as a lease, which travels with the image to its task and goes back when the lease ends, on
// every path. Tasks share ownership of this object, so a closed one stays valid and merely
// refuses further use.
class TDownloadSlots {
public:
    // Where a set of aCount slots named aName comes from: the system's named semaphore, made or
    // opened. Given as a function, so that a test can stand in a system that has no room for
    // another set.
    using MakeSet = std::function<std::shared_ptr<platform::NamedSemaphore>(const QString& aName, int aCount)>;
    static std::shared_ptr<platform::NamedSemaphore> SystemSet(const QString& aName, int aCount);

    explicit TDownloadSlots(const QString& aName = kDownloadSlotsName, int aCount = kDownloadSlotCount, MakeSet aMakeSet = &SystemSet);

    // One slot, held until Give or the end of the lease. An empty lease holds none.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& aOther) noexcept;
        Lease& operator=(Lease&& aOther) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // A give-back that fails here is dropped: a throw from a destructor would end the program.
        ~Lease();

        explicit operator bool() const { return semaphore != nullptr; }
        // Gives the slot back now; throws when it cannot go back (its set was removed under the
        // running program). Empty afterwards either way.
        void Give();

    private:
        friend class TDownloadSlots;
        explicit Lease(std::shared_ptr<platform::NamedSemaphore> aSemaphore) : semaphore(std::move(aSemaphore)) {}

        std::shared_ptr<platform::NamedSemaphore> semaphore;  // the set it came from
    };

    // Waits for a free slot. Empty once the slots are closed or *aCancel (when given) is true:
    // the caller must then start nothing. A set removed under the running program fails only
    // the leases taken from it: the next Take makes a new set, as a new copy would. Throws when
    // no slot can be had: the new set could not be made, or the system refused the semaphore.
    Lease Take(const std::atomic<bool>* aCancel = nullptr);
    // A slot that is free now or comes free within aWait, else an empty lease; throws as Take.
    // For a scheduler that has other things to look at while it waits.
    Lease TakeWithin(std::chrono::milliseconds aWait);
    // Gives back at once every slot still held by this copy's tasks; their later gives do nothing.
    void Close();
    bool Closed() const;
    int Available() const;
    // Processes blocked in a wait for a slot now, where the system counts them, else -1; for tests.
    int Waiters() const;
    // For aLease, which an image of this copy is done with and would hand straight on to the
    // next image of this copy: how many wait for a slot now, this copy's own waits included; -1
    // when it must go back to the set instead: the set was closed or replaced, or the system
    // does not count its waiters, and another copy that waits must have its turn.
    int WaitingBeside(const Lease& aLease) const;

private:
    std::shared_ptr<platform::NamedSemaphore> Current() const;
    // aTake on the current set, a removed set made anew as Take says.
    template <typename TakeOne>
    Lease TakeFrom(TakeOne aTake);

    const QString name;
    const int count;
    const MakeSet makeSet;
    mutable std::mutex lock;
    std::shared_ptr<platform::NamedSemaphore> current;
    bool closed = false;
};
