#include "platform/os/InterruptWatch.h"
#include "platform/os/SharedMutex.h"
#include "platform/os/System.h"
#include "platform/os/windows/Text.h"

#include <algorithm>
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
SharedMutex inUse;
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

namespace {

bool WriteToConsole(HANDLE aConsole, const std::wstring& aText)
{
    size_t done = 0;
    while (done < aText.size()) {
        DWORD written = 0;
        if (!WriteConsoleW(aConsole, aText.data() + done, DWORD(aText.size() - done), &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

bool WriteBytes(HANDLE aHandle, const std::string& aBytes)
{
    size_t done = 0;
    while (done < aBytes.size()) {
        DWORD written = 0;
        if (!WriteFile(aHandle, aBytes.data() + done, DWORD(aBytes.size() - done), &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

// The text as cmd's tools read a file or a pipe: "\r\n" line ends, and the console's code page
// when there is a console (0 when there is none), as its own output has.
std::string AsTextFile(const std::string& aUtf8, UINT aCodePage)
{
    std::string bytes = aUtf8;
    if (aCodePage != 0 && aCodePage != CP_UTF8) {
        const std::wstring wide = Wide(aUtf8);
        const int size = WideCharToMultiByte(aCodePage, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            bytes.assign(size_t(size), '\0');
            WideCharToMultiByte(aCodePage, 0, wide.data(), int(wide.size()), bytes.data(), size, nullptr, nullptr);
        }
    }
    std::string lines;
    lines.reserve(bytes.size() + bytes.size() / 32);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            lines += '\r';
        lines += bytes[i];
    }
    return lines;
}

} // namespace

bool RedrawLine(int aFd, const std::string& aText)
{
    const HANDLE handle = Handle(aFd);
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (!GetConsoleScreenBufferInfo(handle, &before)) {
        // a terminal that is no console reads the commands
        const std::string line = "\r" + aText + "\x1b[K";
        return WriteAll(aFd, line.data(), long(line.size()));
    }
    if (!SetConsoleCursorPosition(handle, COORD{0, before.dwCursorPosition.Y}) || !WriteToConsole(handle, Wide(aText)))
        return false;
    CONSOLE_SCREEN_BUFFER_INFO after{};
    if (!GetConsoleScreenBufferInfo(handle, &after))
        return false;
    // what an older, longer text left on the line
    const DWORD rest = DWORD(std::max<int>(after.dwSize.X - after.dwCursorPosition.X, 0));
    DWORD filled = 0;
    FillConsoleOutputCharacterW(handle, L' ', rest, after.dwCursorPosition, &filled);
    FillConsoleOutputAttribute(handle, after.wAttributes, rest, after.dwCursorPosition, &filled);
    return true;
}

bool WriteAll(int aFd, const char* aBytes, long aSize)
{
    const HANDLE handle = Handle(aFd);
    const std::string text(aBytes, size_t(aSize));
    DWORD mode = 0;
    // a console reads bytes in its own code page, which is seldom UTF-8: it gets the text as
    // UTF-16, and its code page stays as the user set it
    if (GetConsoleMode(handle, &mode))
        return WriteToConsole(handle, Wide(text));
    return WriteBytes(handle, AsTextFile(text, GetConsoleOutputCP()));
}

} // namespace os
