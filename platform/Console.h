#pragma once

#include <QString>

namespace platform {

// The terminal services of platform/os/ (see os/InterruptWatch.h) for QString text.

// Whether aFd is a terminal (a console on Windows), and its width in columns (0 when unknown).
bool IsTerminal(int aFd);
int TerminalWidth(int aFd);

// Draws aText over the line that the cursor of terminal aFd stands on and blanks the rest of it;
// false when the other end is gone.
bool RedrawLine(int aFd, const QString& aText);

// Writes all of aText to aFd after whatever the C library still holds for its own streams, so
// that the two keep their order: a Windows console is handed its characters rather than bytes in
// its code page. False when the other end is gone.
bool WriteText(int aFd, const QString& aText);

// Ends the process at once with aCode: no destructors, no exit handlers, and threads still
// running end wherever they stand.
[[noreturn]] void ExitNow(int aCode);

} // namespace platform
