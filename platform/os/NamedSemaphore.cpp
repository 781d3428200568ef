#include "platform/os/NamedSemaphore.h"

namespace os {

bool NamedSemaphore::Take()
{
    if (Closed())
        return false;
    // waited for without the lock, so Give and Close of other threads go on meanwhile
    TakeOne(true);
    return Keep();
}

bool NamedSemaphore::TryTake()
{
    return !Closed() && TakeOne(false) && Keep();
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
