#include "app/backup/SignalWatch.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What the handler touches. Signals reach the process, not an object: these must be reachable
// from a plain function, and only one watch is ever installed.
std::atomic<bool> cancel = false;
std::atomic<int> received = 0;
std::atomic<int> wakeUp = -1;  // the pipe's writing end
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

void OnSignal(int aSignal)
{
    int none = 0;
    if (!received.compare_exchange_strong(none, aSignal))
        ::_exit(128 + aSignal);  // the second one: at once, as the user asked twice
    cancel.store(true);
    const int saved = errno;
    const char byte = char(aSignal);
    // a failed write leaves a full pipe, which already holds a wake-up; the flag is set either way
    if (const int fd = wakeUp.load(); fd >= 0)
        (void)!::write(fd, &byte, 1);
    errno = saved;
}

int pipeEnds[2] = {-1, -1};

} // namespace

TSignalWatch::TSignalWatch()
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("Не удалось подготовить обработку Ctrl-C: ") + std::strerror(errno));
    wakeUp.store(pipeEnds[1]);
    notifier = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    // the slot waits and the file writes of the tasks go on after the handler has run
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
}

TSignalWatch::~TSignalWatch()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
    wakeUp.store(-1);
    notifier.reset();
    for (int& end : pipeEnds) {
        ::close(end);
        end = -1;
    }
}

std::atomic<bool>& TSignalWatch::Cancel()
{
    return cancel;
}

int TSignalWatch::Received()
{
    return received.load();
}

void TSignalWatch::Drain()
{
    char bytes[16];
    bool any = false;
    while (::read(pipeEnds[0], bytes, sizeof bytes) > 0)
        any = true;
    if (any)
        emit Signalled(received.load());
}
