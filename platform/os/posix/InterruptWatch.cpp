#include "platform/os/InterruptWatch.h"
#include "platform/os/System.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace os {

namespace {

// What the handler touches: signals reach the process, not an object.
std::atomic<bool>* cancel = nullptr;
std::atomic<int> received = 0;
std::atomic<int> wakeUp = -1;  // the pipe's writing end
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

void OnSignal(int aSignal)
{
    int none = 0;
    if (!received.compare_exchange_strong(none, aSignal))
        ::_exit(128 + aSignal);
    if (std::atomic<bool>* flag = cancel)
        flag->store(true);
    const int saved = errno;
    const char byte = char(aSignal);
    // a failed write leaves a full pipe, which already holds a wake-up; the flag is set either way
    if (const int fd = wakeUp.load(); fd >= 0)
        (void)!::write(fd, &byte, 1);
    errno = saved;
}

void SetHandler(void (*aHandler)(int))
{
    struct sigaction action {};
    action.sa_handler = aHandler;
    sigemptyset(&action.sa_mask);
    // the slot waits and the file writes of the tasks go on after the handler has run
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
}

} // namespace

// The handler may do nothing but async-signal-safe things, so aOnFirst runs on a thread that
// waits on the pipe's reading end; the destructor wakes it through a second pipe.
struct InterruptWatch::State {
    int ends[2] = {-1, -1};
    int stop[2] = {-1, -1};
    std::thread waiter;
};

InterruptWatch::InterruptWatch(std::atomic<bool>& aCancel, std::function<void(int)> aOnFirst)
    : state(std::make_unique<State>())
{
    if (::pipe2(state->ends, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(state->stop, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int end : {state->ends[0], state->ends[1], state->stop[0], state->stop[1]})
            if (end >= 0)
                ::close(end);
        throw SystemError("Не удалось подготовить обработку Ctrl-C", "pipe", error);
    }
    cancel = &aCancel;
    wakeUp.store(state->ends[1]);
    state->waiter = std::thread([ends = state->ends[0], stop = state->stop[0], onFirst = std::move(aOnFirst)] {
        pollfd waits[2] = {{ends, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (waits[1].revents != 0)
                return;
            char bytes[16];
            bool any = false;
            while (::read(ends, bytes, sizeof bytes) > 0)
                any = true;
            if (any && onFirst)
                onFirst(received.load());
        }
    });
    SetHandler(&OnSignal);
}

InterruptWatch::~InterruptWatch()
{
    SetHandler(SIG_DFL);
    wakeUp.store(-1);
    const char byte = 0;
    (void)!::write(state->stop[1], &byte, 1);
    state->waiter.join();
    for (int end : {state->ends[0], state->ends[1], state->stop[0], state->stop[1]})
        ::close(end);
    cancel = nullptr;
}

int InterruptWatch::Received()
{
    return received.load();
}

bool IsTerminal(int aFd)
{
    return ::isatty(aFd) == 1;
}

int TerminalWidth(int aFd)
{
    winsize size{};
    return ::ioctl(aFd, TIOCGWINSZ, &size) == 0 ? int(size.ws_col) : 0;
}

bool RedrawLine(int aFd, const std::string& aText)
{
    const std::string line = "\r" + aText + "\x1b[K";
    return WriteAll(aFd, line.data(), long(line.size()));
}

bool WriteAll(int aFd, const char* aBytes, long aSize)
{
    long done = 0;
    while (done < aSize) {
        const ssize_t written = ::write(aFd, aBytes + done, size_t(aSize - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace os
