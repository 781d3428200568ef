#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace net {

// The network library's set-up for the whole process: once, before any thread starts, as the
// library's own is not thread-safe.
void SetUpProcess();

// How long a request may wait for the server. A server that accepts a connection and then never
// answers would otherwise hold the caller (for the album list, the whole window) until the program
// ends.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);

struct HttpLimits {
    std::chrono::milliseconds connect = kConnectTimeout;
    // A transfer fails when this long passes without a byte from the server, headers or body.
    std::chrono::milliseconds idle = kIdleTimeout;
    // When set and true, a running request ends at once with HttpCancelled, within a second
    // whatever it waits for, a name lookup included.
    const std::atomic<bool>* cancel = nullptr;
};

// Every failed request raises one of these; what() is the text the user reads, in Russian as the
// window is, with the system's own number and text where the system gave the reason.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Another try a moment later may succeed: the server or the network failed for a moment.
    virtual bool Transient() const { return false; }
};

// The request was ended by HttpLimits::cancel: "Загрузка прервана". Never transient: the user
// asked for the end.
class HttpCancelled : public HttpError {
public:
    using HttpError::HttpError;
};

// The server answered, but not with a success (a redirect or a 3xx without Location included):
// the message is its status line as received.
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int aCode, const std::string& aStatusLine, std::optional<std::chrono::seconds> aRetryAfter = std::nullopt);
    int code = 0;
    // What a 429 or 503 answer's Retry-After asked for, as a wait from when the answer came: its
    // seconds, or an HTTP date (all three formats of RFC 9110; curl_getdate parses them) less the
    // current time, never negative. Empty when absent, unreadable, or on any other status.
    std::optional<std::chrono::seconds> retryAfter;
    bool Transient() const override;   // 408, 429, 500, 502, 503, 504
};

// No answer, or no request at all: refused, reset, cut off, timed out, host not found, or an
// address or a setting the network library would not take. systemError is the system's number
// (errno, or the resolver's own) when it gave one, else 0.
class NetworkError : public HttpError {
public:
    enum class Kind { Refused, Reset, CutOff, TimedOut, LookupFailedForAMoment, HostNotFound, Other };
    NetworkError(Kind aKind, int aSystemError, const std::string& aMessage);
    Kind kind = Kind::Other;
    int systemError = 0;
    bool Transient() const override;   // every kind but HostNotFound and Other
};

class ConnectionPool;

// One request to the photo service: a fixed request shape, success only for 2xx (no redirects
// followed), chunked framing removed and nothing else undone. A client is made for one request.
// Given a pool, the connection it used outlives it when the answer allows (a failed status too,
// once its short body has been read to its end), and the next request of any thread to the same
// host and port through that pool goes over it (see ConnectionPool); without one, the connection
// closes with the request. A request sent on a kept connection that the server has closed
// meanwhile, so that not a byte of the answer came, is sent once more on a new one.
class HttpClient {
public:
    explicit HttpClient(HttpLimits aLimits = {}, ConnectionPool* aPool = nullptr) : limits(aLimits), pool(aPool) {}

    // The body decoded by the charset that Content-Type names (ISO-8859-1 when it names none).
    QString GetText(const QString& aUrl);

    // Hands the raw body to aSink as it arrives. An exception from aSink ends the transfer and
    // reaches the caller unchanged. The sink never sees the body of a failed answer.
    using BodySink = std::function<void(const char* aData, size_t aSize)>;
    void Get(const QString& aUrl, const BodySink& aSink);

private:
    // Runs the request; returns the Content-Type of the successful answer.
    std::string Transfer(const QString& aUrl, const BodySink& aSink);

    HttpLimits limits;
    ConnectionPool* pool;
};

// The address as curl must receive it: blanks, control characters and non-ASCII percent-encoded
// (non-ASCII as UTF-8), everything else byte for byte. Exposed for tests.
std::string EncodeRequestAddress(const QString& aUrl);

// The Host header's value for an address's "host[:port]": the port as a number, left out when it
// is 80 however it is written (":080" too). Exposed for tests.
std::string HostHeaderOf(const std::string& aAuthority);

} // namespace net
