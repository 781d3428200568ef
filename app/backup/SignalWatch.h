#pragma once

#include <QObject>

#include <atomic>
#include <memory>

class QSocketNotifier;

// Ctrl-C (SIGINT) and SIGTERM for the time this object lives. The first one sets Cancel() at
// once, in the handler itself, so running requests end even while the main thread is busy, and
// wakes the main loop through a pipe, which then emits Signalled. A second one ends the program
// at once with 128 + its number. The handler does nothing but async-signal-safe things: atomic
// stores and a write to the pipe.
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
    void Drain();

    std::unique_ptr<QSocketNotifier> notifier;
};
