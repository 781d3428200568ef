#include "platform/os/NamedSemaphore.h"

namespace os {

namespace {

// How often a wait for a slot looks whether it was called off or closed meanwhile.
constexpr std::chrono::milliseconds kLookAgain{100};

} // namespace

bool NamedSemaphore::Take(const std::atomic<bool>* aCancel)
{
    // waited for without the lock, so Give and Close of other threads go on meanwhile
    for (;;) {
        if (Closed() || (aCancel && aCancel->load()))
            return false;
        if (TakeOne(kLookAgain))
            break;
    }
    // called off while the slot came: it goes straight back to whoever waits next
    if (aCancel && aCancel->load()) {
        GiveBack(1);
        return false;
    }
    return Keep();
}

bool NamedSemaphore::TryTake()
{
    return !Closed() && TakeOne(std::chrono::milliseconds(0)) && Keep();
}

bool NamedSemaphore::TakeWithin(std::chrono::milliseconds aWait)
{
    return !Closed() && TakeOne(aWait) && Keep();
}

bool NamedSemaphore::Keep()
{
    std::lock_guard guard(lock);
    if (closed) {
        GiveBack(1);
        return false;
    }
    ++held;
    return true;
}

void NamedSemaphore::Give()
{
    std::lock_guard guard(lock);
    if (closed || held == 0)
        return;
    GiveBack(1);
    --held;
}

void NamedSemaphore::Close()
{
    std::lock_guard guard(lock);
    if (closed)
        return;
    closed = true;
    const int count = held;
    held = 0;
    if (count == 0)
        return;
    try {
        GiveBack(count);
    } catch (...) {
        // a semaphore that is gone has nobody left to give the slots to
    }
}

bool NamedSemaphore::Closed() const
{
    std::lock_guard guard(lock);
    return closed;
}

} // namespace os
