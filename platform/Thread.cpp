#include "platform/Thread.h"

#include "platform/os/System.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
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

void RunAside(TaskThreads& aThreads, std::function<void()> aStep)
{
    auto step = std::make_unique<std::function<void()>>(std::move(aStep));
    try {
        aThreads.Start(
            [](void* aStep) {
                const std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(aStep));
                (*own)();
            },
            step.get());
        step.release();
    } catch (...) {
        // no thread to be had (the set is being joined, say): here, late rather than never
        (*step)();
    }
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

    // Whether the GUI thread needs waking for the step: not while a wake-up is on its way, nor,
    // for a step nobody waits for, while a look at the queue is due soon. aNumber: the step's
    // number, for Withdraw.
    bool Push(std::function<void()> aRun, std::shared_ptr<std::promise<void>> aRan, std::uint64_t& aNumber)
    {
        std::lock_guard guard(lock);
        aNumber = ++numbered;
        const bool waited = aRan != nullptr;
        pending.push_back({std::move(aRun), std::move(aRan), aNumber});
        if (woken || (lookDue && !waited))
            return false;
        woken = true;
        return true;
    }

    // The wake-up that Push asked for could not be sent.
    void NotWoken()
    {
        std::lock_guard guard(lock);
        woken = false;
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

    // On the GUI thread, woken by Push: runs every step handed over so far, then looks again a
    // moment later. Steps that come meanwhile wait for that look instead of waking the thread
    // each: ten transfers report hundreds of images a second, and a wake-up for each cost the
    // program as much as a transfer's own work.
    void Woken()
    {
        {
            std::lock_guard guard(lock);
            woken = false;
        }
        RunPending();
        LookSoon();
    }

    // On the GUI thread, a moment after the last run: runs what came meanwhile, and keeps looking
    // while steps keep coming. Once none came, the next step wakes the thread again.
    void Look()
    {
        {
            std::lock_guard guard(lock);
            if (pending.empty()) {
                lookDue = false;
                return;
            }
        }
        RunPending();
        Arm();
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
    // Long enough to gather many reports into one wake-up, too short for anyone to see.
    static constexpr std::chrono::milliseconds kLookAfter{2};

    void LookSoon()
    {
        {
            std::lock_guard guard(lock);
            if (lookDue)
                return;
            lookDue = true;
        }
        Arm();
    }

    void Arm()
    {
        QCoreApplication* gui = QCoreApplication::instance();
        if (!gui) {
            const std::lock_guard guard(lock);
            lookDue = false;
            return;
        }
        try {
            QTimer::singleShot(kLookAfter, Qt::PreciseTimer, gui, [] { Shared().Look(); });
        } catch (...) {
            // no look to come: the next step wakes the thread itself
            const std::lock_guard guard(lock);
            lookDue = false;
        }
    }

    std::mutex lock;
    std::deque<Step> pending;
    std::uint64_t numbered = 0;
    bool woken = false;    // a wake-up is on its way to the GUI thread
    bool lookDue = false;  // the GUI thread looks at the queue again soon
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
            QMetaObject::invokeMethod(gui, [] { StepQueue::Shared().Woken(); }, Qt::QueuedConnection);
        } catch (...) {
            // no wake-up went out: a step not yet taken is taken back, so that a step that
            // throws here is one that never runs
            StepQueue::Shared().NotWoken();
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
