#include "platform/os/TaskThreads.h"

#include "platform/os/System.h"
#include "platform/os/Threads.h"

#include <chrono>
#include <condition_variable>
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

// A thread whose body has ended, waiting for the next one. It lives on that thread for as long as
// the thread does, and is handed its next body directly.
struct Parked {
    std::condition_variable wake;  // a body for it, or the end
    Job job;
    bool given = false;
    Parked* older = nullptr;
    Parked* newer = nullptr;
};

} // namespace

// What the threads share with the set. Each thread holds it until its very last step, so that a
// thread still returning from its body when Join sees it gone touches nothing freed.
struct TaskThreads::State {
    std::mutex lock;
    std::condition_variable gone;  // a thread has ended
    // The waiting threads, the one that waited least first: a new body goes to it, whose stack
    // and memory are still at hand in the processor's caches, and the threads that waited
    // longest are left to end when their time is up, so the set keeps no more than it uses.
    Parked* newest = nullptr;
    size_t waiting = 0;
    int alive = 0;
    bool joining = false;

    void Park(Parked& aThread)
    {
        aThread.given = false;
        aThread.newer = nullptr;
        aThread.older = newest;
        if (newest)
            newest->newer = &aThread;
        newest = &aThread;
        ++waiting;
    }

    void Unpark(Parked& aThread)
    {
        if (aThread.older)
            aThread.older->newer = aThread.newer;
        if (aThread.newer)
            aThread.newer->older = aThread.older;
        else
            newest = aThread.older;
        aThread.older = aThread.newer = nullptr;
        --waiting;
    }

    // The next body for a thread whose body has ended, or false when none came in time or the
    // set is being joined.
    bool Next(Parked& aThread, Job& aJob)
    {
        std::unique_lock guard(lock);
        if (joining)
            return false;
        Park(aThread);
        aThread.wake.wait_for(guard, kLinger, [&] { return aThread.given || joining; });
        if (!aThread.given) {
            Unpark(aThread);
            return false;
        }
        aJob = aThread.job;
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
    Parked self;
    do
        job.body(job.argument);
    while (state->Next(self, job));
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
        if (Parked* const thread = state->newest) {
            state->Unpark(*thread);
            thread->job = {aBody, aArgument};
            thread->given = true;
            // under the lock: once it is let go, the thread may run the body, end and be gone
            thread->wake.notify_one();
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
    for (Parked* thread = state->newest; thread; thread = thread->older)
        thread->wake.notify_one();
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
