#include "platform/SignalWatch.h"

#include "platform/os/InterruptWatch.h"

namespace {

// Requests to end reach the process, not an object, and only one watch is ever installed.
std::atomic<bool> cancel = false;
std::atomic<TSignalWatch*> installed = nullptr;

} // namespace

TSignalWatch::TSignalWatch()
{
    installed.store(this);
    // Called on the watch's own thread: a queued call is the thread-safe way into the main loop.
    // The call carries nothing: what it needs it reads from atomics there, so no data of this
    // thread travels inside Qt's event, whose hand-over the thread checker cannot see.
    watch = std::make_unique<os::InterruptWatch>(cancel, [this](int) {
        QMetaObject::invokeMethod(this, [] {
            if (TSignalWatch* const watching = installed.load())
                emit watching->Signalled(os::InterruptWatch::Received());
        }, Qt::QueuedConnection);
    });
}

// the watch goes first, so no call can be queued to an object that is gone
TSignalWatch::~TSignalWatch()
{
    watch.reset();
    installed.store(nullptr);
}

std::atomic<bool>& TSignalWatch::Cancel()
{
    return cancel;
}

int TSignalWatch::Received()
{
    return os::InterruptWatch::Received();
}
