#include "platform/os/NamedSemaphore.h"

#include "platform/os/System.h"

#include <stdexcept>
#include <string>

#include <windows.h>

namespace os {
namespace {

[[noreturn]] void FailWith(const char* aWhat)
{
    const int error = LastError();
    throw std::runtime_error(std::string(aWhat) + ": " + ErrorText(error) + " (" + std::to_string(error) + ")");
}

} // namespace

NamedSemaphore::NamedSemaphore(const std::u16string& aName, int aInitial, int aMaximum)
{
    // made with aInitial slots by the first copy; later copies open it as it stands
    handle = CreateSemaphoreW(nullptr, aInitial, aMaximum, reinterpret_cast<const wchar_t*>(aName.c_str()));
    if (!handle)
        FailWith("The download slots could not be opened");
}

NamedSemaphore::~NamedSemaphore()
{
    // no undo on this system: what this object holds goes back before the handle goes
    Close();
    CloseHandle(handle);
}

bool NamedSemaphore::TakeOne(std::chrono::milliseconds aWait)
{
    const DWORD result = WaitForSingleObject(handle, DWORD(aWait.count()));
    if (result == WAIT_OBJECT_0)
        return true;
    if (result == WAIT_TIMEOUT)
        return false;
    FailWith("A download slot could not be taken");
}

void NamedSemaphore::GiveBack(int aCount)
{
    if (!ReleaseSemaphore(handle, aCount, nullptr))
        FailWith("A download slot could not be given back");
}

int NamedSemaphore::Available() const
{
    // the system tells the count only to whoever gives a slot back: take one, give it back
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0)
        return 0;
    LONG previous = 0;
    ReleaseSemaphore(handle, 1, &previous);
    return int(previous) + 1;
}

int NamedSemaphore::Waiters() const
{
    // a Windows semaphore tells nobody who waits for it
    return -1;
}

void NamedSemaphore::Remove(const std::u16string&)
{
    // a named object goes with the last handle to it
}

} // namespace os
