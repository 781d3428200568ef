/*
 * Decides whether a failed request is tried again and how long it waits first. Before a try, a
 * request sits out the pause its origin has earned by refusing connections. After a failure, the
 * outcome updates that pause table, then the kind of error and the tries made so far choose
 * between giving up and a wait. One mutex guards the table, as the requests of a run share it.
 */
#include "platform/Retries.h"

#include <QUrl>

#include <algorithm>
#include <random>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The first pause after a refusal, doubled with each one in a row, up to the longest.
constexpr std::chrono::milliseconds kFirstHostPause = 500ms;
constexpr std::chrono::milliseconds kLongestHostPause = 30s;
constexpr std::chrono::milliseconds kLookAgain = 100ms;

// A wait of about aWait: a quarter either way at random, so that the transfers a blip failed
// together do not all come back at the same moment.
std::chrono::milliseconds Scattered(std::chrono::milliseconds aWait)
{
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> spread(0.75, 1.25);
    return std::chrono::milliseconds(std::llround(double(aWait.count()) * spread(random)));
}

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

void HostPauses::Refused(const QString& aOrigin)
{
    std::lock_guard guard(lock);
    Host& host = hosts[aOrigin];
    // The shift is held to 16 so that the factor stays within an int. Refusals in a row give 500
    // ms, 1 s, 2 s and so on; the seventh would give 32 s and is cut to 30 s.
    const auto pause = std::min(kLongestHostPause, kFirstHostPause * (1 << std::min(host.refusals, 16)));
    host.until = std::max(host.until, Clock::now() + pause);
    ++host.refusals;
}

void HostPauses::Reached(const QString& aOrigin)
{
    std::lock_guard guard(lock);
    hosts.remove(aOrigin);
}

std::chrono::milliseconds HostPauses::Wait(const QString& aOrigin) const
{
    std::lock_guard guard(lock);
    const auto host = hosts.constFind(aOrigin);
    if (host == hosts.cend())
        return 0ms;
    // Rounded up, so that a fraction of a millisecond still left is waited for; a pause already
    // over gives a negative rest, hence the floor of zero.
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(host->until - Clock::now()));
}

RetryPolicy RetryPolicy::Retrying(int aRetries)
{
    RetryPolicy policy;
    policy.retries = aRetries;
    if (aRetries > 0)
        policy.pauses = std::make_shared<HostPauses>();
    policy.counts = std::make_shared<RetryCounts>();
    return policy;
}

QString OriginOf(const QString& aUrl)
{
    const QUrl url(aUrl);
    return url.host().toLower() + u':' + QString::number(url.port(80));
}

bool PauseUnlessCalledOff(std::chrono::milliseconds aWait, const std::atomic<bool>* aCancel)
{
    const auto until = std::chrono::steady_clock::now() + aWait;
    for (;;) {
        // Looked at before the deadline, so that even a wait of zero reports a run that was called
        // off.
        if (aCancel && aCancel->load())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kLookAgain));
    }
}

Tries::Tries(const RetryPolicy& aPolicy, QString aUrl, const std::atomic<bool>* aCancel)
    : policy(aPolicy), origin(aPolicy.pauses ? OriginOf(aUrl) : QString()), cancel(aCancel)
{
}

bool Tries::AwaitHost() const
{
    if (!policy.pauses)
        return !(cancel && cancel->load());
    return PauseUnlessCalledOff(policy.pauses->Wait(origin), cancel);
}

void Tries::Reached() const
{
    if (policy.pauses)
        policy.pauses->Reached(origin);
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
    // made is 1 after the first failure, which gives no doubling. With the default waits the third
    // failure gives 4 s, scattered to between 3 and 5 s. The cap comes after the scatter, so no
    // wait exceeds longestWait.
    const int doublings = std::min(made - 1, 16);
    return std::min(policy.longestWait, Scattered(policy.firstWait * (1 << doublings)));
}

Tries::Next Tries::AgainAfter(const std::exception_ptr& aError)
{
    // Noted before the decision to give up, so that even a request on its last try tells the
    // others about the host.
    if (policy.pauses) {
        if (Refusal(aError))
            policy.pauses->Refused(origin);
        else
            policy.pauses->Reached(origin);
    }
    std::chrono::milliseconds wait{};
    try {
        std::rethrow_exception(aError);
    } catch (const HttpError& error) {
        // made counts the first try too: with retries at 2, a transient failure goes on at made 1
        // and 2 and gives up at 3.
        if (!error.Transient() || made > policy.retries)
            return Next::GiveUp;
        wait = WaitAfter(error);
    } catch (...) {
        return Next::GiveUp;
    }
    if (policy.counts)
        ++policy.counts->waiting;
    const bool waited = policy.pause(wait, cancel);
    if (policy.counts) {
        --policy.counts->waiting;
        policy.counts->made += waited ? 1 : 0;
    }
    if (!waited)
        return Next::CalledOff;
    ++made;
    return Next::TryAgain;
}

} // namespace platform
