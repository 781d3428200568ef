#pragma once

#include "platform/HttpClient.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// Hosts that have refused connections lately. A server that restarts refuses every connection for
// a few seconds; without a pause, each request of a queue would fail in turn within a second.
// While a host refuses, a new request to it waits, longer with each refusal in a row.
class HostPauses {
public:
    using Clock = std::chrono::steady_clock;

    // A connection to aOrigin was refused.
    void Refused(const QString& aOrigin);
    // aOrigin answered, or failed some other way: it takes connections again.
    void Reached(const QString& aOrigin);
    // How long a new request to aOrigin is to wait from now.
    std::chrono::milliseconds Wait(const QString& aOrigin) const;

private:
    struct Host {
        int refusals = 0;
        Clock::time_point until;
    };

    mutable std::mutex lock;
    QHash<QString, Host> hosts;
};

// How many tries the run has made again, and how many wait for their turn now.
struct RetryCounts {
    std::atomic<int> made = 0;
    std::atomic<int> waiting = 0;
};

// Sleeps aWait, but ends as soon as *aCancel (when given) is true, looked at every 100 ms at the
// latest. False when called off.
bool PauseUnlessCalledOff(std::chrono::milliseconds aWait, const std::atomic<bool>* aCancel);

// How a request that failed for a moment is tried again. The default tries once, as the window
// does; the backup tries again after growing waits.
struct RetryPolicy {
    int retries = 0;  // tries after the first
    std::chrono::milliseconds firstWait{1000};
    std::chrono::milliseconds longestWait{30000};
    std::chrono::milliseconds longestRetryAfter{60000};
    std::shared_ptr<HostPauses> pauses;  // shared by every request of the run; none: no pauses
    std::shared_ptr<RetryCounts> counts;
    // How the wait before a try is spent; the tests of the schedule note each wait instead of
    // sitting it out. False when called off.
    std::function<bool(std::chrono::milliseconds, const std::atomic<bool>*)> pause = PauseUnlessCalledOff;

    // Tries again, with pauses for refusing hosts and counts of what it does.
    static RetryPolicy Retrying(int aRetries);
};

// The host and port of an http address, as HostPauses tells hosts apart.
QString OriginOf(const QString& aUrl);

// The tries of one request: whether a failure is worth another, and the wait before it.
class Tries {
public:
    Tries(const RetryPolicy& aPolicy, QString aUrl, const std::atomic<bool>* aCancel);

    // Before a try: waits while the host refuses connections. False when called off.
    bool AwaitHost() const;
    // Once a try has failed with aError: another try, once its wait is over; or aError is the
    // last word (not transient, or no try left); or the run was called off during the wait.
    enum class Next { TryAgain, GiveUp, CalledOff };
    Next AgainAfter(const std::exception_ptr& aError);
    // A try came back with an answer or a failure other than a refusal.
    void Reached() const;
    int Made() const { return made; }
    // The wait before the next try once a try has failed with aError: the Retry-After of the
    // server's answer up to the policy's cap, else the growing wait of the tries made so far.
    std::chrono::milliseconds WaitAfter(const std::exception& aError) const;

private:

    const RetryPolicy& policy;
    QString origin;
    const std::atomic<bool>* cancel;
    int made = 1;
};

// aRequest tried as aPolicy says; its result, or the last failure thrown. aTries, when given,
// learns how many tries it took.
template <typename Request>
auto WithTries(const RetryPolicy& aPolicy, const QString& aUrl, const std::atomic<bool>* aCancel, Request&& aRequest,
               int* aTries = nullptr)
{
    Tries tries(aPolicy, aUrl, aCancel);
    for (;;) {
        if (!tries.AwaitHost())
            throw HttpCancelled("Загрузка прервана");
        try {
            auto result = aRequest();
            tries.Reached();
            if (aTries)
                *aTries = tries.Made();
            return result;
        } catch (...) {
            if (aTries)
                *aTries = tries.Made();
            switch (tries.AgainAfter(std::current_exception())) {
            case Tries::Next::TryAgain: break;
            case Tries::Next::GiveUp: throw;
            case Tries::Next::CalledOff: throw HttpCancelled("Загрузка прервана");
            }
        }
    }
}

} // namespace platform
