#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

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
// Draws aText (UTF-8, one line) over the line that the cursor of terminal aFd stands on, and
// blanks the rest of that line; the cursor stays after the text. A POSIX terminal gets "\r", the
// text and "\x1b[K" (erase to the end of the line); a Windows console is drawn with its own
// functions (the cursor put back to the line's start, the text written, the rest filled with
// blanks), which every console has, whatever it makes of escape sequences. False when the other
// end is gone.
bool RedrawLine(int aFd, const std::string& aText);
// Writes all of aSize bytes of UTF-8 text to aFd; false when the other end is gone. On Windows
// the text goes as cmd's own tools (type, find, more) read it: to a console as its characters,
// whatever its code page; to a file or a pipe in the console's code page when the program has a
// console (a character the code page lacks becomes its nearest or "?"), as UTF-8 when it has
// none, and with "\r\n" line ends either way.
bool WriteAll(int aFd, const char* aBytes, long aSize);

} // namespace os
