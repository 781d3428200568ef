#pragma once

#include <condition_variable>
#include <mutex>

namespace testing_support {

// Threads that go on together once aCount of them have arrived, as std::latch's arrive_and_wait.
// Not std::latch itself: the Windows build's C++ library waits for an atomic there without a
// futex, and its wait now and then misses the last arrival's wake-up, leaving a thread waiting
// for good.
class Gate {
public:
    explicit Gate(int aCount) : left(aCount) {}

    void ArriveAndWait()
    {
        std::unique_lock guard(lock);
        if (--left <= 0) {
            opened.notify_all();
            return;
        }
        opened.wait(guard, [this] { return left <= 0; });
    }

private:
    std::mutex lock;
    std::condition_variable opened;
    int left;
};

} // namespace testing_support
