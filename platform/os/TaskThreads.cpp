#include "platform/os/System.h"
#include "platform/os/Threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace os {
namespace {

// How long a thread whose body has ended waits for the next one before it ends too. An album
// starts its images one after another as slots come free, a few milliseconds apart; a thread
// made and ended for each of them cost more than the transfer of a small image.
constexpr std::chrono::seconds kLinger{2};

struct Job {
    void (*body)(void*) = nullptr;
    void* argument = nullptr;
};

// Threads that have run a body and wait for another. Shared by the whole process, since any
// task's thread may run any other task's body; never destroyed, as its threads may still wait
// while the process ends.
class TaskThreads {
public:
    static TaskThreads& Shared()
    {
        static TaskThreads* const threads = new TaskThreads;
        return *threads;
    }

    void Start(const Job& aJob)
    {
        {
            const std::lock_guard guard(lock);
            if (waiting > jobs.size()) {
                jobs.push_back(aJob);
                arrived.notify_one();
                return;
            }
        }
        auto first = std::make_unique<Job>(aJob);
        threads::StartDetached(&Serve, first.get());
        // the new thread owns it now
        first.release();
    }

private:
    static void Serve(void* aFirst)
    {
        Job job = *static_cast<Job*>(aFirst);
        delete static_cast<Job*>(aFirst);
        do
            job.body(job.argument);
        while (Shared().Next(job));
    }

    // The next body for a thread whose body has ended, or false when none came in time.
    bool Next(Job& aJob)
    {
        std::unique_lock guard(lock);
        ++waiting;
        const bool found = arrived.wait_for(guard, kLinger, [this] { return !jobs.empty(); });
        --waiting;
        if (!found)
            return false;
        aJob = jobs.front();
        jobs.pop_front();
        return true;
    }

    std::mutex lock;
    std::condition_variable arrived;
    size_t waiting = 0;     // threads in Next
    std::deque<Job> jobs;   // bodies handed to waiting threads, not yet taken
};

} // namespace

void StartTaskThread(void (*aBody)(void*), void* aArgument)
{
    TaskThreads::Shared().Start({aBody, aArgument});
}

} // namespace os
