#include "platform/Thread.h"

#include "platform/os/System.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <deque>
#include <future>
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
        explicit Step(std::function<void()> aRun) : run(std::move(aRun)) {}
        std::function<void()> run;
        // a promise rather than an atomic flag to wait on, whose wait would first spin and yield
        // the processor over and over, once for every image
        std::promise<void> ran;
    };

    static StepQueue& Shared()
    {
        static StepQueue queue;
        return queue;
    }

    // Whether the queue was empty: only then does the GUI thread need waking, since a run that
    // is already due takes every step it finds.
    bool Push(std::shared_ptr<Step> aStep)
    {
        std::lock_guard guard(lock);
        pending.push_back(std::move(aStep));
        return pending.size() == 1;
    }

    // Takes aStep back if it has not been taken to run yet: whether it was still there.
    bool Withdraw(const std::shared_ptr<Step>& aStep)
    {
        std::lock_guard guard(lock);
        const auto queued = std::find(pending.begin(), pending.end(), aStep);
        if (queued == pending.end())
            return false;
        pending.erase(queued);
        return true;
    }

    // On the GUI thread: runs every step handed over so far.
    void RunPending()
    {
        for (;;) {
            std::shared_ptr<Step> step;
            {
                std::lock_guard guard(lock);
                if (pending.empty())
                    return;
                step = std::move(pending.front());
                pending.pop_front();
            }
            try {
                step->run();
            } catch (...) {
                // a step that fails must not leave its task waiting for ever
            }
            step->ran.set_value();
        }
    }

private:
    std::mutex lock;
    std::deque<std::shared_ptr<Step>> pending;
};

} // namespace

void TThread::RunPendingSteps()
{
    StepQueue::Shared().RunPending();
}

namespace {

// Hands aStep to the GUI thread; false when the calling thread is that thread (or there is no
// application), where the caller runs the step itself.
bool HandOver(const std::shared_ptr<StepQueue::Step>& aStep)
{
    // The application object lives as long as the program's event loop, so a step handed to it
    // always runs; nothing a window owns is touched before the step checks it is still there.
    QCoreApplication* gui = QCoreApplication::instance();
    if (!gui || gui->thread() == QThread::currentThread())
        return false;
    // the wake-up carries nothing: the step itself goes through the queue
    if (StepQueue::Shared().Push(aStep)) {
        try {
            QMetaObject::invokeMethod(gui, [] { StepQueue::Shared().RunPending(); }, Qt::QueuedConnection);
        } catch (...) {
            // no wake-up went out: a step not yet taken is taken back, so that a step that
            // throws here is one that never runs
            if (StepQueue::Shared().Withdraw(aStep))
                throw;
        }
    }
    return true;
}

} // namespace

void TThread::Synchronize(std::function<void()> aStep)
{
    auto step = std::make_shared<StepQueue::Step>(std::move(aStep));
    std::future<void> ran = step->ran.get_future();
    if (!HandOver(step)) {
        step->run();
        return;
    }
    ran.wait();
}

void TThread::Post(std::function<void()> aStep)
{
    auto step = std::make_shared<StepQueue::Step>(std::move(aStep));
    if (!HandOver(step))
        step->run();
}

} // namespace platform
