/*
 * Spaces out the repeated tries of failed requests and holds requests back from a host that
 * refuses connections. Tries carries one request: AwaitHost, then Begin, then Answered or
 * AgainAfter, which weighs the failure, waits and counts the next try. HostPauses is the state
 * that requests share, one entry per origin under a single lock: refusals lengthen a pause, and an
 * answer clears it and wakes the threads in AwaitOver. A scheduler that parks no threads gets the
 * same rule from MayTry, since both ways ask TurnOpen. Begin must come just before each try,
 * because its time decides whether the outcome still counts.
 */
#include "net/Retries.h"

#include <QUrl>

#include <algorithm>
#include <random>
#include <thread>

namespace net {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLookAgain = 100ms;

// A wait of about aWait: a quarter either way at random, so that the transfers a blip failed
// together do not all come back at the same moment.
std::chrono::milliseconds Scattered(std::chrono::milliseconds aWait)
{
    // One generator per thread, so that drawing a number needs no lock. A wait of 1000 ms becomes
    // something from 750 to 1250 ms.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> spread(0.75, 1.25);
    return std::chrono::milliseconds(std::llround(double(aWait.count()) * spread(random)));
}

// Rethrowing is how the type behind an exception_ptr is found; aError must not be null.
bool Refusal(const std::exception_ptr& aError)
{
    try {
        std::rethrow_exception(aError);
    } catch (const NetworkError& error) {
        return error.kind == NetworkError::Kind::Refused;
    } catch (...) {
        return false;
    }
}

} // namespace

void HostPauses::Refused(const QString& aOrigin, Clock::time_point aSent)
{
    std::lock_guard guard(lock);
    Host& host = hosts[aOrigin];
    if (host.steps > 0 && aSent < host.until)
        return;  // the host had no turn since the refusal that set its pause
    const auto now = Clock::now();
    // Set by the first refusal of a row only: heldAtMost is measured from here, and moving it with
    // each refusal would keep a dead host from ever counting as down.
    if (host.steps == 0)
        host.since = now;
    // With the default limits the first refusal gives 500 ms, the second 1000, and the third would
    // give 2000 but is capped at 1000. The shift stops at 16 so that a long row cannot overflow
    // it.
    host.until = now + std::min(limits.longestPause, limits.firstPause * (1 << std::min(host.steps, 16)));
    host.turnUntil = {};
    ++host.steps;
}

void HostPauses::Answered(const QString& aOrigin, Clock::time_point aSent)
{
    std::function<void()> tell;
    {
        std::lock_guard guard(lock);
        const auto host = hosts.find(aOrigin);
        // With steps at 0 there is no row to end, so the listener is told once per row and not at
        // every answer.
        if (host == hosts.end() || host->second.steps == 0 || aSent < host->second.since)
            return;
        host->second.steps = 0;
        host->second.turnUntil = {};
        ++host->second.answers;
        changed.notify_all();
        // Copied while the lock is held, since OnAnswer may replace the listener from another
        // thread.
        tell = answered;
    }
    // told without the lock: the listener may ask about the host at once
    if (tell)
        tell();
}

std::chrono::milliseconds HostPauses::Wait(const QString& aOrigin) const
{
    std::lock_guard guard(lock);
    const auto host = hosts.find(aOrigin);
    if (host == hosts.end() || host->second.steps == 0)
        return 0ms;
    // Rounded up, so that a remainder of 0.4 ms is reported as 1 and not as a pause already over.
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(host->second.until - Clock::now()));
}

// aOver runs with the lock held and may change the host, so finding a condition true and acting on
// it are one step. Reaching aDeadline returns true as well; only a call-off gives false.
template <typename Over>
bool HostPauses::AwaitOver(const QString& aOrigin, Clock::time_point aDeadline, const std::atomic<bool>* aCancel, Over aOver)
{
    std::unique_lock guard(lock);
    Host& host = hosts[aOrigin];
    ++host.waiting;
    for (;;) {
        if (aCancel && aCancel->load())
            break;
        const auto now = Clock::now();
        // aOver may bring this nearer. The earliest of three times is slept to, so AwaitTurn's
        // deadline of max() is never itself waited for.
        Clock::time_point next = aDeadline;
        if (now >= aDeadline || aOver(host, now, next))
            break;
        // the call-off flag is set by whoever calls off, who tells no condition
        changed.wait_until(guard, std::min({aDeadline, next, now + kLookAgain}));
    }
    --host.waiting;
    return !(aCancel && aCancel->load());
}

