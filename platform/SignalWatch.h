#pragma once

#include <QObject>

#include <atomic>
#include <memory>

namespace os {
class InterruptWatch;
}

// Ctrl-C and the requests to end the program (os::InterruptWatch) for the time this object
// lives. The first one sets Cancel() at once, in the handler itself, so running requests end
// even while the main thread is busy, and wakes the main loop, which then emits Signalled. A
// second one ends the program at once with 128 + its number.
class TSignalWatch : public QObject {
    Q_OBJECT
public:
    TSignalWatch();
    ~TSignalWatch() override;
    TSignalWatch(const TSignalWatch&) = delete;
    TSignalWatch& operator=(const TSignalWatch&) = delete;

    // The flag every request and album task of the run looks at.
    static std::atomic<bool>& Cancel();
    // The first signal that came; 0 while none has.
    static int Received();

signals:
    void Signalled(int aSignal);

private:
    std::unique_ptr<os::InterruptWatch> watch;
};
