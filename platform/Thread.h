#pragma once

#include <functional>
#include <memory>

namespace platform {

// Background work whose body is Execute. A started thread owns itself and is released when its
// body ends; nobody waits for it or frees it.
class TThread {
public:
    virtual ~TThread() = default;

    // Runs aThread's Execute on a new thread, which deletes it afterwards. Throws, and aThread is
    // released here, when the system cannot make a thread.
    static void Start(std::unique_ptr<TThread> aThread);

protected:
    virtual void Execute() = 0;

    // Runs aStep on the GUI thread (the application's) and waits until it has run. Called there,
    // it runs at once. The step is handed over whole: what it needs it holds by value.
    static void Synchronize(std::function<void()> aStep);

private:
    // The new thread's entry: runs Execute, then deletes the thread object.
    static void Body(void* aThread);
};

} // namespace platform
