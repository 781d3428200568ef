#pragma once

#include <functional>
#include <memory>

namespace os {

// The threads that run a program's background tasks, a thread per task, detached. A thread whose
// task has ended waits two seconds for the next one before it ends, so that a thread per image
// costs the making of a thread only now and then. Join waits for every task and every waiting
// thread; the owner frees the set only after it.
class TaskThreads {
public:
    TaskThreads();
    // Joins: a thread must not outlive the set it takes its tasks from.
    ~TaskThreads();
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Runs aBody(aArgument) at once, on a waiting thread of the set or a new one. Throws
    // SystemError when the system makes no thread, and std::runtime_error once Join has begun.
    void Start(void (*aBody)(void*), void* aArgument);
    // Waits until every task started has ended and every thread of the set has gone; aMeanwhile,
    // when given, is called every few milliseconds (for the steps the tasks wait for on the
    // waiting thread). Starts no thread afterwards.
    void Join(const std::function<void()>& aMeanwhile = {});
    // Threads of the set alive now, waiting ones included; for tests.
    int Alive() const;
    // Of those, the threads whose body has ended and that wait for the next; for tests.
    int Waiting() const;

    struct State;

private:
    std::shared_ptr<State> state;
};

} // namespace os
