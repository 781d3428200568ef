#include "platform/HttpClient.h"
#include "tests/support/RawServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <netdb.h>
#include <sys/socket.h>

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

struct Case {
    const char* question;
    std::vector<RawServer::Step> script;
    QString text;          // expected text on success
    const char* failure;   // expected message prefix on failure, or nullptr
};

// Seconds apart from every pause of the scripts, both ways: a slow body's pauses stay far below
// the idle limit and a stall far above it, so a loaded machine changes no verdict.
const platform::HttpLimits kQuickLimits{5000ms, 3000ms};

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
        {"a reset before the answer: the system's error?", {RawServer::Reset{}}, {}, "Socket Error # 104\nConnection reset by peer."},
        {"a body cut off midway?", {S{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"}}, {}, "transfer closed"},
        {"a stall before the headers: timed out?", {P{30000ms}}, {}, "Read timed out."},
        {"a stall in the middle of the body: timed out?", {S{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"}, P{30000ms}}, {}, "Read timed out."},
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
            text = platform::HttpClient(kQuickLimits).GetText(QString::fromStdString(server.Url("/feed")));
        } catch (const platform::HttpError& error) {
            failure = error.what();
        }
        if (c.failure) {
            EXPECT_EQ(failure.substr(0, std::string(c.failure).size()), c.failure);
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(text, c.text);
        }
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0], ExpectedRequest("/feed", server.Port()));
    }
}

TEST(HttpClient, FailedAnswerNeverReachesTheSink)
{
    for (const char* status : {"404 Not Found", "302 Found", "200 OK"}) {
        SCOPED_TRACE(status);
        RawServer server({RawServer::Send{Answer(status, std::string(status) == "404 Not Found" ? "" : "Location: /x\r\n", "body bytes")}});
        std::string delivered;
        EXPECT_THROW(platform::HttpClient(kQuickLimits).Get(QString::fromStdString(server.Url("/img.jpg")),
                                                            [&](const char* d, size_t n) { delivered.append(d, n); }),
                     platform::HttpStatusError);
        EXPECT_EQ(delivered, "");
    }
}

TEST(HttpClient, SinkFailureEndsTheTransferWithItsOwnError)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", std::string(100000, 'x'))}});
    EXPECT_THROW(platform::HttpClient(kQuickLimits).Get(QString::fromStdString(server.Url("/")),
                                                        [](const char*, size_t) { throw std::logic_error("disk full"); }),
                 std::logic_error);
}

TEST(HttpClient, AddressIsSentAsItStandsButForBlanksControlsAndNonAscii)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", "ok")}});
    const QString url = QString::fromStdString(server.Url("")) + QStringLiteral("/a/./b/../%41 z/\u0444\t?q=1&r=../x");
    EXPECT_EQ(platform::HttpClient(kQuickLimits).GetText(url), QStringLiteral("ok"));
    EXPECT_EQ(server.Requests().at(0), ExpectedRequest("/a/./b/../%41%20z/%D1%84%09?q=1&r=../x", server.Port()));
}

TEST(HttpClient, NoProxyEvenWhenTheEnvironmentNamesOne)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", "direct")}});
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    const QString text = platform::HttpClient(kQuickLimits).GetText(QString::fromStdString(server.Url("/p")));
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(text, QStringLiteral("direct"));
    EXPECT_EQ(server.Requests().at(0), ExpectedRequest("/p", server.Port()));
}

TEST(HttpClient, OnlyHttpAddressesAreFetched)
{
    RawServer server({RawServer::Send{Answer("200 OK", "", "ok")}});
    const std::string hostAndPath = "127.0.0.1:" + std::to_string(server.Port()) + "/x";
    for (const std::string& address : {"https://" + hostAndPath, std::string("file:///etc/passwd"), hostAndPath, std::string(), "ftp://" + hostAndPath}) {
        SCOPED_TRACE(address);
        EXPECT_THROW(platform::HttpClient(kQuickLimits).GetText(QString::fromStdString(address)), platform::HttpError);
    }
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(platform::HttpClient(kQuickLimits).GetText(QString::fromStdString("HTTP://" + hostAndPath)), QStringLiteral("ok"));
}

TEST(HttpClient, RefusedConnectionCarriesTheSystemError)
{
    int port = 0;
    {
        RawServer closed({});
        port = closed.Port();
    }
    try {
        platform::HttpClient(kQuickLimits).GetText(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        FAIL() << "a closed port answered";
    } catch (const platform::NetworkError& error) {
        EXPECT_EQ(error.systemError, ECONNREFUSED);
        EXPECT_STREQ(error.what(), "Socket Error # 111\nConnection refused.");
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
        EXPECT_EQ(platform::HostHeaderOf(authority), header) << authority;

    // and on the wire, for a port written with a leading zero
    RawServer server({RawServer::Send{Answer("200 OK", "", "ok")}});
    EXPECT_EQ(platform::HttpClient(kQuickLimits).GetText(QStringLiteral("http://127.0.0.1:0%1/z").arg(server.Port())), QStringLiteral("ok"));
    EXPECT_EQ(server.Requests().at(0), ExpectedRequest("/z", server.Port()));
}

TEST(HttpClient, HostNotFoundCarriesTheResolversNumberAndText)
{
    // the reserved top-level name is never found, with or without a name server
    const char* host = "no-such-host.invalid";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int expected = ::getaddrinfo(host, nullptr, &hints, &found);
    ASSERT_NE(expected, 0);
    try {
        platform::HttpClient(kQuickLimits).GetText(QStringLiteral("http://%1/").arg(QString::fromUtf8(host)));
        FAIL() << "an unknown host answered";
    } catch (const platform::NetworkError& error) {
        EXPECT_EQ(error.systemError, expected);
        EXPECT_EQ(std::string(error.what()), "Socket Error # " + std::to_string(expected) + "\n" + ::gai_strerror(expected) + ".");
    }
}
