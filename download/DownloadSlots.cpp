#include "download/DownloadSlots.h"

std::shared_ptr<platform::NamedSemaphore> TDownloadSlots::SystemSet(const QString& aName, int aCount)
{
    return std::make_shared<platform::NamedSemaphore>(aName, aCount, aCount);
}

// aMakeSet is already moved from when current is built, so the member is called; makeSet must stay
// declared before current.
TDownloadSlots::TDownloadSlots(const QString& aName, int aCount, MakeSet aMakeSet)
    : name(aName), count(aCount), makeSet(std::move(aMakeSet)), current(makeSet(aName, aCount))
{
}

TDownloadSlots::Lease::Lease(Lease&& aOther) noexcept : semaphore(std::move(aOther.semaphore)) {}

TDownloadSlots::Lease& TDownloadSlots::Lease::operator=(Lease&& aOther) noexcept
{
    if (this != &aOther) {
        try {
            Give();
        } catch (...) {
        }
        semaphore = std::move(aOther.semaphore);
    }
    return *this;
}

TDownloadSlots::Lease::~Lease()
{
    try {
        Give();
    } catch (...) {
    }
}

void TDownloadSlots::Lease::Give()
{
    // Emptied before the give, so a throw leaves nothing for the destructor to give twice.
    const std::shared_ptr<platform::NamedSemaphore> from = std::move(semaphore);
    semaphore.reset();
    if (from)
        from->Give();
}

std::shared_ptr<platform::NamedSemaphore> TDownloadSlots::Current() const
{
    std::lock_guard guard(lock);
    return current;
}

template <typename TakeOne>
TDownloadSlots::Lease TDownloadSlots::TakeFrom(TakeOne aTake)
{
    for (;;) {
        // This copy keeps the set alive through the wait, even if another thread replaces current.
        const std::shared_ptr<platform::NamedSemaphore> semaphore = Current();
        try {
            if (!aTake(*semaphore))
                return {};
            return Lease(semaphore);
        } catch (const platform::NamedSemaphore::Removed&) {
            // The slots of the removed set went with it. A new set counts ten afresh, shared with
            // every copy that opens it from now on; the leases of the old one fail on their give.
            std::lock_guard guard(lock);
            if (closed)
                return {};
            // Of several threads that found the same set removed, the first replaces it; the
            // others retry on its replacement.
            if (current == semaphore)
                current = makeSet(name, count);
        }
    }
}

TDownloadSlots::Lease TDownloadSlots::Take(const std::atomic<bool>* aCancel)
{
    return TakeFrom([aCancel](platform::NamedSemaphore& aSet) { return aSet.Take(aCancel); });
}

TDownloadSlots::Lease TDownloadSlots::TakeWithin(std::chrono::milliseconds aWait)
{
    return TakeFrom([aWait](platform::NamedSemaphore& aSet) { return aSet.TakeWithin(aWait); });
}

void TDownloadSlots::Close()
{
    std::shared_ptr<platform::NamedSemaphore> semaphore;
    {
        std::lock_guard guard(lock);
        // Set together with reading current, so a racing TakeFrom either installed its new set
        // before this or sees closed and makes none.
        closed = true;
        semaphore = current;
    }
    semaphore->Close();
}

bool TDownloadSlots::Closed() const
{
    return Current()->Closed();
}

int TDownloadSlots::Available() const
{
    return Current()->Available();
}

int TDownloadSlots::Waiters() const
{
    return Current()->Waiters();
}

int TDownloadSlots::WaitingBeside(const Lease& aLease) const
{
    const std::shared_ptr<platform::NamedSemaphore> set = Current();
    if (!aLease || aLease.semaphore != set || set->Closed())
        return -1;
    try {
        return set->Waiters();
    } catch (...) {
        // unreadable now: the lease goes back, where a give that fails is told
        return -1;
    }
}
