#pragma once

#include <QString>

namespace platform {

// A counting semaphore that every process of the same user opens by name. Taking and giving are
// undone by the system when a process ends, however it ends, so the slots of a crashed or killed
// process come back by themselves.
class NamedSemaphore {
public:
    // Creates the semaphore with aInitial slots, or opens it as another process created it (its
    // count then stays as that process and its users left it).
    NamedSemaphore(const QString& aName, int aInitial, int aMaximum);
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Waits without a time limit until a slot is free and takes it.
    void Take();
    // Takes a slot if one is free now.
    bool TryTake();
    void Give();
    // Free slots now; for tests and diagnostics.
    int Available() const;

    // Deletes the semaphore of aName for every process. The program never does this: it is for
    // tests that make semaphores of their own names.
    static void Remove(const QString& aName);

private:
#ifdef _WIN32
    void* handle = nullptr;
#else
    int id = -1;
#endif
};

} // namespace platform
