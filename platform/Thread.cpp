#include "platform/Thread.h"

#include "platform/os/System.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace platform {

void TThread::Body(void* aThread)
{
    std::unique_ptr<TThread> thread(static_cast<TThread*>(aThread));
    // a body's failure ends only its own thread, never the program, and is the task's report
    try {
        thread->Execute();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        try {
            thread->Failed(error);
        } catch (...) {
        }
    }
}

void TThread::Start(std::unique_ptr<TThread> aThread, TaskThreads& aThreads)
{
    aThreads.Start(&Body, aThread.get());
    // the new thread owns it now
    aThread.release();
}

namespace {

// Steps handed to the GUI thread, in the order they came. The queue is ours rather than Qt's
// blocking hand-over, whose locks are invisible to the thread checker: through this lock what a
// task wrote before its step is seen written by the step, and through the step's promise what
// the step wrote is seen written by the time the task goes on.
class StepQueue {
public:
    struct Step {
        std::function<void()> run;
        // Of a step whose task waits for it, else none: a step posted without waiting costs no
        // promise, whose making and keeping cost a lock and a wake-up of the system's each. A
        // promise rather than an atomic flag to wait on, whose wait would first spin and yield
        // the processor over and over. Shared, so that the task that wakes and goes on frees
        // nothing that setting it still touches.
        std::shared_ptr<std::promise<void>> ran;
        std::uint64_t number = 0;
    };

    static StepQueue& Shared()
    {
        static StepQueue queue;
        return queue;
    }

    // Whether the queue was empty: only then does the GUI thread need waking, since a run that
    // is already due takes every step it finds. aNumber: the step's number, for Withdraw.
    bool Push(std::function<void()> aRun, std::shared_ptr<std::promise<void>> aRan, std::uint64_t& aNumber)
    {
        std::lock_guard guard(lock);
        aNumber = ++numbered;
        pending.push_back({std::move(aRun), std::move(aRan), aNumber});
        return pending.size() == 1;
    }

    // Takes the step numbered aNumber back if it has not been taken to run yet: whether it was
    // still there.
    bool Withdraw(std::uint64_t aNumber)
    {
        std::lock_guard guard(lock);
        const auto queued = std::find_if(pending.begin(), pending.end(), [&](const Step& aStep) { return aStep.number == aNumber; });
        if (queued == pending.end())
            return false;
        pending.erase(queued);
        return true;
    }

    // On the GUI thread: runs every step handed over so far.
    void RunPending()
    {
        for (;;) {
            Step step;
            {
                std::lock_guard guard(lock);
                if (pending.empty())
                    return;
                step = std::move(pending.front());
                pending.pop_front();
            }
            try {
                step.run();
            } catch (...) {
                // a step that fails must not leave its task waiting for ever
            }
            if (step.ran)
                step.ran->set_value();
        }
    }

private:
    std::mutex lock;
    std::deque<Step> pending;
    std::uint64_t numbered = 0;
};

} // namespace

void TThread::RunPendingSteps()
{
    StepQueue::Shared().RunPending();
}

namespace {

// Hands aStep to the GUI thread, with aRan to set once it has run; false when the calling thread
// is that thread (or there is no application), where the caller runs the step itself. Throws, and
// the step never runs, when it could not be handed over.
bool HandOver(std::function<void()>& aStep, std::shared_ptr<std::promise<void>> aRan)
{
    // The application object lives as long as the program's event loop, so a step handed to it
    // always runs; nothing a window owns is touched before the step checks it is still there.
    QCoreApplication* gui = QCoreApplication::instance();
    if (!gui || gui->thread() == QThread::currentThread())
        return false;
    // the wake-up carries nothing: the step itself goes through the queue
    std::uint64_t number = 0;
    if (StepQueue::Shared().Push(std::move(aStep), std::move(aRan), number)) {
        try {
            QMetaObject::invokeMethod(gui, [] { StepQueue::Shared().RunPending(); }, Qt::QueuedConnection);
        } catch (...) {
            // no wake-up went out: a step not yet taken is taken back, so that a step that
            // throws here is one that never runs
            if (StepQueue::Shared().Withdraw(number))
                throw;
        }
    }
    return true;
}

} // namespace

void TThread::Synchronize(std::function<void()> aStep)
{
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    if (!HandOver(aStep, std::move(ran))) {
        aStep();
        return;
    }
    done.wait();
}

void TThread::Post(std::function<void()> aStep)
{
    if (!HandOver(aStep, nullptr))
        aStep();
}

} // namespace platform
