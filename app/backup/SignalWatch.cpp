#include "app/backup/SignalWatch.h"

#include "platform/os/InterruptWatch.h"

namespace {

// Requests to end reach the process, not an object, and only one watch is ever installed.
std::atomic<bool> cancel = false;

} // namespace

TSignalWatch::TSignalWatch()
{
    // called on the watch's own thread: a queued call is the thread-safe way into the main loop
    watch = std::make_unique<os::InterruptWatch>(cancel, [this](int aSignal) {
        QMetaObject::invokeMethod(this, [this, aSignal] { emit Signalled(aSignal); }, Qt::QueuedConnection);
    });
}

// the watch goes first, so no call can be queued to an object that is gone
TSignalWatch::~TSignalWatch() = default;

std::atomic<bool>& TSignalWatch::Cancel()
{
    return cancel;
}

int TSignalWatch::Received()
{
    return os::InterruptWatch::Received();
}
