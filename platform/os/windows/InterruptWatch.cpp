#include "platform/os/InterruptWatch.h"
#include "platform/os/System.h"
#include "platform/os/windows/Text.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <io.h>
#include <windows.h>

namespace os {

namespace {

// What the handler touches: console events reach the process, not an object. The system runs
// the handler on a thread of its own, and SetConsoleCtrlHandler(FALSE) does not wait for one
// that is running: the watch's end takes this lock for writing, so it waits for a handler that
// is still reading these or calling onFirst, and a handler that comes later finds them empty.
std::shared_mutex inUse;
std::atomic<bool>* cancel = nullptr;              // guarded by inUse
std::function<void(int)>* onFirst = nullptr;      // guarded by inUse
std::atomic<int> received = 0;

BOOL WINAPI OnConsoleEvent(DWORD aEvent)
{
    const int signal = aEvent == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    if (!received.compare_exchange_strong(none, signal))
        ExitNow(128 + signal);
    {
        std::shared_lock reading(inUse);
        if (cancel)
            cancel->store(true);
        // the system runs this handler on a thread of its own, so the callback may run right here
        if (onFirst && *onFirst)
            (*onFirst)(signal);
    }
    if (aEvent == CTRL_CLOSE_EVENT || aEvent == CTRL_LOGOFF_EVENT || aEvent == CTRL_SHUTDOWN_EVENT) {
        // returning lets the system end the process at once; waiting here gives the run the
        // system's few seconds to stop its requests and exit by itself
        Sleep(INFINITE);
    }
    return TRUE;
}

HANDLE Handle(int aFd)
{
    const intptr_t handle = _get_osfhandle(aFd);
    return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

} // namespace

struct InterruptWatch::State {
    std::function<void(int)> onFirst;
};

InterruptWatch::InterruptWatch(std::atomic<bool>& aCancel, std::function<void(int)> aOnFirst)
    : state(std::make_unique<State>())
{
    state->onFirst = std::move(aOnFirst);
    {
        std::unique_lock writing(inUse);
        cancel = &aCancel;
        onFirst = &state->onFirst;
    }
    if (!SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) {
        const int error = LastError();
        std::unique_lock writing(inUse);
        cancel = nullptr;
        onFirst = nullptr;
        throw SystemError("Не удалось подготовить обработку Ctrl-C", "SetConsoleCtrlHandler", error);
    }
}

InterruptWatch::~InterruptWatch()
{
    SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
    // a handler already running finishes its callback before the state goes
    std::unique_lock writing(inUse);
    onFirst = nullptr;
    cancel = nullptr;
}

int InterruptWatch::Received()
{
    return received.load();
}

bool IsTerminal(int aFd)
{
    DWORD mode = 0;
    return _isatty(aFd) != 0 && GetConsoleMode(Handle(aFd), &mode);
}

int TerminalWidth(int aFd)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(Handle(aFd), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool EnableTerminalCommands(int aFd)
{
    const HANDLE handle = Handle(aFd);
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool WriteAll(int aFd, const char* aBytes, long aSize)
{
    const HANDLE handle = Handle(aFd);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // a console reads bytes in its own code page, which is seldom UTF-8: it gets the text
        // as UTF-16, and its code page stays as the user set it
        const std::wstring wide = Wide(std::string(aBytes, size_t(aSize)));
        size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            if (!WriteConsoleW(handle, wide.data() + done, DWORD(wide.size() - done), &written, nullptr) || written == 0)
                return false;
            done += written;
        }
        return true;
    }
    long done = 0;
    while (done < aSize) {
        DWORD written = 0;
        if (!WriteFile(handle, aBytes + done, DWORD(aSize - done), &written, nullptr) || written == 0)
            return false;
        done += long(written);
    }
    return true;
}

} // namespace os