// The caller holds the lock. It only looks: taking the turn is left to AwaitTurn or TakeTurn.
bool HostPauses::TurnOpen(const Host& aHost, Clock::time_point aNow, Clock::time_point& aNext) const
{
    const auto down = aHost.since + limits.heldAtMost;
    if (aHost.steps == 0 || aNow >= down)
        return true;
    if (aNow >= aHost.until && aNow >= aHost.turnUntil)
        return true;
    // The pause and a running turn must both be over. With a pause until 1500 ms and a turn taken
    // then until 2000, the next look is at 2000, or sooner if the host counts as down before that.
    aNext = std::min({aNext, std::max(aHost.until, aHost.turnUntil), down});
    return false;
}

bool HostPauses::AwaitTurn(const QString& aOrigin, const std::atomic<bool>* aCancel)
{
    return AwaitOver(aOrigin, Clock::time_point::max(), aCancel, [this](Host& aHost, Clock::time_point aNow, Clock::time_point& aNext) {
        if (!TurnOpen(aHost, aNow, aNext))
            return false;
        // One request tries the host, the others wait for what it finds: a refusal is a new
        // pause, an answer lets them all go. A turn that brings no word (its request found
        // its image on disk, say) passes to the next.
        if (aHost.steps > 0 && aNow < aHost.since + limits.heldAtMost)
            aHost.turnUntil = aNow + limits.longestTurn;
        return true;
    });
}

bool HostPauses::MayTry(const QString& aOrigin, Clock::time_point aNow, Clock::time_point& aNext) const
{
    std::lock_guard guard(lock);
    const auto host = hosts.find(aOrigin);
    return host == hosts.end() || TurnOpen(host->second, aNow, aNext);
}

// Tests the same condition as AwaitTurn, so a host that answers or is taken to be down gets no
// turn that would hold others back.
void HostPauses::TakeTurn(const QString& aOrigin, Clock::time_point aNow)
{
    std::lock_guard guard(lock);
    const auto host = hosts.find(aOrigin);
    if (host != hosts.end() && host->second.steps > 0 && aNow < host->second.since + limits.heldAtMost)
        host->second.turnUntil = aNow + limits.longestTurn;
}

std::uint64_t HostPauses::Answers(const QString& aOrigin) const
{
    std::lock_guard guard(lock);
    const auto host = hosts.find(aOrigin);
    return host == hosts.end() ? 0 : host->second.answers;
}

void HostPauses::OnAnswer(std::function<void()> aListener)
{
    std::lock_guard guard(lock);
    answered = std::move(aListener);
}

bool HostPauses::AwaitAnswer(const QString& aOrigin, std::chrono::milliseconds aWait, const std::atomic<bool>* aCancel)
{
    return AwaitOver(aOrigin, Clock::now() + aWait, aCancel,
                     [](const Host& aHost, Clock::time_point, Clock::time_point&) { return aHost.steps == 0; });
}

int HostPauses::Waiting(const QString& aOrigin) const
{
    std::lock_guard guard(lock);
    const auto host = hosts.find(aOrigin);
    return host == hosts.end() ? 0 : host->second.waiting;
}

RetryPolicy RetryPolicy::Retrying(int aRetries)
{
    RetryPolicy policy;
    policy.retries = aRetries;
    // Needs retries set first: AllWaits reads it, and a host then holds requests back for as long
    // as one request's own waits last.
    if (aRetries > 0)
        policy.pauses = std::make_shared<HostPauses>(HostPauses::Limits{.heldAtMost = policy.AllWaits()});
    policy.counts = std::make_shared<RetryCounts>();
    return policy;
}

// With the default waits, three retries give 1 + 2 + 4 = 7 s; a sixth would add 32 s but is capped
// at 30.
std::chrono::milliseconds RetryPolicy::AllWaits() const
{
    std::chrono::milliseconds all{};
    for (int retry = 0; retry < retries; ++retry)
        all += std::min(longestWait, firstWait * (1 << std::min(retry, 16)));
    return all;
}

