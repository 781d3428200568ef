/*
 * Passes each call on to the os function behind it, turning QString text into UTF-8 on the way.
 */
#include "platform/Console.h"

#include "platform/os/InterruptWatch.h"
#include "platform/os/System.h"

#include <cstdio>

namespace platform {

bool IsTerminal(int aFd)
{
    return os::IsTerminal(aFd);
}

int TerminalWidth(int aFd)
{
    return os::TerminalWidth(aFd);
}

bool RedrawLine(int aFd, const QString& aText)
{
    return os::RedrawLine(aFd, aText.toStdString());
}

bool WriteText(int aFd, const QString& aText)
{
    // Kept in a local until WriteAll returns, since constData points into it.
    const QByteArray bytes = aText.toUtf8();
    std::fflush(nullptr);
    return os::WriteAll(aFd, bytes.constData(), long(bytes.size()));
}

void ExitNow(int aCode)
{
    os::ExitNow(aCode);
}

} // namespace platform
