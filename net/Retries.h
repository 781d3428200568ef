#pragma once

#include "net/HttpClient.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace net {

// Hosts that have refused connections lately, and the requests that wait for them. A server that
// restarts refuses every connection for a few seconds; without a pause, each request of a queue
// would fail in turn within a second. While a host refuses, a request to it waits for its turn:
// at the end of the host's pause one request tries the host and the others wait for what it
// finds, and the host's first answer ends the wait of every request at once. The pause grows only
// with the refusal of a try made after the last pause was over: the refusals of tries made
// together (those a server's stop met in flight, say) are one. A host that has refused for longer
// than one request's own tries would take is taken to be down: nothing waits for it any more,
// and each request then costs its own tries and no more.
class HostPauses {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::milliseconds firstPause{500};
        // short: a turn costs one try of one request, and a server that is back is tried within it
        std::chrono::milliseconds longestPause{1000};
        // how long the others wait for what the request that has its turn finds, at most
        std::chrono::milliseconds longestTurn{500};
        // How long after its first refusal a host still holds requests back; the default is
        // what the default policy's tries take.
        std::chrono::milliseconds heldAtMost{7000};
    };

    HostPauses() : HostPauses(Limits{}) {}
    explicit HostPauses(Limits aLimits) : limits(aLimits) {}

    // A try sent to aOrigin at aSent was refused. It makes the host's pause longer only when it
    // was sent once the pause in force was over; any other is one with the refusal that set it.
    void Refused(const QString& aOrigin, Clock::time_point aSent);
    // A try sent at aSent was answered, or failed some other way: the host takes connections
    // again, and every request waiting for it goes now. A try sent before the host began to
    // refuse (one that its stop cut, say) says nothing about it now.
    void Answered(const QString& aOrigin, Clock::time_point aSent);
    // How long aOrigin's pause lasts from now.
    std::chrono::milliseconds Wait(const QString& aOrigin) const;
    // A request's wait for its turn at aOrigin: over once the pause has ended and no other
    // request is trying the host, at the host's first answer, and at once while the host answers
    // or is taken to be down. False when *aCancel (when given) became true, which is looked at
    // every 100 ms at the latest.
    bool AwaitTurn(const QString& aOrigin, const std::atomic<bool>* aCancel);
    // The wait before the next try of a request that aOrigin refused: aWait, or less once the host
    // answers. False when called off, as above.
    bool AwaitAnswer(const QString& aOrigin, std::chrono::milliseconds aWait, const std::atomic<bool>* aCancel);
    // The requests that wait in AwaitTurn or AwaitAnswer for aOrigin now; for tests.
    int Waiting(const QString& aOrigin) const;

    // The same rules for a scheduler that holds its requests itself, with no thread per wait:
    // whether a request may go to aOrigin at aNow, as AwaitTurn would let it; when not, aNext is
    // brought forward to when it may be asked again at the latest.
    bool MayTry(const QString& aOrigin, Clock::time_point aNow, Clock::time_point& aNext) const;
    // A request that MayTry let go is sent now: while the host's pause holds, it has the turn.
    void TakeTurn(const QString& aOrigin, Clock::time_point aNow);
    // How often aOrigin has answered after refusing: a request that waits for the host's answer
    // may go once this has moved on from what it saw at its refusal.
    std::uint64_t Answers(const QString& aOrigin) const;
    // aListener is told, on the thread that learnt it, whenever a host answers after refusing.
    void OnAnswer(std::function<void()> aListener);

private:
    struct Host {
        int steps = 0;  // pauses in a row; none: the host answers
        Clock::time_point since;  // its first refusal of this row
        Clock::time_point until;  // the end of its pause
        Clock::time_point turnUntil;  // while one request tries the host after its pause
        int waiting = 0;
        std::uint64_t answers = 0;  // answers that ended a row of refusals
    };
    // Whether a request may go to aHost at aNow; when not, aNext is when to look again.
    bool TurnOpen(const Host& aHost, Clock::time_point aNow, Clock::time_point& aNext) const;
    // Waits until aOver holds of the host, or until aDeadline; false when called off.
    template <typename Over>
    bool AwaitOver(const QString& aOrigin, Clock::time_point aDeadline, const std::atomic<bool>* aCancel, Over aOver);

    const Limits limits;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::map<QString, Host> hosts;  // a host's place stays put while other hosts come
    std::function<void()> answered;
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
    // sitting it out. False when called off. None: the wait is sat out, and one after a refusal
    // ends early at the host's first answer.
    std::function<bool(std::chrono::milliseconds, const std::atomic<bool>*)> pause;

    // Tries again, with pauses for refusing hosts and counts of what it does.
    static RetryPolicy Retrying(int aRetries);
    // The growing waits of every retry added up, without their scatter: about how long a request
    // takes that fails every try for a moment.
    std::chrono::milliseconds AllWaits() const;
};

// The host and port of an http address, as HostPauses tells hosts apart.
QString OriginOf(const QString& aUrl);

// What a failed try comes to, decided in one place for every request of the program: whether
// another try is made, and how long before it.
struct RetryDecision {
    bool again = false;
    std::chrono::milliseconds wait{};
    // The host refused the connection: the wait ends early at the host's first answer.
    bool refused = false;
};

// The tries of one request: whether a failure is worth another, and the wait before it.
class Tries {
public:
    Tries(const RetryPolicy& aPolicy, QString aUrl, const std::atomic<bool>* aCancel);

    // Before a try: waits for its turn while the host refuses connections. False when called off.
    bool AwaitHost() const;
    // A try is sent now: its answer or refusal is weighed against what the host said since.
    void Begin() { sent = HostPauses::Clock::now(); }
    // Once a try has failed with aError: another try, once its wait is over; or aError is the
    // last word (not transient, or no try left); or the run was called off during the wait.
    enum class Next { TryAgain, GiveUp, CalledOff };
    Next AgainAfter(const std::exception_ptr& aError);
    // The decision alone, without the wait, for a caller that holds the request itself while it
    // waits: the host hears of the try, and Retry() counts the next one once it is sent.
    RetryDecision Weigh(const std::exception_ptr& aError);
    void Retry() { ++made; }
    const QString& Origin() const { return origin; }
    const RetryPolicy& Policy() const { return policy; }
    const std::atomic<bool>* CallOff() const { return cancel; }
    // A try came back with an answer or a failure other than a refusal.
    void Answered() const;
    int Made() const { return made; }
    // The wait before the next try once a try has failed with aError: the Retry-After of the
    // server's answer up to the policy's cap, else the growing wait of the tries made so far.
    std::chrono::milliseconds WaitAfter(const std::exception& aError) const;

private:
    // The wait before the next try: the policy's own way, else sat out, or over at the host's
    // first answer after a refusal. False when called off.
    bool Pause(std::chrono::milliseconds aWait, bool aRefused) const;

    const RetryPolicy& policy;
    QString origin;
    const std::atomic<bool>* cancel;
    int made = 1;
    HostPauses::Clock::time_point sent = HostPauses::Clock::now();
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
            tries.Begin();
            auto result = aRequest();
            tries.Answered();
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

} // namespace net
