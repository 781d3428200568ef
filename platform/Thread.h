#pragma once

#include "platform/os/TaskThreads.h"

#include <exception>
#include <functional>
#include <memory>

namespace platform {

using os::TaskThreads;

// Runs aStep on a thread of aThreads, or on the calling thread when none can be had; aStep must
// not throw.
void RunAside(TaskThreads& aThreads, std::function<void()> aStep);

// Background work whose body is Execute. A started thread owns itself and is released when its
// body ends; whoever owns the set of threads it runs on waits for it (TaskThreads::Join). A task
// ends in its report on every path: what escapes Execute is reported by Failed in its stead.
class TThread {
public:
    virtual ~TThread() = default;

    // Runs aThread's Execute on a thread of aThreads, which deletes it afterwards. Throws, and
    // aThread is released here, when no thread can be had.
    static void Start(std::unique_ptr<TThread> aThread, TaskThreads& aThreads);
    // On the GUI thread: runs the steps that tasks have handed over and wait for. For a GUI thread
    // that waits for the tasks themselves.
    static void RunPendingSteps();
    // Hands aStep to the GUI thread to run in its turn, after every step handed over before it,
    // and goes on at once. Called there, it runs at once. Throws, and the step never runs, when
    // it could not be handed over.
    static void Post(std::function<void()> aStep);

protected:
    virtual void Execute() = 0;
    // Execute threw aError before it made its report: the task reports its failure instead, so
    // that whoever waits for its end is not left waiting. A throw from here ends the thread
    // with nothing said: the report itself could not be made.
    virtual void Failed(const std::exception_ptr& aError) = 0;

    // Runs aStep on the GUI thread (the application's) and waits until it has run. Called there,
    // it runs at once. The step is handed over whole: what it needs it holds by value. Throws
    // when the step could not be handed over (no memory for it); it then never runs.
    static void Synchronize(std::function<void()> aStep);

private:
    // The new thread's entry: runs Execute, then deletes the thread object.
    static void Body(void* aThread);
};

} // namespace platform
