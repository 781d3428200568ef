#include "platform/os/Resolver.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace os {
namespace {

// What a lookup on a thread of its own leaves for whoever still waits for it.
struct Lookup {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::optional<ResolverError> error;  // none: the name resolved
};

} // namespace

std::optional<ResolverError> HostNotFoundReason(const std::string& aHost, std::chrono::milliseconds aLimit,
                                                const std::atomic<bool>* aGiveUp)
{
    const ResolverError later = resolver::TryAgainLater();
    auto lookup = std::make_shared<Lookup>();
    try {
        // A lookup cannot be stopped once asked: when the time is up its thread is left to end
        // on its own, with nobody waiting for it.
        std::thread([lookup, aHost] {
            std::optional<ResolverError> error = resolver::LookUpOnce(aHost);
            const std::lock_guard<std::mutex> guard(lookup->lock);
            lookup->error = std::move(error);
            lookup->done = true;
            lookup->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return later;
    }
    const auto until = std::chrono::steady_clock::now() + aLimit;
    std::unique_lock<std::mutex> guard(lookup->lock);
    while (!lookup->done) {
        if (aGiveUp && *aGiveUp)
            return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return later;
        lookup->ended.wait_for(guard, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
    // A name that resolves now is a name the name servers know: the lookup that failed a moment
    // ago failed for that moment, whatever it was told, and another try may well succeed.
    if (!lookup->error)
        return later;
    return lookup->error;
}

} // namespace os
