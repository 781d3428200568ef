#include "platform/Thread.h"

#include <QThread>

#include <thread>

namespace platform {

void TThread::Start(std::unique_ptr<TThread> aThread)
{
    std::thread([thread = std::move(aThread)]() mutable {
        // a body's failure ends only its own thread, never the program
        try {
            thread->Execute();
        } catch (...) {
        }
        thread.reset();
    }).detach();
}

void TThread::Synchronize(QObject* aContext, const std::function<void()>& aStep)
{
    if (!aContext)
        return;
    if (aContext->thread() == QThread::currentThread()) {
        aStep();
        return;
    }
    QMetaObject::invokeMethod(aContext, aStep, Qt::BlockingQueuedConnection);
}

} // namespace platform
