#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

namespace os {

// A counting semaphore that every process of the same user opens by name.
// - POSIX: a System V semaphore. Taking and giving are undone by the system when a process ends,
//   however it ends, so the slots of a crashed or killed process come back by themselves.
// - Windows: a named semaphore object. There is no undo: the slots a killed process held come back
//   only once every process has closed the semaphore and it is made anew.
class NamedSemaphore {
public:
    // The semaphore was removed while this object used it (ipcrm, or systemd's RemoveIPC when
    // the user's last session ends). A new object of the same name makes a new one.
    class Removed : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Creates the semaphore with aInitial slots, or opens it as another process created it (its
    // count then stays as that process and its users left it).
    NamedSemaphore(const std::u16string& aName, int aInitial, int aMaximum);
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Waits until a slot is free and takes it. False once closed, or once *aCancel (when given)
    // is true, looked at every 100 ms at the latest: a slot that came free meanwhile goes straight
    // back. Throws Removed when the semaphore was removed.
    bool Take(const std::atomic<bool>* aCancel = nullptr);
    // Takes a slot if one is free now.
    bool TryTake();
    // Takes a slot if one comes free within aWait, which is spent blocked in the system's wait.
    bool TakeWithin(std::chrono::milliseconds aWait);
    // Gives back one slot this object took. Once closed it does nothing: the slot went back then.
    void Give();
    // Gives back at once every slot this object holds and refuses further use. Windows has no
    // undo, so a copy that closes during its transfers would otherwise keep its slots from the
    // other copies for as long as any copy runs; on POSIX it merely comes before the system's undo.
    void Close();
    bool Closed() const;
    // Free slots now; for tests and diagnostics.
    int Available() const;
    // Processes blocked now in a wait for a slot, where the system counts them (POSIX), else -1;
    // for tests that must know a waiter has found no slot free.
    int Waiters() const;

    // Deletes the semaphore of aName for every process (POSIX; on Windows it goes with its last
    // handle). The program never does this: it is for tests that make semaphores of their own.
    static void Remove(const std::u16string& aName);

private:
    // each system's implementation: one slot within aWait (zero: only if one is free now), or aCount at
    // once back to the semaphore
    bool TakeOne(std::chrono::milliseconds aWait);
    void GiveBack(int aCount);
    // A slot just taken is held from now on, unless the semaphore was closed meanwhile.
    bool Keep();

    // Take and Give against Close: a slot is counted as held here exactly while it is taken from
    // the semaphore, so Close gives back neither more nor fewer than this object holds.
    mutable std::mutex lock;
    int held = 0;
    bool closed = false;
#ifdef _WIN32
    void* handle = nullptr;
#else
    int id = -1;
#endif
};

} // namespace os
