#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace os {

// The user's and the system's requests to end the program, for the time this object lives:
// POSIX SIGINT and SIGTERM; on Windows Ctrl-C (read as SIGINT), and Ctrl-Break, closing the
// console, logoff and shutdown (read as SIGTERM). The first one sets aCancel at once, in the
// handler itself, so running requests end even while the main thread is busy, then calls
// aOnFirst(signal number) on a thread of the watch's own (never the caller's). A second one
// ends the program at once with 128 + its number, as the user asked twice. Only one watch may
// live at a time. Its end waits for an aOnFirst that is running, and none runs afterwards, so
// aOnFirst must not wait for the thread that ends the watch.
class InterruptWatch {
public:
    InterruptWatch(std::atomic<bool>& aCancel, std::function<void(int)> aOnFirst);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The first request's signal number; 0 while none has come.
    static int Received();

    struct State;

private:
    std::unique_ptr<State> state;
};

// Whether aFd is a terminal (a console on Windows), and its width in columns (0 when unknown).
bool IsTerminal(int aFd);
int TerminalWidth(int aFd);
// Lets the terminal behind aFd read "\x1b[K" (erase to the end of the line) as a command:
// Windows consoles do only once asked. False when it cannot.
bool EnableTerminalCommands(int aFd);
// Writes all of aSize bytes (UTF-8 text, for a Windows console) to aFd; false when the other
// end is gone.
bool WriteAll(int aFd, const char* aBytes, long aSize);

} // namespace os
