#include "platform/os/NamedSemaphore.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace os {
namespace {

[[noreturn]] void FailWith(const char* aWhat)
{
    const int error = errno;
    // a set removed under us answers EIDRM to a waiter and EINVAL to every later call
    if (error == EIDRM || error == EINVAL)
        throw NamedSemaphore::Removed(std::string(aWhat) + ": the download slots were removed while the program ran "
                                                           "(by ipcrm, or when the user's last session ended)");
    throw std::runtime_error(std::string(aWhat) + ": " + std::strerror(error) + " (" + std::to_string(error) + ")");
}

} // namespace

namespace {

// System V keys are numbers: the name and the user id are hashed into one (FNV-1a), so copies of
// one user share a semaphore and other users' copies do not collide with it.
key_t KeyFor(const std::u16string& aName)
{
    std::uint32_t hash = 2166136261u;
    const auto mix = [&](std::uint32_t aByte) {
        hash ^= aByte;
        hash *= 16777619u;
    };
    for (const char16_t c : aName) {
        mix(c & 0xFF);
        mix(c >> 8);
    }
    const std::uint32_t uid = ::getuid();
    for (int shift = 0; shift < 32; shift += 8)
        mix((uid >> shift) & 0xFF);
    // IPC_PRIVATE (0) would make a new semaphore every time
    return key_t(hash == 0 ? 1 : hash & 0x7FFFFFFF);
}

int Operate(int aId, short aChange, short aFlags)
{
    sembuf op{0, aChange, short(aFlags | SEM_UNDO)};
    for (;;) {
        if (::semop(aId, &op, 1) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// One slot within aWait; -1 with EAGAIN when none came.
int TakeWithin(int aId, std::chrono::milliseconds aWait)
{
    sembuf op{0, -1, short(SEM_UNDO)};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(aWait);
    const timespec limit{time_t(seconds.count()), long(std::chrono::nanoseconds(aWait - seconds).count())};
    for (;;) {
        if (::semtimedop(aId, &op, 1, &limit) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

NamedSemaphore::NamedSemaphore(const std::u16string& aName, int aInitial, int /*aMaximum*/)
{
    const key_t key = KeyFor(aName);
    id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
        // Only the creator sets the count. It adds the slots with a plain operation, not SETVAL:
        // SETVAL would wipe the undo records of processes already holding slots, and an operation
        // also stamps the semaphore as ready for those who open it.
        sembuf op{0, short(aInitial), 0};
        if (::semop(id, &op, 1) != 0)
            FailWith("The download slots could not be set up");
        return;
    }
    if (errno != EEXIST)
        FailWith("The download slots could not be created");
    id = ::semget(key, 1, 0600);
    if (id < 0)
        FailWith("The download slots could not be opened");
    // A copy that starts while another is creating the semaphore waits for its first operation.
    for (int attempt = 0; attempt < 500; ++attempt) {
        semid_ds info{};
        if (::semctl(id, 0, IPC_STAT, &info) != 0)
            FailWith("The download slots could not be read");
        if (info.sem_otime != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("The download slots were created but never set up; remove them with ipcrm -S "
                             + std::to_string(key));
}

// The semaphore itself stays: other copies may hold slots of it, and removing it would undo the
// count they share. What this object holds goes back now rather than when the process ends.
NamedSemaphore::~NamedSemaphore()
{
    Close();
}

bool NamedSemaphore::TakeOne(std::chrono::milliseconds aWait)
{
    if ((aWait.count() > 0 ? ::os::TakeWithin(id, aWait) : Operate(id, -1, IPC_NOWAIT)) == 0)
        return true;
    if (errno == EAGAIN)
        return false;
    FailWith("A download slot could not be taken");
}

void NamedSemaphore::GiveBack(int aCount)
{
    if (Operate(id, short(aCount), 0) != 0)
        FailWith("A download slot could not be given back");
}

int NamedSemaphore::Available() const
{
    const int value = ::semctl(id, 0, GETVAL);
    if (value < 0)
        FailWith("The download slots could not be read");
    return value;
}

int NamedSemaphore::Waiters() const
{
    const int waiting = ::semctl(id, 0, GETNCNT);
    if (waiting < 0)
        FailWith("The download slots could not be read");
    return waiting;
}

void NamedSemaphore::Remove(const std::u16string& aName)
{
    const int existing = ::semget(KeyFor(aName), 1, 0600);
    if (existing >= 0)
        ::semctl(existing, 0, IPC_RMID);
}


} // namespace os
