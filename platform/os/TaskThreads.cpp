#include "platform/os/TaskThreads.h"

#include "platform/os/System.h"
#include "platform/os/Threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace os {
namespace {

// How long a thread whose body has ended waits for the next one before it ends too. An album
// starts its images one after another as slots come free, a few milliseconds apart; a thread
// made and ended for each of them cost more than the transfer of a small image.
constexpr std::chrono::seconds kLinger{2};
// How often Join lets its caller run what the tasks wait for.
constexpr std::chrono::milliseconds kMeanwhile{5};

struct Job {
    void (*body)(void*) = nullptr;
    void* argument = nullptr;
};

} // namespace

// What the threads share with the set. Each thread holds it until its very last step, so that a
// thread still returning from its body when Join sees it gone touches nothing freed.
struct TaskThreads::State {
    std::mutex lock;
    std::condition_variable arrived;  // a job for a waiting thread, or the end
    std::condition_variable gone;     // a thread has ended
    size_t waiting = 0;               // threads waiting for a job
    int alive = 0;
    bool joining = false;
    std::deque<Job> jobs;             // handed to waiting threads, not yet taken

    // The next body for a thread whose body has ended, or false when none came in time or the
    // set is being joined.
    bool Next(Job& aJob)
    {
        std::unique_lock guard(lock);
        ++waiting;
        const bool found = arrived.wait_for(guard, kLinger, [this] { return !jobs.empty() || joining; }) && !jobs.empty();
        --waiting;
        if (!found)
            return false;
        aJob = jobs.front();
        jobs.pop_front();
        return true;
    }
};

namespace {

struct Launch {
    std::shared_ptr<TaskThreads::State> state;
    Job first;
};

void Serve(void* aLaunch)
{
    std::unique_ptr<Launch> launch(static_cast<Launch*>(aLaunch));
    const std::shared_ptr<TaskThreads::State> state = launch->state;
    Job job = launch->first;
    launch.reset();
    do
        job.body(job.argument);
    while (state->Next(job));
    const std::lock_guard guard(state->lock);
    --state->alive;
    state->gone.notify_all();
}

} // namespace

TaskThreads::TaskThreads() : state(std::make_shared<State>()) {}

TaskThreads::~TaskThreads()
{
    Join();
}

void TaskThreads::Start(void (*aBody)(void*), void* aArgument)
{
    std::unique_ptr<Launch> launch;
    {
        const std::lock_guard guard(state->lock);
        if (state->joining)
            throw std::runtime_error("The program is ending: no task starts any more");
        if (state->waiting > state->jobs.size()) {
            state->jobs.push_back({aBody, aArgument});
            state->arrived.notify_one();
            return;
        }
        // made before the thread is counted: a thread counted that never came would keep Join
        // waiting for ever
        launch = std::make_unique<Launch>(Launch{state, {aBody, aArgument}});
        ++state->alive;
    }
    try {
        threads::StartDetached(&Serve, launch.get());
    } catch (...) {
        const std::lock_guard guard(state->lock);
        --state->alive;
        state->gone.notify_all();
        throw;
    }
    // the new thread owns it now
    launch.release();
}

void TaskThreads::Join(const std::function<void()>& aMeanwhile)
{
    std::unique_lock guard(state->lock);
    state->joining = true;
    state->arrived.notify_all();
    while (state->alive > 0) {
        if (!aMeanwhile) {
            state->gone.wait(guard, [this] { return state->alive == 0; });
            break;
        }
        state->gone.wait_for(guard, kMeanwhile, [this] { return state->alive == 0; });
        guard.unlock();
        aMeanwhile();
        guard.lock();
    }
}

int TaskThreads::Alive() const
{
    const std::lock_guard guard(state->lock);
    return state->alive;
}

int TaskThreads::Waiting() const
{
    const std::lock_guard guard(state->lock);
    return int(state->waiting);
}

} // namespace os