QString OriginOf(const QString& aUrl)
{
    const QUrl url(aUrl);
    // The default port is written out, so an address with ":80" and one without a port share an
    // entry.
    return url.host().toLower() + u':' + QString::number(url.port(80));
}

bool PauseUnlessCalledOff(std::chrono::milliseconds aWait, const std::atomic<bool>* aCancel)
{
    // Fixed once, so that sleeps that overrun do not add up. A wait of 250 ms is slept as 100, 100
    // and 50.
    const auto until = std::chrono::steady_clock::now() + aWait;
    for (;;) {
        if (aCancel && aCancel->load())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kLookAgain));
    }
}

// The policy is held by reference and the flag by pointer: both must outlive this object. Without
// pauses the origin stays empty.
Tries::Tries(const RetryPolicy& aPolicy, QString aUrl, const std::atomic<bool>* aCancel)
    : policy(aPolicy), origin(aPolicy.pauses ? OriginOf(aUrl) : QString()), cancel(aCancel)
{
}

bool Tries::AwaitHost() const
{
    if (!policy.pauses)
        return !(cancel && cancel->load());
    return policy.pauses->AwaitTurn(origin, cancel);
}

void Tries::Answered() const
{
    if (policy.pauses)
        policy.pauses->Answered(origin, sent);
}

bool Tries::Pause(std::chrono::milliseconds aWait, bool aRefused) const
{
    if (policy.pause)
        return policy.pause(aWait, cancel);
    if (aRefused && policy.pauses)
        return policy.pauses->AwaitAnswer(origin, aWait, cancel);
    return PauseUnlessCalledOff(aWait, cancel);
}

std::chrono::milliseconds Tries::WaitAfter(const std::exception& aError) const
{
    if (const auto* status = dynamic_cast<const HttpStatusError*>(&aError); status && status->retryAfter) {
        // Held against the cap in the server's own seconds: a figure near the largest a number
        // holds wraps round once it is counted in milliseconds, and a wait that wrapped is either
        // none at all or decades.
        const std::chrono::seconds asked = std::max(std::chrono::seconds(0), *status->retryAfter);
        if (asked >= std::chrono::ceil<std::chrono::seconds>(policy.longestRetryAfter))
            return policy.longestRetryAfter;
        return std::min<std::chrono::milliseconds>(asked, policy.longestRetryAfter);
    }
    // made is at least 1, so the first failure waits about 1 s and the third about 4. The cap
    // comes after the scatter: 32 s spreads to 24 to 40 and is cut to at most 30.
    const int doublings = std::min(made - 1, 16);
    return std::min(policy.longestWait, Scattered(policy.firstWait * (1 << doublings)));
}

RetryDecision Tries::Weigh(const std::exception_ptr& aError)
{
    RetryDecision decision;
    decision.refused = Refusal(aError);
    // The host hears of the outcome even when this request gives up, since the others waiting for
    // it depend on that.
    if (policy.pauses) {
        if (decision.refused)
            policy.pauses->Refused(origin, sent);
        else
            policy.pauses->Answered(origin, sent);
    }
    try {
        std::rethrow_exception(aError);
    } catch (const HttpError& error) {
        // made counts the first try too: with two retries, failures 1 and 2 go on and failure 3 is
        // the last.
        if (!error.Transient() || made > policy.retries)
            return decision;
        decision.wait = WaitAfter(error);
    } catch (...) {
        return decision;
    }
    decision.again = true;
    return decision;
}

Tries::Next Tries::AgainAfter(const std::exception_ptr& aError)
{
    const RetryDecision decision = Weigh(aError);
    if (!decision.again)
        return Next::GiveUp;
    if (policy.counts)
        ++policy.counts->waiting;
    const bool waited = Pause(decision.wait, decision.refused);
    if (policy.counts) {
        --policy.counts->waiting;
        policy.counts->made += waited ? 1 : 0;
    }
    if (!waited)
        return Next::CalledOff;
    // Counted after the wait, as WaitAfter reckons from the tries that have failed so far.
    Retry();
    return Next::TryAgain;
}

} // namespace net
