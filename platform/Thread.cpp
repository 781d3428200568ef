#include "platform/Thread.h"

#include <QCoreApplication>
#include <QThread>

#include <pthread.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace platform {
namespace {

// A task's stack need not be the system's default 8 MB: a transfer runs a few calls deep. Small
// stacks are also kept for reuse when a thread ends, so a thread per image costs no fresh memory.
constexpr size_t kStackSize = 512 * 1024;

class ThreadAttributes {
public:
    ThreadAttributes()
    {
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, kStackSize);
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t attributes;
};

} // namespace

void* TThread::Body(void* aThread)
{
    std::unique_ptr<TThread> thread(static_cast<TThread*>(aThread));
    // a body's failure ends only its own thread, never the program
    try {
        thread->Execute();
    } catch (...) {
    }
    return nullptr;
}

void TThread::Start(std::unique_ptr<TThread> aThread)
{
    ThreadAttributes settings;
    pthread_t id;
    const int error = pthread_create(&id, &settings.attributes, &Body, aThread.get());
    if (error != 0)
        throw std::runtime_error(std::string("A background task could not be started: ") + std::strerror(error));
    // the new thread owns it now
    aThread.release();
}

void TThread::Synchronize(const std::function<void()>& aStep)
{
    // The application object lives as long as the program's event loop, so a step handed to it
    // always runs; nothing a window owns is touched before the step checks it is still there.
    QCoreApplication* gui = QCoreApplication::instance();
    if (!gui || gui->thread() == QThread::currentThread()) {
        aStep();
        return;
    }
    QMetaObject::invokeMethod(gui, aStep, Qt::BlockingQueuedConnection);
}

} // namespace platform
