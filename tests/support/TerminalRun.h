#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace testing_support {

// A program with its standard error on a terminal, as in a terminal window, and its standard
// output where the system puts it for one: a pseudo-terminal for both on POSIX; on Windows a
// console of its own for standard error and a pipe for standard output, as a console does not
// keep the bytes that were written to it, only what it shows. What the terminal shows can be
// waited for while the program runs, and the program can be asked to end as a user or the
// system asks.
class TerminalRun {
public:
    TerminalRun(const QString& aProgram, const QStringList& aArguments);
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool Started() const;
    // The program's process id; 0 when it is unknown.
    qint64 Pid();

    // Reads what the terminal shows until aSeen holds for it or aLimit passes.
    bool WaitForOutput(const std::function<bool(const QString&)>& aSeen, std::chrono::milliseconds aLimit = std::chrono::seconds(60));

    // SIGINT is Ctrl-C; SIGTERM is the system's request to end (Ctrl-Break on Windows).
    ::testing::AssertionResult Signal(int aSignal);

    struct End {
        int status = -1;  // the exit status; -1 when it did not end by itself in time
        QString shown;    // what the terminal received (a pseudo-terminal) or shows (a console)
        QString summary;  // what stands after the last redraw of the progress line, with "\n" line ends
    };
    // Reads to the end and waits for the program.
    End Finish(std::chrono::milliseconds aLimit = std::chrono::seconds(60));

    struct State;

private:
    std::unique_ptr<State> state;
};

} // namespace testing_support
