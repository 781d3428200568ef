/*
 * Runs a console program under a helper process and lets a test watch its screen, signal it and
 * collect its end. Commands go to the helper's standard input, answers come back on its standard
 * error, and its standard output is kept for the summary that Finish returns. Ask sends one
 * command and waits for the answer; Pid, WaitForOutput and Signal are built on it.
 */
#include "tests/support/TerminalRun.h"

#include "tests/support/SampleService.h"

#include <QProcess>

#include <csignal>
#include <optional>

#include <windows.h>

namespace testing_support {

// The console is held by a helper program (tests/console_host_helper.cpp), which shows the test
// its screen and sends its Ctrl-C and Ctrl-Break: those reach only the programs on the sender's
// own console, and this test runner keeps its own.
struct TerminalRun::State {
    QProcess host;
    bool ended = false;
    // The last screen that WaitForOutput fetched. Finish returns it as it stands, so anything
    // shown after that fetch is not in it.
    QString screen;
    QByteArray answers;

    // The helper's next answer: a screen's text, or its "ok" or why it failed.
    std::optional<QByteArray> Ask(const QByteArray& aCommand, bool aScreen)
    {
        if (host.state() != QProcess::Running)
            return std::nullopt;
        host.write(aCommand + '\n');
        std::optional<QByteArray> answer;
        WaitFor([&] {
            answers += host.readAllStandardError();
            const qsizetype lineEnd = answers.indexOf('\n');
            if (lineEnd >= 0) {
                // A screen comes as its size in bytes, a line end and then the text: for a 5 and a
                // line end followed by hello, lineEnd is 1, and all 7 bytes must be there before 5
                // are taken from offset 2. Other answers are one line, with size 0. A partial
                // answer stays in the buffer until more arrives.
                const qsizetype size = aScreen ? answers.left(lineEnd).toLongLong() : 0;
                if (answers.size() >= lineEnd + 1 + size) {
                    answer = aScreen ? answers.mid(lineEnd + 1, size) : answers.left(lineEnd);
                    answers.remove(0, lineEnd + 1 + size);
                }
            }
            return answer.has_value() || host.state() != QProcess::Running;
        });
        return answer;
    }
};

TerminalRun::TerminalRun(const QString& aProgram, const QStringList& aArguments) : state(std::make_unique<State>())
{
    state->host.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* aArguments) {
        aArguments->flags = (aArguments->flags & ~DWORD(CREATE_NO_WINDOW)) | CREATE_NEW_CONSOLE;
    });
    state->host.start(QStringLiteral(CONSOLE_HOST_HELPER), QStringList{aProgram} + aArguments);
    state->host.waitForStarted(10000);
}

TerminalRun::~TerminalRun()
{
    if (state->host.state() == QProcess::NotRunning)
        return;
    // the helper ends the program, then itself, once its commands stop
    state->host.closeWriteChannel();
    if (!WaitForEnd(state->host, std::chrono::seconds(10))) {
        state->host.kill();
        WaitForEnd(state->host);
    }
}

bool TerminalRun::Started() const
{
    return state->host.state() == QProcess::Running;
}

qint64 TerminalRun::Pid()
{
    const std::optional<QByteArray> answer = state->Ask("pid", false);
    return answer ? answer->toLongLong() : 0;
}

bool TerminalRun::WaitForOutput(const std::function<bool(const QString&)>& aSeen, std::chrono::milliseconds aLimit)
{
    return WaitFor([&] {
        // When the helper gives no answer, the last known screen is judged again.
        if (const std::optional<QByteArray> screen = state->Ask("screen", true))
            state->screen = QString::fromUtf8(*screen);
        return aSeen(state->screen);
    }, aLimit);
}

::testing::AssertionResult TerminalRun::Signal(int aSignal)
{
    if (state->ended || state->host.state() != QProcess::Running)
        return ::testing::AssertionFailure() << "the program has already ended";
    // Any signal other than SIGINT is sent as Ctrl-Break.
    const std::optional<QByteArray> answer = state->Ask(aSignal == SIGINT ? "ctrl-c" : "ctrl-break", false);
    if (!answer)
        return ::testing::AssertionFailure() << "the console's helper has ended";
    if (*answer != "ok")
        return ::testing::AssertionFailure() << "the console's helper: " << answer->toStdString();
    return ::testing::AssertionSuccess();
}

TerminalRun::End TerminalRun::Finish(std::chrono::milliseconds aLimit)
{
    End end;
    // Nothing here tells the helper to stop, so it has to end by itself within aLimit. When it is
    // killed or crashes, end.status keeps its initial value.
    if (!WaitForEnd(state->host, aLimit)) {
        state->host.kill();
        WaitForEnd(state->host);
    } else if (state->host.exitStatus() == QProcess::NormalExit) {
        end.status = state->host.exitCode();
    }
    state->ended = true;
    end.shown = state->screen;
    end.summary = QString::fromUtf8(state->host.readAllStandardOutput()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return end;
}

} // namespace testing_support
