#include "tests/support/TerminalRun.h"
#include "tests/support/TimeScale.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

struct TerminalRun::State {
    pid_t child = -1;
    int terminal = -1;
    bool ended = false;
    QByteArray seen;

    // False once the program has closed the terminal.
    bool ReadSome(std::chrono::milliseconds aWait)
    {
        pollfd wait{terminal, POLLIN, 0};
        if (::poll(&wait, 1, int(aWait.count())) <= 0)
            return true;
        char buffer[4096];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0)
            return false;  // EIO: the program has ended and closed the terminal
        seen.append(buffer, got);
        return true;
    }
};

TerminalRun::TerminalRun(const QString& aProgram, const QStringList& aArguments) : state(std::make_unique<State>())
{
    // all that the child needs is made before the fork: a threaded program's child may only exec
    std::vector<std::string> strings{aProgram.toStdString()};
    for (const QString& argument : aArguments)
        strings.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (std::string& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    state->child = ::forkpty(&state->terminal, nullptr, nullptr, nullptr);
    if (state->child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

TerminalRun::~TerminalRun()
{
    if (state->child > 0 && !state->ended) {
        ::kill(state->child, SIGKILL);
        ::waitpid(state->child, nullptr, 0);
    }
    if (state->terminal >= 0)
        ::close(state->terminal);
}

bool TerminalRun::Started() const
{
    return state->child > 0;
}

qint64 TerminalRun::Pid()
{
    return state->child > 0 ? state->child : 0;
}

bool TerminalRun::WaitForOutput(const std::function<bool(const QString&)>& aSeen, std::chrono::milliseconds aLimit)
{
    const auto until = std::chrono::steady_clock::now() + Scaled(aLimit);
    while (!aSeen(QString::fromUtf8(state->seen))) {
        if (std::chrono::steady_clock::now() >= until || !state->ReadSome(std::chrono::milliseconds(100)))
            return aSeen(QString::fromUtf8(state->seen));
    }
    return true;
}

// Sent to the program alone, never to a process group: a pid of 0 would hit the test runner too.
::testing::AssertionResult TerminalRun::Signal(int aSignal)
{
    if (state->child <= 0 || state->ended)
        return ::testing::AssertionFailure() << "the program has already ended";
    if (::kill(state->child, aSignal) != 0)
        return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

TerminalRun::End TerminalRun::Finish(std::chrono::milliseconds aLimit)
{
    End end;
    const auto until = std::chrono::steady_clock::now() + Scaled(aLimit);
    while (std::chrono::steady_clock::now() < until && state->ReadSome(std::chrono::milliseconds(100))) {
    }
    // the terminal closes as the program ends, a moment before it can be waited for
    int status = 0;
    pid_t gone = 0;
    const auto grace = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(10));
    while ((gone = ::waitpid(state->child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < grace)
        ::usleep(10000);
    if (gone == 0) {
        ::kill(state->child, SIGKILL);
        ::waitpid(state->child, &status, 0);
    } else if (gone == state->child && WIFEXITED(status)) {
        end.status = WEXITSTATUS(status);
    }
    state->ended = true;
    end.shown = QString::fromUtf8(state->seen);
    end.summary = end.shown.mid(end.shown.lastIndexOf(QStringLiteral("\x1b[K")) + 3).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return end;
}

} // namespace testing_support
