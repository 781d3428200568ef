// The rules of tries: which failures are tried again, how long each wait is, and the pauses of a
// host that refuses connections; against scripted loopback servers.
#include "net/Retries.h"
#include "tests/support/Gate.h"
#include "tests/support/RawServer.h"
#include "tests/support/SampleService.h"
#include "tests/support/TimeScale.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using testing_support::RawServer;
using namespace std::chrono_literals;

namespace {

std::string Answer(const std::string& aStatus, const std::string& aHeaders, const std::string& aBody)
{
    return "HTTP/1.1 " + aStatus + "\r\n" + aHeaders + "Content-Length: " + std::to_string(aBody.size()) + "\r\nConnection: close\r\n\r\n" + aBody;
}

// A policy of short waits, so a table of cases runs in moments; Retry-After is what it is.
net::RetryPolicy Quick(int aRetries)
{
    net::RetryPolicy policy = net::RetryPolicy::Retrying(aRetries);
    policy.firstWait = 20ms;
    policy.longestWait = 200ms;
    return policy;
}

} // namespace

TEST(Tries, WhatFailsForAMomentIsTriedAgainUpToTheLimitAndNothingElseIs)
{
    using S = RawServer::Send;
    const std::string ok = Answer("200 OK", "", "whole");
    const struct {
        const char* question;
        std::vector<std::vector<RawServer::Step>> answers;  // one server per try, in turn
        int retries;
        int tries;             // requests made
        const char* failure;   // the last failure's text, or nullptr for a success
    } cases[] = {
        {"503, then 200: a success on the second try?", {{S{Answer("503 Service Unavailable", "", "")}}, {S{ok}}}, 3, 2, nullptr},
        {"every status that is worth another try, then 200?",
         {{S{Answer("408 Request Timeout", "", "")}}, {S{Answer("429 Too Many Requests", "", "")}}, {S{Answer("500 Internal Server Error", "", "")}},
          {S{Answer("502 Bad Gateway", "", "")}}, {S{Answer("504 Gateway Timeout", "", "")}}, {S{ok}}},
         5, 6, nullptr},
        {"a reset, then 200?", {{RawServer::Reset{}}, {S{ok}}}, 3, 2, nullptr},
        {"a body cut off, then 200?", {{S{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"}}, {S{ok}}}, 3, 2, nullptr},
        {"503 for ever: four tries, the last one's reason?",
         {{S{Answer("503 Service Unavailable", "", "")}}, {S{Answer("503 Service Unavailable", "", "")}},
          {S{Answer("503 Service Unavailable", "", "")}}, {S{Answer("503 Busy", "", "")}}},
         3, 4, "HTTP/1.1 503 Busy"},
        {"404: tried once?", {{S{Answer("404 Not Found", "", "")}}}, 3, 1, "HTTP/1.1 404 Not Found"},
        {"a redirect: tried once?", {{S{Answer("302 Found", "Location: /elsewhere\r\n", "")}}}, 3, 1, "HTTP/1.1 302 Found"},
        {"403: tried once?", {{S{Answer("403 Forbidden", "", "")}}}, 3, 1, "HTTP/1.1 403 Forbidden"},
        {"no retries: one try?", {{S{Answer("503 Service Unavailable", "", "")}}}, 0, 1, "HTTP/1.1 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        std::vector<std::unique_ptr<RawServer>> servers;
        for (const auto& script : c.answers)
            servers.push_back(std::make_unique<RawServer>(script));
        const net::RetryPolicy policy = Quick(c.retries);
        int tries = 0;
        std::string failure;
        try {
            // each try goes to the next server of the list, as one host would answer it in turn
            const QString text = net::WithTries(policy, QString::fromStdString(servers[0]->Url("/")), nullptr, [&] {
                return net::HttpClient({2s, 2s}).GetText(QString::fromStdString(servers.at(size_t(tries++))->Url("/")));
            });
            EXPECT_EQ(text, QStringLiteral("whole"));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(failure, c.failure ? c.failure : "");
        EXPECT_EQ(policy.counts->made.load(), c.tries - 1);
        EXPECT_EQ(policy.counts->waiting.load(), 0);
    }
}

TEST(Tries, WaitsGrowAndRetryAfterIsHonouredUpToItsLimit)
{
    net::RetryPolicy policy = net::RetryPolicy::Retrying(3);
    policy.firstWait = 100ms;
    policy.longestWait = 300ms;
    policy.longestRetryAfter = 700ms;
    const struct {
        const char* question;
        std::string answer;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
    } cases[] = {
        // three waits of about 100, 200 and 300 (the longest) ms, each a quarter either way
        {"growing waits, the longest at most?", Answer("503 Service Unavailable", "", ""), 75ms + 150ms + 225ms, 2000ms},
        // Retry-After's 1 s is cut to 0.7 s, three times
        {"Retry-After, cut to its limit?", Answer("503 Service Unavailable", "Retry-After: 1\r\n", ""), 3 * 700ms, 3 * 700ms + 1500ms},
        {"Retry-After: 0 on a 429: at once?", Answer("429 Too Many Requests", "Retry-After: 0\r\n", ""), 0ms, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const auto started = std::chrono::steady_clock::now();
        int tries = 0;
        EXPECT_THROW(net::WithTries(policy, QStringLiteral("http://127.0.0.1/"), nullptr, [&] {
            ++tries;
            RawServer server({RawServer::Send{c.answer}});
            return net::HttpClient({2s, 2s}).GetText(QString::fromStdString(server.Url("/")));
        }),
                     net::HttpStatusError);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(tries, 4);
        EXPECT_GE(took, c.least);
        EXPECT_LE(took, testing_support::Scaled(c.most));
    }
}

namespace {

// The limits of a policy's waits; none in a case: the defaults, as the backup runs with them.
struct WaitLimits {
    std::chrono::milliseconds first;
    std::chrono::milliseconds longest;
    std::chrono::milliseconds longestRetryAfter;
};

// A wait's least and most.
using Between = std::pair<std::chrono::milliseconds, std::chrono::milliseconds>;

} // namespace

// Each wait noted instead of sat out, so that the defaults' minutes are checked in moments.
TEST(Tries, EveryWaitKeepsToTheScheduleAndItsLimits)
{
    const std::string busy = Answer("503 Service Unavailable", "", "");
    const struct {
        const char* question;
        std::optional<WaitLimits> limits;
        std::string answer;
        int retries;
        std::vector<Between> waits;
    } cases[] = {
        {"about 1, 2, 4 times the first wait, each a quarter either way?", WaitLimits{100ms, 30s, 60s}, busy, 3,
         {{75ms, 125ms}, {150ms, 250ms}, {300ms, 500ms}}},
        {"a longest wait below the second one: that, from the second wait on?", WaitLimits{100ms, 120ms, 60s}, busy, 4,
         {{75ms, 120ms}, {120ms, 120ms}, {120ms, 120ms}, {120ms, 120ms}}},
        {"the defaults: about 1, 2, 4 s, then never over 30 s?", std::nullopt, busy, 8,
         {{750ms, 1250ms}, {1500ms, 2500ms}, {3s, 5s}, {6s, 10s}, {12s, 20s}, {24s, 30s}, {30s, 30s}, {30s, 30s}}},
        {"Retry-After far above its limit: the limit, each time?", WaitLimits{100ms, 120ms, 700ms},
         Answer("503 Service Unavailable", "Retry-After: 3600\r\n", ""), 3, {{700ms, 700ms}, {700ms, 700ms}, {700ms, 700ms}}},
        {"Retry-After above the longest growing wait but within its own limit: as asked?", WaitLimits{100ms, 120ms, 60s},
         Answer("503 Service Unavailable", "Retry-After: 2\r\n", ""), 2, {{2s, 2s}, {2s, 2s}}},
        {"the default limit of Retry-After: 60 s?", std::nullopt, Answer("429 Too Many Requests", "Retry-After: 86400\r\n", ""), 2,
         {{60s, 60s}, {60s, 60s}}},
        {"a Retry-After on a 500, which does not ask for it: the growing waits?", WaitLimits{100ms, 30s, 60s},
         Answer("500 Internal Server Error", "Retry-After: 3600\r\n", ""), 2, {{75ms, 125ms}, {150ms, 250ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        net::RetryPolicy policy = net::RetryPolicy::Retrying(c.retries);
        if (c.limits) {
            policy.firstWait = c.limits->first;
            policy.longestWait = c.limits->longest;
            policy.longestRetryAfter = c.limits->longestRetryAfter;
        }
        std::vector<std::chrono::milliseconds> waits;
        policy.pause = [&](std::chrono::milliseconds aWait, const std::atomic<bool>*) {
            waits.push_back(aWait);
            // what the progress line shows meanwhile
            EXPECT_EQ(policy.counts->waiting.load(), 1);
            return true;
        };
        // the same answer to every try
        RawServer server({RawServer::Send{c.answer}});
        const QString url = QString::fromStdString(server.Url("/"));
        EXPECT_THROW(net::WithTries(policy, url, nullptr, [&] { return net::HttpClient({2s, 2s}).GetText(url); }),
                     net::HttpStatusError);
        EXPECT_EQ(server.Connections(), c.retries + 1);
        EXPECT_EQ(policy.counts->made.load(), c.retries);
        ASSERT_EQ(waits.size(), c.waits.size());
        for (size_t n = 0; n < waits.size(); ++n) {
            EXPECT_GE(waits[n], c.waits[n].first) << "wait " << n + 1;
            EXPECT_LE(waits[n], c.waits[n].second) << "wait " << n + 1;
        }
    }

    // a quarter either way at random: the transfers one blip failed come back spread out
    net::RetryPolicy policy = net::RetryPolicy::Retrying(1);
    std::vector<std::chrono::milliseconds> waits;
    policy.pause = [&](std::chrono::milliseconds aWait, const std::atomic<bool>*) {
        waits.push_back(aWait);
        return true;
    };
    const std::exception_ptr failure = std::make_exception_ptr(net::HttpStatusError(503, "HTTP/1.1 503 Service Unavailable"));
    for (int request = 0; request < 200; ++request)
        EXPECT_EQ(net::Tries(policy, QStringLiteral("http://127.0.0.1/"), nullptr).AgainAfter(failure), net::Tries::Next::TryAgain);
    ASSERT_EQ(waits.size(), 200u);
    EXPECT_GE(*std::min_element(waits.begin(), waits.end()), 750ms);
    EXPECT_LE(*std::max_element(waits.begin(), waits.end()), 1250ms);
    EXPECT_GT(std::count_if(waits.begin(), waits.end(), [](auto aWait) { return aWait < 900ms; }), 20);
    EXPECT_GT(std::count_if(waits.begin(), waits.end(), [](auto aWait) { return aWait > 1100ms; }), 20);
}

// A server may ask for any wait at all: whatever it asks, the wait is at most the cap, and never
// one that wrapped round on its way to the clock (a wait of decades, or none at all).
TEST(Tries, ARetryAfterOfAnySizeWaitsNoLongerThanTheCap)
{
    const struct {
        const char* question;
        const char* status;
        const char* retryAfter;
        std::optional<std::chrono::milliseconds> cap;  // the run's own when not given
        std::chrono::milliseconds wait;
    } cases[] = {
        {"10000000000000000 s, some 300 million years: the cap?", "503 Service Unavailable", "10000000000000000", {}, 60s},
        {"the most seconds a number holds: the cap, not a wait that wrapped round?", "503 Service Unavailable",
         "9223372036854775807", {}, 60s},
        {"a date in the year 9999: the cap?", "503 Service Unavailable", "Fri, 31 Dec 9999 23:59:59 GMT", {}, 60s},
        {"a date gone by: at once?", "503 Service Unavailable", "Sun, 06 Nov 1994 08:49:37 GMT", {}, 0ms},
        {"61 s, a second over the cap: the cap?", "429 Too Many Requests", "61", {}, 60s},
        {"59 s, under the cap: as asked?", "503 Service Unavailable", "59", {}, 59s},
        {"a cap of half a second, the most seconds a number holds asked: half a second?", "503 Service Unavailable",
         "9223372036854775807", 500ms, 500ms},
        {"a cap of half a second, 1 s asked: half a second?", "503 Service Unavailable", "1", 500ms, 500ms},
        {"a cap of half a second, 0 s asked: at once?", "503 Service Unavailable", "0", 500ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        net::RetryPolicy policy = net::RetryPolicy::Retrying(3);
        if (c.cap)
            policy.longestRetryAfter = *c.cap;
        RawServer server({RawServer::Send{Answer(c.status, std::string("Retry-After: ") + c.retryAfter + "\r\n", "")}});
        const QString url = QString::fromStdString(server.Url("/"));
        try {
            net::HttpClient({2s, 2s}).GetText(url);
            ADD_FAILURE() << "the refusal was taken for an answer";
        } catch (const net::HttpStatusError& error) {
            ASSERT_TRUE(error.retryAfter.has_value()) << c.retryAfter;
            EXPECT_EQ(net::Tries(policy, url, nullptr).WaitAfter(error), c.wait);
        }
    }
}

TEST(Tries, AHostThatRefusesMakesNewRequestsWaitLongerAndLongerUntilItAnswers)
{
    using Clock = net::HostPauses::Clock;
    // pauses that grow far beyond the default's longest
    net::HostPauses pauses(net::HostPauses::Limits{.longestPause = 30s});
    const QString host = QStringLiteral("127.0.0.1:1");
    // a try sent once the host's pause was over, as a request that waited for its turn sends it
    const auto refusedAfterItsTurn = [&] { pauses.Refused(host, Clock::now() + pauses.Wait(host)); };
    EXPECT_EQ(pauses.Wait(host), 0ms);
    std::chrono::milliseconds last{};
    for (int refusal = 1; refusal <= 4; ++refusal) {
        refusedAfterItsTurn();
        const auto wait = pauses.Wait(host);
        EXPECT_GT(wait, last) << refusal;
        last = wait;
    }
    EXPECT_LE(last, 30s);
    EXPECT_EQ(pauses.Wait(QStringLiteral("127.0.0.1:2")), 0ms);
    pauses.Answered(host, Clock::now());
    EXPECT_EQ(pauses.Wait(host), 0ms);
    // an answer ends the row: the next refusal pauses as a first one does, not as a sixth
    for (int refusal = 1; refusal <= 5; ++refusal)
        refusedAfterItsTurn();
    EXPECT_GT(pauses.Wait(host), 4s);
    pauses.Answered(host, Clock::now());
    refusedAfterItsTurn();
    EXPECT_GT(pauses.Wait(host), 0ms);
    EXPECT_LE(pauses.Wait(host), 500ms);

    // Requests to a port that refuses: the first refusal pauses the next request to the host,
    // and a request whose wait is called off ends at once.
    const int port = testing_support::ClosedLoopbackPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    // one try each, so that only the pause stands between the requests
    net::RetryPolicy policy = Quick(0);
    policy.pauses = std::make_shared<net::HostPauses>();
    EXPECT_THROW(net::WithTries(policy, url, nullptr, [&] { return net::HttpClient().GetText(url); }), net::NetworkError);
    EXPECT_GT(policy.pauses->Wait(net::OriginOf(url)), 0ms);
    // the next request waits out the pause before it is sent
    const auto pause = policy.pauses->Wait(net::OriginOf(url));
    const auto before = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point sent;
    EXPECT_THROW(net::WithTries(policy, url, nullptr, [&] {
        sent = std::chrono::steady_clock::now();
        return net::HttpClient().GetText(url);
    }), net::NetworkError);
    EXPECT_GE(sent - before, pause - 5ms);
    // refused again: a longer pause, which a call-off ends at once, sending nothing
    const auto longer = policy.pauses->Wait(net::OriginOf(url));
    EXPECT_GT(longer, pause);
    std::atomic<bool> cancel = false;
    std::atomic<bool> asked = false;
    const auto calling = std::chrono::steady_clock::now();
    std::thread caller([&] {
        EXPECT_THROW(net::WithTries(policy, url, &cancel, [&] {
            asked = true;
            return net::HttpClient().GetText(url);
        }), net::HttpCancelled);
    });
    std::this_thread::sleep_for(100ms);
    cancel = true;
    caller.join();
    EXPECT_FALSE(asked) << "a call-off during the host's pause still sent the request";
    EXPECT_LT(std::chrono::steady_clock::now() - calling, longer);
}

namespace {

// When the try of a refusal or an answer was sent, as a case of the host's pauses tells it.
enum class Sent {
    Now,               // at the moment of the refusal: with the others of one burst
    AfterItsTurn,      // once the host's pause was over
    BeforeTheRefusals  // before the host began to refuse: a transfer that its stop cut, say
};
struct HostEvent {
    bool answered;  // else refused
    Sent sent;
    int times = 1;
};

} // namespace

TEST(Tries, ABurstOfRefusalsIsOnePauseAndOnlyARefusalAfterItsTurnLengthensIt)
{
    using Clock = net::HostPauses::Clock;
    const HostEvent refused{false, Sent::Now};
    const HostEvent refusedAfterItsTurn{false, Sent::AfterItsTurn};
    const struct {
        const char* question;
        std::vector<HostEvent> events;
        Between pause;
    } cases[] = {
        {"seven refusals of tries sent at one moment: the first pause, not 2^7 of it?", {{false, Sent::Now, 7}}, {1ms, 500ms}},
        {"refusals of tries in flight when the host stopped: the first pause?", {{false, Sent::BeforeTheRefusals, 7}}, {1ms, 500ms}},
        {"a refusal, then more of tries sent during its pause: the first pause?", {refused, {false, Sent::Now, 5}}, {1ms, 500ms}},
        {"a try sent once the pause was over, refused: the second pause?", {refused, refusedAfterItsTurn}, {501ms, 1000ms}},
        {"three turns, each refused by a burst of five: the fourth pause?",
         {refused, {false, Sent::AfterItsTurn}, {false, Sent::Now, 4}, {false, Sent::AfterItsTurn}, {false, Sent::Now, 4},
          refusedAfterItsTurn, {false, Sent::Now, 4}},
         {2001ms, 4000ms}},
        {"refused at every turn: never over 30 s?", {refused, {false, Sent::AfterItsTurn, 12}}, {29s, 30s}},
        {"an answer to a try sent before the refusals began: the pause stands?", {refused, {true, Sent::BeforeTheRefusals}}, {1ms, 500ms}},
        {"an answer since: over, and the next refusal is a first one again?",
         {refused, {false, Sent::AfterItsTurn, 4}, {true, Sent::Now}, refused}, {1ms, 500ms}},
        {"an answer since, and nothing after it: no pause?", {refused, {false, Sent::AfterItsTurn, 4}, {true, Sent::Now}}, {0ms, 0ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const auto before = Clock::now();
        net::HostPauses pauses(net::HostPauses::Limits{.longestPause = 30s});
        const QString host = QStringLiteral("127.0.0.1:1");
        for (const HostEvent& event : c.events) {
            for (int n = 0; n < event.times; ++n) {
                const auto now = Clock::now();
                const auto sent = event.sent == Sent::Now ? now : event.sent == Sent::AfterItsTurn ? now + pauses.Wait(host) : before;
                if (event.answered)
                    pauses.Answered(host, sent);
                else
                    pauses.Refused(host, sent);
            }
        }
        const auto pause = pauses.Wait(host);
        EXPECT_GE(pause, c.pause.first);
        EXPECT_LE(pause, c.pause.second);
    }
}

TEST(Tries, RequestsRefusedTogetherByARealPortPauseTheHostOnce)
{
    // seven requests of their own threads, each refused on its one try, all sent before any of
    // the refusals came back, as requests in flight meet a server that stops
    const int port = testing_support::ClosedLoopbackPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    net::RetryPolicy policy = Quick(0);
    policy.pauses = std::make_shared<net::HostPauses>();
    constexpr int kRequests = 7;
    testing_support::Gate sending(kRequests);
    std::vector<std::thread> requests;
    for (int n = 0; n < kRequests; ++n)
        requests.emplace_back([&] {
            EXPECT_THROW(net::WithTries(policy, url, nullptr, [&] {
                sending.ArriveAndWait();
                return net::HttpClient().GetText(url);
            }), net::NetworkError);
        });
    for (std::thread& request : requests)
        request.join();
    const auto pause = policy.pauses->Wait(net::OriginOf(url));
    EXPECT_GT(pause, 0ms);
    EXPECT_LE(pause, 500ms) << "each refusal of the burst lengthened the pause";
}

TEST(Tries, TheHostsFirstAnswerEndsEveryWaitForItAtOnce)
{
    // A port that refuses, then a server started on it, as a server restarts, which takes a while
    // over each answer. Three requests share the host's pauses: one that tries it again at every
    // turn (it meets the restarted server), one refused whose next try is a minute away, and a new
    // one that waits while the first has its turn, for half a minute at most.
    const int port = testing_support::ClosedLoopbackPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    const QString origin = net::OriginOf(url);
    auto pauses = std::make_shared<net::HostPauses>(
        net::HostPauses::Limits{.firstPause = 50ms, .longestPause = 100ms, .longestTurn = 30s, .heldAtMost = 10min});
    net::RetryPolicy soon = net::RetryPolicy::Retrying(1000);
    soon.firstWait = 10ms;
    soon.longestWait = 20ms;
    soon.pauses = pauses;
    net::RetryPolicy late = net::RetryPolicy::Retrying(3);
    late.firstWait = 60s;
    late.pauses = pauses;
    std::atomic<bool> cancel = false;
    // However the test ends, the requests are called off before it waits for their threads: a
    // failed check must not leave it waiting out a thousand tries.
    std::future<QString> prober;
    std::future<QString> refused;
    std::future<QString> fresh;
    const auto callOffAtEnd = qScopeGuard([&] { cancel = true; });
    // the first tries of the two that are refused go out together
    testing_support::Gate firstTries(2);
    const auto fetch = [&](const net::RetryPolicy& aPolicy, bool aFirstTogether) {
        return std::async(std::launch::async, [&, aFirstTogether] {
            bool together = aFirstTogether;
            try {
                return net::WithTries(aPolicy, url, &cancel, [&] {
                    if (std::exchange(together, false))
                        firstTries.ArriveAndWait();
                    return net::HttpClient({5s, 5s}).GetText(url);
                });
            } catch (const std::exception& error) {
                return QString::fromUtf8(error.what());
            }
        });
    };
    prober = fetch(soon, true);
    refused = fetch(late, true);
    ASSERT_TRUE(testing_support::WaitFor([&] { return late.counts->waiting == 1; }));

    const auto restarted = std::chrono::steady_clock::now();
    RawServer server({RawServer::Pause{500ms}, RawServer::Send{Answer("200 OK", "", "whole")}}, port);
    // the prober's turn has come, and its request waits for the answer
    ASSERT_TRUE(testing_support::WaitFor([&] { return server.Connections() == 1; }));
    fresh = fetch(late, false);
    ASSERT_TRUE(testing_support::WaitFor([&] { return pauses->Waiting(origin) == 2 || prober.wait_for(0s) == std::future_status::ready; }));
    EXPECT_NE(prober.wait_for(0s), std::future_status::ready) << "the answer came before the new request waited: the test proves nothing";

    const auto within = testing_support::Scaled(5s);
    const bool refusedWoke = refused.wait_for(within) == std::future_status::ready;
    const bool freshWoke = fresh.wait_for(within - (std::chrono::steady_clock::now() - restarted)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - restarted;
    // whatever came, nothing is left waiting for the test to end
    cancel = true;
    EXPECT_TRUE(refusedWoke) << "a refused request slept its whole wait after the host had answered";
    EXPECT_TRUE(freshWoke) << "a new request slept through another's turn after the host had answered";
    EXPECT_LT(took, within);
    EXPECT_EQ(prober.get(), QStringLiteral("whole"));
    EXPECT_EQ(refused.get(), QStringLiteral("whole"));
    EXPECT_EQ(fresh.get(), QStringLiteral("whole"));
    // one answer each: the first the prober's, the two others after it
    EXPECT_EQ(server.Connections(), 3);
    EXPECT_EQ(pauses->Wait(origin), 0ms);
}
