#include "net/ConnectionPool.h"
#include "net/HttpClient.h"
#include "net/Retries.h"
#include "net/TransferLoop.h"
#include "platform/os/System.h"
#include "tests/support/KeptServer.h"
#include "tests/support/Sockets.h"
#include "tests/support/RawServer.h"
#include "tests/support/TimeScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <dlfcn.h>
#include <netdb.h>
#endif

using testing_support::KeptServer;
using testing_support::RawServer;
using namespace std::chrono_literals;

namespace {

std::string Answer(const std::string& aStatus, const std::string& aHeaders, const std::string& aBody)
{
    return "HTTP/1.1 " + aStatus + "\r\n" + aHeaders + "Content-Length: " + std::to_string(aBody.size()) + "\r\n\r\n" + aBody;
}

std::string ExpectedRequest(const std::string& aPath, int aPort)
{
    return "GET " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(aPort)
           + "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
}

// A connection's failures as the system numbers them and as the users read them.
#ifdef _WIN32
// Winsock's numbers, in the words of the system's message table, which Wine words unlike Windows
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kReset = WSAECONNRESET;
constexpr int kTimedOut = WSAETIMEDOUT;
std::string SocketMessage(int aError)
{
    return "Socket Error # " + std::to_string(aError) + "\n" + os::ErrorText(aError) + ".";
}
#else
constexpr int kRefused = ECONNREFUSED;
constexpr int kReset = ECONNRESET;
constexpr int kTimedOut = ETIMEDOUT;
std::string SocketMessage(int aError)
{
    switch (aError) {
    case ECONNREFUSED:
        return "Socket Error # 111\nConnection refused.";
    case ECONNRESET:
        return "Socket Error # 104\nConnection reset by peer.";
    case ETIMEDOUT:
        return "Socket Error # 110\nConnection timed out.";
    default:
        return "no message known for " + std::to_string(aError);
    }
}
#endif

struct Case {
    const char* question;
    std::vector<RawServer::Step> script;
    QString text;          // expected text on success
    const char* failure;   // expected message on failure, or nullptr
};

// Seconds apart from every pause of the scripts, both ways: a slow body's pauses stay far below
// the idle limit and a stall far above it, so a loaded machine changes no verdict.
const net::HttpLimits kQuickLimits{5000ms, 3000ms};

std::vector<Case> Cases()
{
    using S = RawServer::Send;
    using P = RawServer::Pause;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                                "5\r\nпр\x01\r\n0\r\n\r\n";
    return {
        {"200 without a charset: is each byte its own character?", {S{Answer("200 OK", "", "caf\xe9 \x80")}}, QString::fromUtf8("café \xc2\x80"), nullptr},
        {"200 with an unknown charset: is it read as ISO-8859-1?", {S{Answer("200 OK", "Content-Type: text/xml; charset=x-nonsense\r\n", "\xe9")}}, QStringLiteral("é"), nullptr},
        {"UTF-8?", {S{Answer("200 OK", "Content-Type: application/atom+xml; charset=utf-8; type=feed\r\n", "привет")}}, QStringLiteral("привет"), nullptr},
        {"UTF-8, quoted and in capitals?", {S{Answer("200 OK", "Content-Type: text/xml; Charset=\"UTF-8\"\r\n", "ёж")}}, QStringLiteral("ёж"), nullptr},
        {"invalid UTF-8 declared as UTF-8: empty text, no failure?", {S{Answer("200 OK", "Content-Type: text/xml; charset=utf-8\r\n", "ab\xff\xfe")}}, QString(), nullptr},
        {"windows-1251?", {S{Answer("200 OK", "Content-Type: text/xml; charset=windows-1251\r\n", "\xcf\xf0\xe8\xe2\xe5\xf2")}}, QStringLiteral("Привет"), nullptr},
        {"KOI8-R?", {S{Answer("200 OK", "Content-Type: text/xml; charset=KOI8-R\r\n", "\xf0\xd2\xc9\xd7\xc5\xd4")}}, QStringLiteral("Привет"), nullptr},
        {"UTF-16 with a little-endian mark?", {S{Answer("200 OK", "Content-Type: text/xml; charset=utf-16\r\n", std::string("\xff\xfe\x1f\x04\x40\x04", 6))}}, QStringLiteral("Пр"), nullptr},
        {"UTF-16 with a big-endian mark?", {S{Answer("200 OK", "Content-Type: text/xml; charset=UTF-16\r\n", std::string("\xfe\xff\x04\x1f\x04\x40", 6))}}, QStringLiteral("Пр"), nullptr},
        {"UTF-16 without a mark, little-endian?", {S{Answer("200 OK", "Content-Type: text/xml; charset=UTF-16\r\n", std::string("\x1f\x04\x40\x04", 4))}}, QStringLiteral("Пр"), nullptr},
        {"UTF-16BE?", {S{Answer("200 OK", "Content-Type: text/xml; charset=utf-16be\r\n", std::string("\x04\x1f\x04\x40", 4))}}, QStringLiteral("Пр"), nullptr},
        {"UTF-16LE?", {S{Answer("200 OK", "Content-Type: text/xml; charset=utf-16le\r\n", std::string("\x1f\x04\x40\x04", 4))}}, QStringLiteral("Пр"), nullptr},
        {"chunked: is the framing removed?", {S{chunked}}, QString::fromUtf8("пр\x01"), nullptr},
        {"201 with a Location: a success?", {S{Answer("201 Created", "Location: /new\r\n", "made")}}, QStringLiteral("made"), nullptr},
        {"200 with a Location: a failure?", {S{Answer("200 OK", "Location: /elsewhere\r\n", "secret")}}, {}, "HTTP/1.1 200 OK"},
        {"301: not followed, the status line as received?", {S{Answer("301 Moved Permanently", "Location: /other\r\n", "secret")}}, {}, "HTTP/1.1 301 Moved Permanently"},
        {"404 with an empty body?", {S{Answer("404 Not Found", "", "")}}, {}, "HTTP/1.1 404 Not Found"},
        {"500 with an odd reason phrase kept as sent?", {S{Answer("500 Ошибка", "", "oops")}}, {}, "HTTP/1.1 500 Ошибка"},
#ifndef _WIN32  // Wine (8.0) reads a connection its peer reset as one that ended in order: recv answers 0, not WSAECONNRESET.
        {"a reset before the answer: the system's error?", {RawServer::Reset{}}, {}, "Socket Error # 104\nConnection reset by peer."},
#endif
        {"a body cut off midway: how much is missing?", {S{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"}}, {}, "Соединение закрыто сервером до конца ответа: не получено 91 Б"},
        {"a stall before the headers: timed out, and after how long?", {P{30000ms}}, {}, "Сервер молчит дольше 3 с"},
        {"a stall in the middle of the body: timed out?", {S{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"}, P{30000ms}}, {}, "Сервер молчит дольше 3 с"},
        {"304 without a Location or a body: a failure, never an empty image?", {S{"HTTP/1.1 304 Not Modified\r\n\r\n"}}, {}, "HTTP/1.1 304 Not Modified"},
        {"a 3xx without a Location, with a body: a failure?", {S{Answer("300 Multiple Choices", "", "pick one")}}, {}, "HTTP/1.1 300 Multiple Choices"},
        {"the headers cut off before their end: a failure, never an empty success?", {S{"HTTP/1.1 200 OK\r\nContent-Le"}}, {}, "Соединение закрыто сервером посреди заголовков ответа"},
        {"a slow body that keeps coming: no time-out?", {S{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na"}, P{200ms}, S{"b"}, P{200ms}, S{"c"}, P{200ms}, S{"d"}}, QStringLiteral("abcd"), nullptr},
    };
}

} // namespace

TEST(HttpClient, AnswersAsTheRulesSay)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.question);
        RawServer server(c.script);
        std::string delivered;
        QString text;
        std::string failure;
        try {
            text = net::HttpClient(kQuickLimits).GetText(QString::fromStdString(server.Url("/feed")));
        } catch (const net::HttpError& error) {
            failure = error.what();
        }
        if (c.failure) {
            EXPECT_EQ(failure, c.failure);
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(text, c.text);
        }
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0], ExpectedRequest("/feed", server.Port()));
    }
}

TEST(TransferLoop, RunsEveryRequestAtOnceOnItsThreadAndAnswersAsTheClientDoes)
{
    // every case of the rules at once, each over a server of its own, on one loop: what each
    // comes to is what the client alone makes of it, stalls included, none holding up another
    net::TransferLoop loop(11);
    net::ConnectionPool pool;
    pool.TravelOn(&loop);
    const std::vector<Case> cases = Cases();
    std::vector<std::unique_ptr<RawServer>> servers;
    for (const Case& c : cases)
        servers.push_back(std::make_unique<RawServer>(c.script));
    std::vector<std::future<std::string>> ends;
    for (const auto& server : servers)
        ends.push_back(std::async(std::launch::async, [&pool, url = server->Url("/feed")] {
            try {
                return "text: " + net::HttpClient(kQuickLimits, &pool).GetText(QString::fromStdString(url)).toStdString();
            } catch (const net::HttpError& error) {
                return std::string("failure: ") + error.what();
            }
        }));
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].question);
        const std::string got = ends[n].get();
        EXPECT_EQ(got, cases[n].failure ? std::string("failure: ") + cases[n].failure : "text: " + cases[n].text.toStdString());
        ASSERT_EQ(servers[n]->Requests().size(), 1u);
        EXPECT_EQ(servers[n]->Requests()[0], ExpectedRequest("/feed", servers[n]->Port()));
    }
    // and one after another, so that each request's handle has served the one before it: a
    // failure's words are its own, never the last failure's (the stalls, seen above, left out)
    for (const Case& c : cases) {
        if (std::any_of(c.script.begin(), c.script.end(), [](const RawServer::Step& aStep) {
                const auto* pause = std::get_if<RawServer::Pause>(&aStep);
                return pause && pause->time >= kQuickLimits.idle;
            }))
            continue;
        SCOPED_TRACE(std::string("one after another: ") + c.question);
        RawServer server(c.script);
        std::string got;
        try {
            got = "text: " + net::HttpClient(kQuickLimits, &pool).GetText(QString::fromStdString(server.Url("/feed"))).toStdString();
        } catch (const net::HttpError& error) {
            got = std::string("failure: ") + error.what();
        }
        EXPECT_EQ(got, c.failure ? std::string("failure: ") + c.failure : "text: " + c.text.toStdString());
    }
    EXPECT_EQ(loop.Running(), 0u);
}

TEST(TransferLoop, TellsEachEndOnceWhereTheCallerCanWaitAndStopEndsWhatRuns)
{
    net::TransferLoop loop(11);
    KeptServer kept;
    RawServer silent({RawServer::Pause{60000ms}});
    const net::HttpLimits patient{60000ms, 60000ms};
    struct End {
        std::mutex lock;
        std::condition_variable told;
        int times = 0;
        bool onLoop = false;
        std::string error;
        std::string body;
        bool sinkOnLoop = true;
    };
    const auto start = [&](const std::string& aUrl, End& aEnd, const net::HttpLimits& aLimits = kQuickLimits) {
        loop.Start(
            QString::fromStdString(aUrl), aLimits,
            [&](const char* aData, size_t aSize) {
                aEnd.sinkOnLoop = aEnd.sinkOnLoop && loop.OnLoopThread();
                aEnd.body.append(aData, aSize);
            },
            [&](std::exception_ptr aError, const std::string&) {
                const std::lock_guard guard(aEnd.lock);
                ++aEnd.times;
                aEnd.onLoop = loop.OnLoopThread();
                try {
                    if (aError)
                        std::rethrow_exception(aError);
                } catch (const std::exception& error) {
                    aEnd.error = error.what();
                }
                aEnd.told.notify_all();
            });
    };
    const auto wait = [](End& aEnd) {
        std::unique_lock guard(aEnd.lock);
        return aEnd.told.wait_for(guard, testing_support::Scaled(20s), [&] { return aEnd.times > 0; });
    };
    const struct {
        const char* question;
        std::string url;
        std::string error;  // empty: the body arrives
        bool onLoop;
    } cases[] = {
        {"a body: on the loop's thread, sink and end alike?", kept.Url("/x"), "", true},
        {"an address that is not http: told before Start returns, on the caller's thread?", "ftp://127.0.0.1/",
         "Адрес 'ftp://127.0.0.1/' не начинается с http://", false},
        {"a host not found: told away from the loop, which the resolver asked again may hold?", "http://no-such-host.invalid/", "?",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        End end;
        start(c.url, end);
        ASSERT_TRUE(wait(end));
        if (c.error.empty()) {
            EXPECT_EQ(end.error, "");
            EXPECT_EQ(end.body, KeptServer::BodyOf("/x"));
            EXPECT_TRUE(end.sinkOnLoop);
        } else if (c.error != "?") {
            EXPECT_EQ(end.error, c.error);
        } else {
            EXPECT_NE(end.error, "");
        }
        EXPECT_EQ(end.onLoop, c.onLoop);
        EXPECT_EQ(loop.Running(), 0u);
        EXPECT_EQ(end.times, 1);
    }
    // a request that waits for a silent server ends, called off, with the loop; so does one after
    End waiting;
    start(silent.Url("/"), waiting, patient);
    const auto asked = std::chrono::steady_clock::now() + testing_support::Scaled(20s);
    while (silent.Requests().empty() && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(silent.Requests().size(), 1u);
    // a step posted while the loop waits for that server runs on the loop's thread, at once
    std::promise<bool> posted;
    loop.Post([&] { posted.set_value(loop.OnLoopThread()); });
    auto ran = posted.get_future();
    ASSERT_EQ(ran.wait_for(testing_support::Scaled(20s)), std::future_status::ready);
    EXPECT_TRUE(ran.get());
    loop.Stop();
    EXPECT_EQ(waiting.times, 1);
    EXPECT_EQ(waiting.error, "Загрузка прервана");
    // once the loop has stopped, a step runs where it is posted, before Post returns
    std::optional<std::thread::id> ranOn;
    loop.Post([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    End late;
    start(kept.Url("/y"), late);
    EXPECT_EQ(late.times, 1);
    EXPECT_EQ(late.error, "Загрузка прервана");
    EXPECT_EQ(loop.Running(), 0u);
}

TEST(HttpClient, FailedAnswerNeverReachesTheSink)
{
    for (const char* status : {"404 Not Found", "302 Found", "200 OK"}) {
        SCOPED_TRACE(status);
        RawServer server({RawServer::Send{Answer(status, std::string(status) == "404 Not Found" ? "" : "Location: /x\r\n", "body bytes")}});
        std::string delivered;
        EXPECT_THROW(net::HttpClient(kQuickLimits).Get(QString::fromStdString(server.Url("/img.jpg")),
                                                            [&](const char* d, size_t n) { delivered.append(d, n); }),
                     net::HttpStatusError);
        EXPECT_EQ(delivered, "");
    }
}

TEST(HttpClient, SinkFailureEndsTheTransferWithItsOwnError)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", std::string(100000, 'x'))}});
    EXPECT_THROW(net::HttpClient(kQuickLimits).Get(QString::fromStdString(server.Url("/")),
                                                        [](const char*, size_t) { throw std::logic_error("disk full"); }),
                 std::logic_error);
}

TEST(HttpClient, AddressIsSentAsItStandsButForBlanksControlsAndNonAscii)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", "ok")}});
    const QString url = QString::fromStdString(server.Url("")) + QStringLiteral("/a/./b/../%41 z/\u0444\t?q=1&r=../x");
    EXPECT_EQ(net::HttpClient(kQuickLimits).GetText(url), QStringLiteral("ok"));
    EXPECT_EQ(server.Requests().at(0), ExpectedRequest("/a/./b/../%41%20z/%D1%84%09?q=1&r=../x", server.Port()));
}

TEST(HttpClient, NoProxyEvenWhenTheEnvironmentNamesOne)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", "direct")}});
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"})
        qputenv(name, "http://127.0.0.1:9");
    const QString text = net::HttpClient(kQuickLimits).GetText(QString::fromStdString(server.Url("/p")));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"})
        qunsetenv(name);
    EXPECT_EQ(text, QStringLiteral("direct"));
    EXPECT_EQ(server.Requests().at(0), ExpectedRequest("/p", server.Port()));
}

TEST(HttpClient, OnlyHttpAddressesAreFetched)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", "ok")}});
    const std::string hostAndPath = "127.0.0.1:" + std::to_string(server.Port()) + "/x";
    for (const std::string& address : {"https://" + hostAndPath, std::string("file:///etc/passwd"), hostAndPath, std::string(), "ftp://" + hostAndPath}) {
        SCOPED_TRACE(address);
        EXPECT_THROW(net::HttpClient(kQuickLimits).GetText(QString::fromStdString(address)), net::HttpError);
    }
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(net::HttpClient(kQuickLimits).GetText(QString::fromStdString("HTTP://" + hostAndPath)), QStringLiteral("ok"));
}

TEST(HttpClient, RefusedConnectionCarriesTheSystemError)
{
    int port = 0;
    {
        RawServer closed({});
        port = closed.Port();
    }
    try {
        net::HttpClient(kQuickLimits).GetText(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        FAIL() << "a closed port answered";
    } catch (const net::NetworkError& error) {
        EXPECT_EQ(error.systemError, kRefused);
        EXPECT_EQ(error.what(), SocketMessage(kRefused));
    }
}

TEST(HttpClient, HostHeaderWritesThePortAsANumberAndLeavesOut80)
{
    const std::pair<const char*, const char*> cases[] = {
        {"h", "h"},           {"h:80", "h"},           {"h:080", "h"},          {"h:0080", "h"},
        {"h:", "h"},          {"h:8080", "h:8080"},    {"h:08080", "h:8080"},   {"h:800", "h:800"},
        {"[::1]", "[::1]"},   {"[::1]:80", "[::1]"},   {"[::1]:081", "[::1]:81"},
    };
    for (const auto& [authority, header] : cases)
        EXPECT_EQ(net::HostHeaderOf(authority), header) << authority;

    // and on the wire, for a port written with a leading zero
    RawServer server({RawServer::Send{Answer("200 OK", "", "ok")}});
    EXPECT_EQ(net::HttpClient(kQuickLimits).GetText(QStringLiteral("http://127.0.0.1:0%1/z").arg(server.Port())), QStringLiteral("ok"));
    EXPECT_EQ(server.Requests().at(0), ExpectedRequest("/z", server.Port()));
}

TEST(HttpClient, HostNotFoundCarriesTheResolversNumberAndText)
{
    // the reserved top-level name is never found, with or without a name server
    const char* host = "no-such-host.invalid";
    const testing_support::LookupAnswer expected = testing_support::LookUpName(host);
    ASSERT_NE(expected.number, 0);
    try {
        net::HttpClient(kQuickLimits).GetText(QStringLiteral("http://%1/").arg(QString::fromUtf8(host)));
        FAIL() << "an unknown host answered";
    } catch (const net::NetworkError& error) {
        EXPECT_EQ(error.systemError, expected.number);
        EXPECT_EQ(std::string(error.what()), "Socket Error # " + std::to_string(expected.number) + "\n" + expected.text + ".");
    }
}

namespace {

std::string Fetch(const std::string& aUrl, net::HttpLimits aLimits = kQuickLimits, net::ConnectionPool* aPool = nullptr)
{
    std::string body;
    net::HttpClient(aLimits, aPool).Get(QString::fromStdString(aUrl), [&](const char* aData, size_t aSize) { body.append(aData, aSize); });
    return body;
}

// An album's images fetched as the download slots fetch them: ten threads, each taking the next
// image as soon as its last one is in. A thread that reaches aPauseAt images waits aPause first.
// Returns what went wrong, one line per image.
std::vector<std::string> FetchAlbum(net::ConnectionPool& aPool, const KeptServer& aServer, int aImages, int aPauseAt = -1,
                                    std::chrono::milliseconds aPause = {})
{
    std::atomic<int> next = 0;
    std::mutex lock;
    std::vector<std::string> problems;
    std::vector<std::thread> workers;
    for (int slot = 0; slot < 10; ++slot)
        workers.emplace_back([&] {
            for (int image = next++; image < aImages; image = next++) {
                if (image == aPauseAt)
                    std::this_thread::sleep_for(aPause);
                const std::string path = "/img/" + std::to_string(image) + ".jpg";
                std::string problem;
                try {
                    if (Fetch(aServer.Url(path), kQuickLimits, &aPool) != KeptServer::BodyOf(path))
                        problem = path + ": other bytes";
                } catch (const std::exception& error) {
                    problem = path + ": " + error.what();
                }
                if (!problem.empty()) {
                    std::lock_guard<std::mutex> guard(lock);
                    problems.push_back(problem);
                }
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    return problems;
}

} // namespace

TEST(HttpClient, AnAlbumTravelsOverKeptConnectionsWhateverTheServerDoesWithThem)
{
    struct {
        const char* question;
        KeptServer::Manners manners;
        int pauseAt;  // one slot waits before this image long enough for idle connections to be closed
        int fewest, most;  // connections the server may see
    } cases[] = {
        {"a server that keeps connections: ten at most?", {}, -1, 1, 10},
        {"a server that closes each connection after three answers, unannounced?", {3}, -1, 17, 50},
        {"a server that closes connections idle for a second?", {0, 1000ms}, 20, 2, 50},
        {"\"Connection: close\" on every answer: one connection per image?", {0, {}, true}, -1, 50, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        KeptServer server(c.manners);
        net::ConnectionPool pool;
        // the pause comes after the first images, and every slot pauses with it
        const std::vector<std::string> problems =
            c.pauseAt < 0 ? FetchAlbum(pool, server, 50) : FetchAlbum(pool, server, 50, c.pauseAt, 3000ms);
        EXPECT_EQ(problems, std::vector<std::string>());
        EXPECT_GE(server.Connections(), c.fewest);
        EXPECT_LE(server.Connections(), c.most);
        // the same bytes as ever: no Connection header, nothing added
        std::vector<std::string> requests = server.Requests();
        if (c.manners.requestsPerConnection == 0 && c.manners.idleClose.count() == 0) {
            EXPECT_EQ(requests.size(), 50u);
        }
        for (const std::string& request : requests) {
            const size_t pathEnd = request.find(' ', 4);
            EXPECT_EQ(request, ExpectedRequest(request.substr(4, pathEnd - 4), server.Port()));
        }
    }
}

TEST(HttpClient, AnAlbumOverTenKeptConnectionsSendsEveryRequestOnce)
{
    KeptServer server;
    net::ConnectionPool pool;
    EXPECT_EQ(FetchAlbum(pool, server, 50), std::vector<std::string>());
    std::vector<std::string> requests = server.Requests();
    std::sort(requests.begin(), requests.end());
    std::vector<std::string> expected;
    for (int image = 0; image < 50; ++image)
        expected.push_back(ExpectedRequest("/img/" + std::to_string(image) + ".jpg", server.Port()));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requests, expected);
    EXPECT_LE(server.Connections(), 10);
}

TEST(HttpClient, OnlyAnAnswerReadToItsEndThatAllowsItKeepsItsConnection)
{
    const struct {
        const char* path;
        bool succeeds;
        bool kept;
    } cases[] = {
        {"/plain", true, true},
        {"/http10-keep-alive", true, true},
        {"/http10", true, false},
        {"/says-close", true, false},
        {"/unframed", true, false},
        // a failed status whose short body was read to its end leaves the connection as a success does
        {"/status-404", false, true},
        {"/status-503", false, true},
        // one whose body is far longer than an error page is cut off, and its connection with it
        {"/status-500-large", false, false},
        {"/cut", false, false},
        {"/stall", false, false},
        {"/reset-mid-body", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        KeptServer server;
        net::ConnectionPool pool;
        std::string problem;
        try {
            EXPECT_EQ(Fetch(server.Url(c.path), kQuickLimits, &pool), KeptServer::BodyOf(c.path));
        } catch (const net::HttpError& error) {
            problem = error.what();
        }
        EXPECT_EQ(problem.empty(), c.succeeds) << problem;
        EXPECT_EQ(Fetch(server.Url("/next"), kQuickLimits, &pool), KeptServer::BodyOf("/next"));
        EXPECT_EQ(server.Connections(), c.kept ? 1 : 2);
        // a failure is never sent again
        EXPECT_EQ(server.Requests().size(), 2u);
    }
}

TEST(HttpClient, ABusyServersRefusalsWithBodiesCostNoConnection)
{
    // a server that answers 503 to the first tries of its images, then the image, as a busy one does
    KeptServer server;
    net::ConnectionPool pool;
    for (int refusal = 0; refusal < 5; ++refusal) {
        SCOPED_TRACE(refusal);
        try {
            Fetch(server.Url("/status-503/img/" + std::to_string(refusal) + ".jpg"), kQuickLimits, &pool);
            ADD_FAILURE() << "a 503 succeeded";
        } catch (const net::HttpStatusError& error) {
            EXPECT_EQ(error.code, 503);
            EXPECT_EQ(std::string(error.what()), "HTTP/1.1 503 Service Unavailable");
            EXPECT_TRUE(error.Transient());
        }
    }
    EXPECT_EQ(Fetch(server.Url("/img/5.jpg"), kQuickLimits, &pool), KeptServer::BodyOf("/img/5.jpg"));
    EXPECT_EQ(server.Requests().size(), 6u);
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.RequestsOnFailedConnections(), 5);
}

TEST(HttpClient, AFailedAnswerWhoseBodyStallsFailsLongBeforeTheIdleTime)
{
    // Its verdict is known from its headers: reading its body for the connection's sake must not
    // hold the request for the minute a silent server is given. (Generous: the client waits a
    // second for such a body.)
    RawServer server({RawServer::Send{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy"}, RawServer::Pause{120000ms}});
    net::ConnectionPool pool;
    const auto started = std::chrono::steady_clock::now();
    try {
        Fetch(server.Url("/img.jpg"), net::HttpLimits{5000ms, 60000ms}, &pool);
        ADD_FAILURE() << "a 503 succeeded";
    } catch (const net::HttpStatusError& error) {
        EXPECT_EQ(std::string(error.what()), "HTTP/1.1 503 Service Unavailable");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(pool.Kept(), 0u);
}

// A kept connection serves its host however the address writes it; the Host header is each
// request's own, never the one the connection's last request sent.
TEST(HttpClient, EachRequestOverAKeptConnectionNamesItsHostAsItsAddressWritesIt)
{
    KeptServer server;
    net::ConnectionPool pool;
    const std::string port = std::to_string(server.Port());
    const std::pair<const char*, const char*> requests[] = {
        {"localhost", "/first"}, {"LocalHost", "/second"}, {"LocalHost", "/third"}, {"localhost", "/fourth"}};
    for (const auto& [host, path] : requests)
        EXPECT_EQ(Fetch("http://" + std::string(host) + ":" + port + path, kQuickLimits, &pool), KeptServer::BodyOf(path));
    const std::vector<std::string> received = server.Requests();
    ASSERT_EQ(received.size(), std::size(requests));
    for (size_t i = 0; i < received.size(); ++i) {
        std::string expected = ExpectedRequest(requests[i].second, server.Port());
        expected.replace(expected.find("127.0.0.1"), std::strlen("127.0.0.1"), requests[i].first);
        EXPECT_EQ(received[i], expected);
    }
    EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClient, ARequestMetByAResetOnAKeptConnectionIsSentOnceMoreOnANewOne)
{
    KeptServer server({0, {}, false, 1});
    net::ConnectionPool pool;
    EXPECT_EQ(Fetch(server.Url("/first"), kQuickLimits, &pool), KeptServer::BodyOf("/first"));
    EXPECT_EQ(Fetch(server.Url("/second"), kQuickLimits, &pool), KeptServer::BodyOf("/second"));
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], ExpectedRequest("/second", server.Port()));
    EXPECT_EQ(requests[2], requests[1]);
    EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpClient, AResetMidBodyOnAKeptConnectionFailsAsOnANewOneAndIsNotSentAgain)
{
    std::vector<std::string> messages;
    for (bool onAKeptConnection : {false, true}) {
        SCOPED_TRACE(onAKeptConnection ? "on a kept connection" : "on a new connection");
        KeptServer server;
        net::ConnectionPool pool;
        if (onAKeptConnection) {
            EXPECT_EQ(Fetch(server.Url("/first"), kQuickLimits, &pool), KeptServer::BodyOf("/first"));
        }
        try {
            Fetch(server.Url("/reset-mid-body.jpg"), kQuickLimits, &pool);
            ADD_FAILURE() << "a reset body arrived";
        } catch (const net::NetworkError& error) {
            messages.push_back(error.what());
#ifndef _WIN32  // Wine (8.0) reads a connection its peer reset as one that ended in order: recv answers 0, not WSAECONNRESET.
            EXPECT_EQ(error.systemError, kReset);
            EXPECT_EQ(error.what(), SocketMessage(kReset));
#endif
        }
        EXPECT_EQ(server.Requests().size(), onAKeptConnection ? 2u : 1u);
        EXPECT_EQ(server.Connections(), 1);
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], messages[1]);
}

namespace {

// Fetches aPath on a thread of its own; aProblem receives what went wrong, or stays empty.
std::thread StartFetch(net::ConnectionPool& aPool, const KeptServer& aServer, const std::string& aPath, const net::HttpLimits& aLimits,
                       std::string& aProblem)
{
    return std::thread([&aPool, &aServer, aPath, aLimits, &aProblem] {
        try {
            if (Fetch(aServer.Url(aPath), aLimits, &aPool) != KeptServer::BodyOf(aPath))
                aProblem = "other bytes";
        } catch (const std::exception& error) {
            aProblem = error.what();
        }
    });
}

// Whether aDone has come true, looked at until it does or aLimit is up.
bool Eventually(const std::function<bool()>& aDone, std::chrono::seconds aLimit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + testing_support::Scaled(aLimit);
    while (!aDone()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace

TEST(HttpClient, ElevenConnectionsAreKeptAtMostAndNeverOneThatFailedMidAnswer)
{
    // patient: the failing request waits for the test before it is answered
    const net::HttpLimits limits{5000ms, 60000ms};
    const struct {
        const char* failing;
        int onFailed;  // requests of the next ten sent on the connection the failing one used
    } cases[] = {
        // a failed status read to its end: its connection is as good as any, and was given back last
        {"/held/status-500", 1},
        {"/held/reset-mid-body.jpg", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        KeptServer server;
        net::ConnectionPool pool;
        // Twelve requests at once, as when two photo lists are read beside ten image transfers.
        // The failing one is answered last, once the others have given their connections back.
        server.AnswerTogether(12);
        std::vector<std::string> problems(12);
        std::vector<std::thread> fetches;
        for (int image = 0; image < 11; ++image)
            fetches.push_back(StartFetch(pool, server, "/img/" + std::to_string(image) + ".jpg", limits, problems[size_t(image)]));
        std::thread failure = StartFetch(pool, server, c.failing, limits, problems[11]);
        for (std::thread& fetch : fetches)
            fetch.join();
        EXPECT_EQ(server.Connections(), 12);
        server.ReleaseHeld();
        failure.join();
        EXPECT_EQ(std::vector<std::string>(problems.begin(), problems.begin() + 11), std::vector<std::string>(11));
        EXPECT_NE(problems[11], "");

        // the client closes what it does not keep before its requests return; the server notices soon after
        EXPECT_TRUE(Eventually([&] { return server.OpenConnections() <= 11; })) << server.OpenConnections() << " open";
        EXPECT_EQ(server.OpenConnections(), 11);
        EXPECT_EQ(pool.Kept(), 11u);

        // ten at once again: each over one of the kept connections
        server.AnswerTogether(10);
        std::vector<std::string> again(10);
        fetches.clear();
        for (int image = 0; image < 10; ++image)
            fetches.push_back(StartFetch(pool, server, "/again/" + std::to_string(image) + ".jpg", limits, again[size_t(image)]));
        for (std::thread& fetch : fetches)
            fetch.join();
        EXPECT_EQ(again, std::vector<std::string>(10));
        EXPECT_EQ(server.Connections(), 12);
        EXPECT_EQ(server.RequestsOnFailedConnections(), c.onFailed);
        EXPECT_EQ(server.Requests().size(), 22u);
        EXPECT_EQ(server.OpenConnections(), 11);
    }
}

TEST(HttpClient, AnAlbumLargerThanThePoolCostsTenConnectionsAndOneForItsPhotoList)
{
    // Page after page of a large album: a page of its photo list is read while its ten images
    // are on their way, and all eleven come back before the next page's images go out.
    const net::HttpLimits limits{5000ms, 60000ms};
    KeptServer server;
    net::ConnectionPool pool;
    for (int page = 0; page < 6; ++page) {
        SCOPED_TRACE(page);
        server.AnswerTogether(11);
        std::vector<std::string> problems(11);
        std::vector<std::thread> fetches;
        fetches.push_back(StartFetch(pool, server, "/photos/?page=" + std::to_string(page), limits, problems[0]));
        for (int image = 1; image <= 10; ++image)
            fetches.push_back(StartFetch(pool, server, "/img/" + std::to_string(page) + "_" + std::to_string(image) + ".jpg", limits,
                                         problems[size_t(image)]));
        for (std::thread& fetch : fetches)
            fetch.join();
        EXPECT_EQ(problems, std::vector<std::string>(11));
        EXPECT_EQ(pool.Kept(), 11u);
    }
    EXPECT_EQ(server.Requests().size(), 66u);
    EXPECT_EQ(server.Connections(), 11);
}

TEST(HttpClient, AKeptConnectionIsClosedAfterItsIdleTime)
{
    // the pool's clock, moved by the test; its own closer would read the same clock
    std::atomic<std::int64_t> movedMs = 0;
    net::ConnectionPool pool([&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(movedMs.load()); }, false);
    KeptServer server;
    EXPECT_EQ(Fetch(server.Url("/one"), kQuickLimits, &pool), KeptServer::BodyOf("/one"));
    EXPECT_EQ(pool.Kept(), 1u);
    movedMs = (net::kKeptIdle - 1s).count();
    pool.CloseIdle();
    EXPECT_EQ(pool.Kept(), 1u);
    EXPECT_EQ(server.OpenConnections(), 1);
    // a request over it in time starts its idle time anew
    EXPECT_EQ(Fetch(server.Url("/two"), kQuickLimits, &pool), KeptServer::BodyOf("/two"));
    EXPECT_EQ(server.Connections(), 1);
    movedMs = (net::kKeptIdle - 1s + net::kKeptIdle - 1s).count();
    pool.CloseIdle();
    EXPECT_EQ(pool.Kept(), 1u);
    movedMs = (net::kKeptIdle - 1s + net::kKeptIdle).count();
    pool.CloseIdle();
    EXPECT_EQ(pool.Kept(), 0u);
    EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; })) << server.OpenConnections() << " open";
}

TEST(HttpClient, ThePoolsCloserClosesAKeptConnectionOnceItsIdleTimeIsUp)
{
    // the pool's own thread on the real clock, with an idle time short enough to wait out
    constexpr auto idle = 300ms;
    net::ConnectionPool pool(&std::chrono::steady_clock::now, true, idle);
    KeptServer server;
    // twice: the closer waits for a first line to keep, then for its time to be up, and again
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(Fetch(server.Url("/one"), kQuickLimits, &pool), KeptServer::BodyOf("/one"));
        EXPECT_EQ(server.Connections(), round);
        ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 0; })) << server.OpenConnections() << " open";
        EXPECT_GE(std::chrono::steady_clock::now() - asked, idle);
        EXPECT_EQ(pool.Kept(), 0u);
    }
}

TEST(HttpClient, TimeSpentInTheSinkIsNotTheServersSilence)
{
    // the sink holds the first piece longer than the idle limit; the server sends the rest soon
    // after it is done, well within the limit
    const net::HttpLimits limits{2000ms, 4000ms};
    RawServer server({RawServer::Send{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nslow"}, RawServer::Pause{7000ms},
                      RawServer::Send{"disk"}});
    std::string body;
    bool first = true;
    net::HttpClient(limits).Get(QString::fromStdString(server.Url("/")), [&](const char* aData, size_t aSize) {
        if (first)
            std::this_thread::sleep_for(6000ms);
        first = false;
        body.append(aData, aSize);
    });
    EXPECT_EQ(body, "slowdisk");
}

namespace {

// A listener whose queue is full: the next connection waits in the handshake until its time is up.
class FullListener {
public:
    FullListener() : listener(testing_support::ListenOnLoopback(port, 0))
    {
        for (int n = 0; n < 4; ++n)
            queued.push_back(testing_support::BeginConnect(port));
    }
    ~FullListener()
    {
        for (testing_support::Socket socket : queued)
            if (socket != testing_support::kNoSocket)
                testing_support::Close(socket);
        testing_support::Close(listener);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

private:
    int port = 0;
    testing_support::Socket listener = testing_support::kNoSocket;
    std::vector<testing_support::Socket> queued;
};

// Sets the flag after aAfter, from another thread, as a signal handler would.
class LateCancel {
public:
    explicit LateCancel(std::chrono::milliseconds aAfter) : setter([this, aAfter] {
        std::this_thread::sleep_for(aAfter);
        flag = true;
    }) {}
    ~LateCancel() { setter.join(); }
    std::atomic<bool> flag = false;

private:
    std::thread setter;
};

} // namespace

TEST(HttpClient, ACancelledRequestEndsAtOnceWhateverItWaitsFor)
{
    const net::HttpLimits patient{60000ms, 60000ms};
    const FullListener full;
    RawServer silent({RawServer::Pause{60000ms}});
    RawServer slowBody({RawServer::Send{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhalf"}, RawServer::Pause{60000ms},
                        RawServer::Send{"more"}});
    const struct {
        const char* question;
        std::string url;
    } cases[] = {
        {"while connecting?", full.Url()},
        {"while waiting for the headers?", silent.Url("/")},
        {"while waiting for the rest of the body?", slowBody.Url("/")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        LateCancel cancel(300ms);
        net::HttpLimits limits = patient;
        limits.cancel = &cancel.flag;
        const auto started = std::chrono::steady_clock::now();
        std::string body;
        try {
            net::HttpClient(limits).Get(QString::fromStdString(c.url), [&](const char* aData, size_t aSize) {
                EXPECT_FALSE(cancel.flag) << "bytes after the cancel";
                body.append(aData, aSize);
            });
            ADD_FAILURE() << "the request was not cancelled";
        } catch (const net::HttpCancelled& error) {
            EXPECT_STREQ(error.what(), "Загрузка прервана");
        }
        // far from the minute any time limit would take
        EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::Scaled(10s));
        EXPECT_TRUE(body.empty() || body == "half") << body;
    }
}

TEST(HttpClient, ARequestCancelledBeforeItStartsSendsNothing)
{
    KeptServer server;
    std::atomic<bool> cancel = true;
    net::HttpLimits limits = kQuickLimits;
    limits.cancel = &cancel;
    try {
        Fetch(server.Url("/x"), limits);
        ADD_FAILURE() << "a cancelled request answered";
    } catch (const net::HttpCancelled& error) {
        // the user asked for the end: nothing to try again
        EXPECT_FALSE(error.Transient());
    }
    EXPECT_EQ(server.Connections(), 0);
    // and one whose flag stays false runs as any other
    cancel = false;
    EXPECT_EQ(Fetch(server.Url("/x"), limits), KeptServer::BodyOf("/x"));
}

TEST(HttpClient, BytesAfterTheCancelNeverReachTheSink)
{
    RawServer server({RawServer::Send{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhalf"}, RawServer::Pause{200ms},
                      RawServer::Send{"more"}});
    std::atomic<bool> cancel = false;
    net::HttpLimits limits{2000ms, 4000ms};
    limits.cancel = &cancel;
    int calls = 0;
    EXPECT_THROW(net::HttpClient(limits).Get(QString::fromStdString(server.Url("/")), [&](const char*, size_t) {
        ++calls;
        cancel = true;
    }),
                 net::HttpCancelled);
    EXPECT_EQ(calls, 1);
}

// A Windows program's lookups go straight to ws2_32, so no resolver of the test's own can answer them.
#ifndef _WIN32
namespace {

// A name the resolver does not find the first time, and whose every later lookup waits for a
// name server that never answers.
constexpr const char* kSecondLookupHangs = "second-lookup-hangs.invalid";
// The same, for a request cancelled while the second lookup waits.
constexpr const char* kSecondLookupHangsTillCancelled = "second-lookup-hangs-till-cancelled.invalid";
// A name whose every lookup waits for a name server that never answers, curl's own included.
constexpr const char* kLookupHangs = "lookup-hangs.invalid";
// Names the resolver answers at once, always the same way.
constexpr const char* kNotFound = "not-found.invalid";
constexpr const char* kLookupFails = "lookup-fails.invalid";
constexpr const char* kLookupAgain = "lookup-again.invalid";
// Names whose first lookup asks to try again later and whose every later one finds 127.0.0.1.
constexpr const char* kAgainOnceThenFound = "again-once-then-found.invalid";
constexpr const char* kAgainOnceThenServed = "again-once-then-served.invalid";
// The answer of a lookup that finds the name: it stands for 127.0.0.1.
constexpr int kFound = 0;

// The names this test program's resolver answers itself. Every lookup is counted; one that its
// name's script holds waits until the test lets the name go, or two minutes, so that a test that
// fails half-way holds no thread for ever.
class ScriptedNames {
public:
    static ScriptedNames& Shared()
    {
        // never destroyed: held lookups run on threads that nobody joins
        static ScriptedNames* const names = new ScriptedNames;
        return *names;
    }

    // The resolver's answer for aName once its script lets it come; none for the system's names.
    std::optional<int> LookUp(const std::string& aName)
    {
        const auto script = scripts.find(aName);
        if (script == scripts.end())
            return std::nullopt;
        std::unique_lock<std::mutex> guard(lock);
        const int before = lookups[aName]++;
        changed.notify_all();
        if (script->second.answeredAtOnce >= 0 && before >= script->second.answeredAtOnce)
            changed.wait_for(guard, 120s, [&] { return released.count(aName) > 0; });
        if (script->second.foundAfter >= 0 && before >= script->second.foundAfter)
            return kFound;
        return script->second.answer;
    }

    int Lookups(const std::string& aName)
    {
        const std::lock_guard<std::mutex> guard(lock);
        return lookups[aName];
    }

    // Whether aName has been looked up aCount times; waits for that at most aLimit.
    bool WaitForLookups(const std::string& aName, int aCount, std::chrono::seconds aLimit = 30s)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, testing_support::Scaled(aLimit), [&] { return lookups[aName] >= aCount; });
    }

    // Every held lookup of aName, and every later one, answers at once.
    void Release(const std::string& aName)
    {
        const std::lock_guard<std::mutex> guard(lock);
        released.insert(aName);
        changed.notify_all();
    }

private:
    struct Script {
        int answer = EAI_NONAME;
        int answeredAtOnce = -1;  // lookups answered at once before every later one is held; -1: all of them
        int foundAfter = -1;      // lookups that fail before every later one finds the name; -1: all fail
    };
    const std::map<std::string, Script> scripts{
        {kSecondLookupHangs, {EAI_NONAME, 1}}, {kSecondLookupHangsTillCancelled, {EAI_NONAME, 1}},
        {kLookupHangs, {EAI_NONAME, 0}},       {kNotFound, {EAI_NONAME, -1}},
        {kLookupFails, {EAI_FAIL, -1}},        {kLookupAgain, {EAI_AGAIN, -1}},
        {kAgainOnceThenFound, {EAI_AGAIN, -1, 1}}, {kAgainOnceThenServed, {EAI_AGAIN, -1, 1}},
    };
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> lookups;
    std::set<std::string> released;
};

// Lets a name's held lookups go when a test ends, however it ends.
class ReleasedAtTheEnd {
public:
    explicit ReleasedAtTheEnd(std::string aName) : name(std::move(aName)) {}
    ~ReleasedAtTheEnd() { ScriptedNames::Shared().Release(name); }
    ReleasedAtTheEnd(const ReleasedAtTheEnd&) = delete;
    ReleasedAtTheEnd& operator=(const ReleasedAtTheEnd&) = delete;

private:
    std::string name;
};

std::string ResolverMessage(int aError)
{
    return "Socket Error # " + std::to_string(aError) + "\n" + ::gai_strerror(aError) + ".";
}

} // namespace

// This test program's resolver, seen by libcurl and by Kadrovoz alike: the scripted names are
// answered here, every other name by the system's own.
extern "C" int getaddrinfo(const char* aNode, const char* aService, const addrinfo* aHints, addrinfo** aFound)
{
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (aNode)
        if (const std::optional<int> answer = ScriptedNames::Shared().LookUp(aNode))
            return *answer == kFound ? system("127.0.0.1", aService, aHints, aFound) : *answer;
    return system(aNode, aService, aHints, aFound);
}

TEST(HttpClient, HostNotFoundIsNotLookedUpAgainForLongerThanTheConnectionMayTake)
{
    const ReleasedAtTheEnd release(kSecondLookupHangs);
    const auto started = std::chrono::steady_clock::now();
    try {
        net::HttpClient({3000ms, 3000ms}).GetText(QStringLiteral("http://%1/").arg(QString::fromUtf8(kSecondLookupHangs)));
        FAIL() << "an unknown host answered";
    } catch (const net::NetworkError& error) {
        // the second lookup ran out of time: the resolver's own reason for that, which a later
        // lookup may well not give
        EXPECT_EQ(error.systemError, EAI_AGAIN);
        EXPECT_EQ(std::string(error.what()), ResolverMessage(EAI_AGAIN));
        EXPECT_EQ(error.kind, net::NetworkError::Kind::LookupFailedForAMoment);
        EXPECT_TRUE(error.Transient());
    }
    EXPECT_GE(ScriptedNames::Shared().Lookups(kSecondLookupHangs), 2);
    // within the three seconds the connection may take, far from the hanging lookup's two minutes
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::Scaled(60s));
}

TEST(HttpClient, ACancelEndsANameLookupWithinASecond)
{
    const struct {
        const char* question;
        const char* host;
        int lookups;  // the cancel comes once the name has been looked up this often
    } cases[] = {
        {"while curl's own lookup waits?", kLookupHangs, 1},
        {"while the second lookup of a name curl did not find waits?", kSecondLookupHangsTillCancelled, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const ReleasedAtTheEnd release(c.host);
        std::atomic<bool> cancel = false;
        const net::HttpLimits limits{60000ms, 60000ms, &cancel};
        std::promise<std::chrono::steady_clock::time_point> ended;
        std::future<std::chrono::steady_clock::time_point> end = ended.get_future();
        std::string outcome;
        std::thread request([&] {
            try {
                net::HttpClient(limits).GetText(QStringLiteral("http://%1/").arg(QString::fromUtf8(c.host)));
                outcome = "an answer";
            } catch (const net::HttpCancelled& error) {
                outcome = error.what();
            } catch (const std::exception& error) {
                outcome = std::string("another error: ") + error.what();
            }
            ended.set_value(std::chrono::steady_clock::now());
        });
        EXPECT_TRUE(ScriptedNames::Shared().WaitForLookups(c.host, c.lookups));
        const auto cancelled = std::chrono::steady_clock::now();
        cancel = true;
        // a request that waits for the lookup waits here no longer than this, then the lookup goes
        end.wait_for(testing_support::Scaled(10s));
        ScriptedNames::Shared().Release(c.host);
        request.join();
        EXPECT_EQ(outcome, "Загрузка прервана");
        EXPECT_LT(end.get() - cancelled, testing_support::Scaled(1s));
    }
}

// A name server that fails for a moment while the name is there: the request is tried again, as
// after any failure of a moment, and the next try is answered.
TEST(HttpClient, ANameThatFailsOnceForAMomentIsTriedAgainAndAnswered)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", "found")}});
    const QString url = QStringLiteral("http://%1:%2/").arg(QString::fromUtf8(kAgainOnceThenServed)).arg(server.Port());
    net::RetryPolicy policy = net::RetryPolicy::Retrying(2);
    policy.firstWait = 20ms;
    int tries = 0;
    std::string text;
    try {
        text = net::WithTries(policy, url, nullptr, [&] { return net::HttpClient(kQuickLimits).GetText(url); }, &tries)
                   .toStdString();
    } catch (const std::exception& error) {
        text = std::string("failed: ") + error.what();
    }
    EXPECT_EQ(text, "found");
    EXPECT_EQ(tries, 2);
    // curl's lookup, the second that found the name, and the lookup of the next try
    EXPECT_EQ(ScriptedNames::Shared().Lookups(kAgainOnceThenServed), 3);
    ASSERT_EQ(server.Requests().size(), 1u);
}

#endif

namespace {

// What a failed request raised, as its callers decide on it.
struct Verdict {
    std::string type = {};  // "status", "network", "cancelled", "other error", or "success"
    int code = 0;
    net::NetworkError::Kind kind = net::NetworkError::Kind::Other;
    int systemError = 0;
    bool transient = false;
    std::optional<long long> retryAfter = {};  // seconds
    std::string message = {};
};

Verdict VerdictOf(const std::string& aUrl, const net::HttpLimits& aLimits)
{
    Verdict verdict;
    try {
        Fetch(aUrl, aLimits);
        verdict.type = "success";
    } catch (const net::HttpError& error) {
        verdict.transient = error.Transient();
        verdict.message = error.what();
        if (const auto* status = dynamic_cast<const net::HttpStatusError*>(&error)) {
            verdict.type = "status";
            verdict.code = status->code;
            if (status->retryAfter)
                verdict.retryAfter = status->retryAfter->count();
        } else if (const auto* network = dynamic_cast<const net::NetworkError*>(&error)) {
            verdict.type = "network";
            verdict.kind = network->kind;
            verdict.systemError = network->systemError;
        } else if (dynamic_cast<const net::HttpCancelled*>(&error)) {
            verdict.type = "cancelled";
        } else {
            verdict.type = "other error";
        }
    }
    return verdict;
}

} // namespace

TEST(HttpClient, EveryFailureSaysWhatItWasAndWhetherAnotherTryMaySucceed)
{
    using K = net::NetworkError::Kind;
    using S = RawServer::Send;
    using P = RawServer::Pause;
    int closedPort = 0;
    {
        RawServer closed({});
        closedPort = closed.Port();
    }
    const FullListener full;
    [[maybe_unused]] const auto host = [](const char* aName) { return "http://" + std::string(aName) + "/"; };
    const struct {
        const char* question;
        std::vector<RawServer::Step> script;  // played by a server of its own, unless the address is given
        std::string address;
        Verdict expected;
    } cases[] = {
        {"408: the server tired of waiting for the request, may another try do?", {S{Answer("408 Request Timeout", "", "")}}, {},
         {.type = "status", .code = 408, .transient = true, .message = "HTTP/1.1 408 Request Timeout"}},
        {"429?", {S{Answer("429 Too Many Requests", "", "")}}, {},
         {.type = "status", .code = 429, .transient = true, .message = "HTTP/1.1 429 Too Many Requests"}},
        {"500?", {S{Answer("500 Internal Server Error", "", "oops")}}, {},
         {.type = "status", .code = 500, .transient = true, .message = "HTTP/1.1 500 Internal Server Error"}},
        {"502?", {S{Answer("502 Bad Gateway", "", "")}}, {},
         {.type = "status", .code = 502, .transient = true, .message = "HTTP/1.1 502 Bad Gateway"}},
        {"503 with a Retry-After in seconds?", {S{Answer("503 Service Unavailable", "Retry-After: 120\r\n", "")}}, {},
         {.type = "status", .code = 503, .transient = true, .retryAfter = 120, .message = "HTTP/1.1 503 Service Unavailable"}},
        {"504?", {S{Answer("504 Gateway Timeout", "", "")}}, {},
         {.type = "status", .code = 504, .transient = true, .message = "HTTP/1.1 504 Gateway Timeout"}},
        {"501: no other try will do?", {S{Answer("501 Not Implemented", "", "")}}, {},
         {.type = "status", .code = 501, .transient = false, .message = "HTTP/1.1 501 Not Implemented"}},
        {"404?", {S{Answer("404 Not Found", "", "")}}, {},
         {.type = "status", .code = 404, .transient = false, .message = "HTTP/1.1 404 Not Found"}},
        {"a redirect?", {S{Answer("302 Found", "Location: /x\r\n", "")}}, {},
         {.type = "status", .code = 302, .transient = false, .message = "HTTP/1.1 302 Found"}},
        {"304 without a Location or a body?", {S{"HTTP/1.1 304 Not Modified\r\n\r\n"}}, {},
         {.type = "status", .code = 304, .transient = false, .message = "HTTP/1.1 304 Not Modified"}},
        {"refused: may the server be restarting?", {}, "http://127.0.0.1:" + std::to_string(closedPort) + "/",
         {.type = "network", .kind = K::Refused, .systemError = kRefused, .transient = true, .message = SocketMessage(kRefused)}},
#ifndef _WIN32  // Wine (8.0) reads a connection its peer reset as one that ended in order: recv answers 0, not WSAECONNRESET.
        {"a reset before the answer?", {RawServer::Reset{}}, {},
         {.type = "network", .kind = K::Reset, .systemError = kReset, .transient = true, .message = SocketMessage(kReset)}},
        {"a reset after the headers?", {S{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"}, RawServer::Reset{}}, {},
         {.type = "network", .kind = K::Reset, .systemError = kReset, .transient = true, .message = SocketMessage(kReset)}},
#endif
        {"a body cut off midway: how much is missing?", {S{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"}}, {},
         {.type = "network", .kind = K::CutOff, .transient = true, .message = "Соединение закрыто сервером до конца ответа: не получено 91 Б"}},
        {"a chunked body that ends early?", {S{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc"}}, {},
         {.type = "network", .kind = K::CutOff, .transient = true, .message = "Соединение закрыто сервером до конца ответа"}},
        {"a chunked body that ends between chunks?", {S{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}}, {},
         {.type = "network", .kind = K::CutOff, .transient = true, .message = "Соединение закрыто сервером до конца ответа"}},
        {"a garbled chunk?", {S{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"}}, {},
         {.type = "network", .kind = K::CutOff, .transient = true, .message = "Ответ сервера оборвался или пришёл искажённым"}},
        {"an empty reply?", {}, {},
         {.type = "network", .kind = K::CutOff, .transient = true, .message = "Сервер закрыл соединение, не прислав ответа"}},
        {"headers cut off before their end?", {S{"HTTP/1.1 200 OK\r\nContent-Le"}}, {},
         {.type = "network", .kind = K::CutOff, .transient = true, .message = "Соединение закрыто сервером посреди заголовков ответа"}},
        {"a server silent for longer than the idle limit?", {P{30000ms}}, {},
         {.type = "network", .kind = K::TimedOut, .systemError = kTimedOut, .transient = true, .message = "Сервер молчит дольше 3 с"}},
        {"no connection within the connect limit?", {}, full.Url(),
         {.type = "network", .kind = K::TimedOut, .systemError = kTimedOut, .transient = true, .message = SocketMessage(kTimedOut)}},
        {"an answer that is no HTTP/1.x?", {S{"garbage\r\n\r\n"}}, {},
         {.type = "network", .kind = K::Other, .transient = false, .message = "Сервер ответил не по протоколу HTTP/1.x"}},
#ifndef _WIN32  // the names of the test's own resolver, which a Windows program does not ask
        {"a name the name server does not know?", {}, host(kNotFound),
         {.type = "network", .kind = K::HostNotFound, .systemError = EAI_NONAME, .transient = false, .message = ResolverMessage(EAI_NONAME)}},
        {"a name server that fails for good?", {}, host(kLookupFails),
         {.type = "network", .kind = K::HostNotFound, .systemError = EAI_FAIL, .transient = false, .message = ResolverMessage(EAI_FAIL)}},
        {"a name server that asks to try again later?", {}, host(kLookupAgain),
         {.type = "network", .kind = K::LookupFailedForAMoment, .systemError = EAI_AGAIN, .transient = true, .message = ResolverMessage(EAI_AGAIN)}},
        // the second lookup, which finds the name, shows that the first failed for a moment only
        {"a name server that asks to try again later, then finds the name?", {}, host(kAgainOnceThenFound),
         {.type = "network", .kind = K::LookupFailedForAMoment, .systemError = EAI_AGAIN, .transient = true, .message = ResolverMessage(EAI_AGAIN)}},
#endif
        {"an address curl cannot read?", {}, "http://127.0.0.1:99999/",
         {.type = "network", .kind = K::Other, .transient = false, .message = "Адрес 'http://127.0.0.1:99999/' записан с ошибкой"}},
        {"an address that is not http?", {}, "ftp://127.0.0.1/",
         {.type = "network", .kind = K::Other, .transient = false, .message = "Адрес 'ftp://127.0.0.1/' не начинается с http://"}},
    };
    // well apart from every pause of the scripts and short enough for the connect time-out
    const net::HttpLimits limits{2000ms, 3000ms};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        std::optional<RawServer> server;
        if (c.address.empty())
            server.emplace(c.script);
        const Verdict verdict = VerdictOf(server ? server->Url("/x") : c.address, limits);
        EXPECT_EQ(verdict.type, c.expected.type);
        EXPECT_EQ(verdict.code, c.expected.code);
        EXPECT_EQ(verdict.kind, c.expected.kind);
        EXPECT_EQ(verdict.systemError, c.expected.systemError);
        EXPECT_EQ(verdict.transient, c.expected.transient);
        EXPECT_EQ(verdict.retryAfter, c.expected.retryAfter);
        EXPECT_EQ(verdict.message, c.expected.message);
        if (server) {
            EXPECT_EQ(server->Requests().size(), 1u);
        }
    }
}

namespace {

// An HTTP date, in one of the three forms a server may send it.
enum class DateForm { Preferred, Rfc850, Asctime };

std::string HttpDate(std::time_t aWhen, DateForm aForm)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const fullDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // the calendar of the time, in UTC
    const std::chrono::sys_seconds when{std::chrono::seconds(aWhen)};
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(when - day);
    std::tm t{};
    t.tm_wday = int(std::chrono::weekday(day).c_encoding());
    t.tm_mday = int(unsigned(date.day()));
    t.tm_mon = int(unsigned(date.month())) - 1;
    t.tm_year = int(date.year()) - 1900;
    t.tm_hour = int(time.hours().count());
    t.tm_min = int(time.minutes().count());
    t.tm_sec = int(time.seconds().count());
    char text[64];
    switch (aForm) {
    case DateForm::Preferred:
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday, months[t.tm_mon],
                      t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        break;
    case DateForm::Rfc850:
        std::snprintf(text, sizeof text, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", fullDays[t.tm_wday], t.tm_mday, months[t.tm_mon],
                      t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
        break;
    case DateForm::Asctime:
        std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", days[t.tm_wday], months[t.tm_mon], t.tm_mday, t.tm_hour,
                      t.tm_min, t.tm_sec, t.tm_year + 1900);
        break;
    }
    return text;
}

} // namespace

TEST(HttpClient, RetryAfterIsTheWaitTheServerAskedFor)
{
    const struct {
        const char* question;
        const char* status;
        std::string (*value)(std::time_t aNow);  // nullptr: no Retry-After
        std::optional<long long> seconds;
        long long slack;  // the date's whole seconds and the moments the answer takes
    } cases[] = {
        {"429, in seconds?", "429 Too Many Requests", [](std::time_t) { return std::string("120"); }, 120, 0},
        {"503, in seconds with blanks around them?", "503 Service Unavailable", [](std::time_t) { return std::string(" 7 "); }, 7, 0},
        {"503, a date five seconds ahead in the preferred form?", "503 Service Unavailable",
         [](std::time_t aNow) { return HttpDate(aNow + 5, DateForm::Preferred); }, 5, 2},
        {"503, the same in the obsolete RFC 850 form?", "503 Service Unavailable",
         [](std::time_t aNow) { return HttpDate(aNow + 5, DateForm::Rfc850); }, 5, 2},
        {"429, the same in asctime's form?", "429 Too Many Requests",
         [](std::time_t aNow) { return HttpDate(aNow + 5, DateForm::Asctime); }, 5, 2},
        {"503, a date gone by: no wait, never a negative one?", "503 Service Unavailable",
         [](std::time_t aNow) { return HttpDate(aNow - 3600, DateForm::Preferred); }, 0, 0},
        {"503, garbage: no wait known?", "503 Service Unavailable", [](std::time_t) { return std::string("soon"); }, std::nullopt, 0},
        {"503, a negative number?", "503 Service Unavailable", [](std::time_t) { return std::string("-5"); }, std::nullopt, 0},
        {"503, more seconds than a number holds?", "503 Service Unavailable",
         [](std::time_t) { return std::string("99999999999999999999999"); }, std::nullopt, 0},
        {"503 without a Retry-After?", "503 Service Unavailable", nullptr, std::nullopt, 0},
        {"500 with a Retry-After: none, the header means nothing there?", "500 Internal Server Error",
         [](std::time_t) { return std::string("120"); }, std::nullopt, 0},
        {"301 with a Retry-After: none?", "301 Moved Permanently", [](std::time_t) { return std::string("120"); }, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        // the date is written just before it is sent
        const std::string header = c.value ? "Retry-After: " + c.value(std::time(nullptr)) + "\r\n" : std::string();
        RawServer server({RawServer::Send{Answer(c.status, header, "later")}});
        const Verdict verdict = VerdictOf(server.Url("/x"), kQuickLimits);
        EXPECT_EQ(verdict.type, "status");
        EXPECT_EQ(verdict.message, std::string("HTTP/1.1 ") + c.status);
        ASSERT_EQ(verdict.retryAfter.has_value(), c.seconds.has_value()) << header;
        if (c.seconds) {
            EXPECT_NEAR(double(*verdict.retryAfter), double(*c.seconds), double(c.slack)) << header;
        }
    }
}
