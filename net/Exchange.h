#pragma once

// What a request is made of, for the HTTP client's own units (HttpClient.cpp, TransferLoop.cpp):
// the request as curl is given it, what the callbacks learn of the answer, and the error a failed
// request raises. Its callers see only HttpClient.h and TransferLoop.h.

#include "net/ConnectionPool.h"
#include "net/HttpClient.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace net {

using Clock = std::chrono::steady_clock;

// how often a running request looks at HttpLimits::cancel
inline constexpr std::chrono::milliseconds kCancelCheck{100};

// What the callbacks learn of one answer while curl runs it.
struct Exchange {
    const HttpClient::BodySink* sink = nullptr;
    std::string statusLine;
    int status = 0;
    bool hasLocation = false;
    std::string contentType;
    std::string retryAfterValue;
    bool headersEnded = false;     // of the final answer, not of an interim 1xx
    bool refused = false;          // a failed status, found at the end of the headers
    size_t refusedBody = 0;        // bytes of the refused answer's body, read and dropped
    std::optional<std::chrono::seconds> retryAfter;  // of a refused answer
    std::exception_ptr sinkError;  // the caller's sink failed: its error is the request's error
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
    bool connected = false;
    Clock::time_point lastByte = Clock::now();

    bool Cancelled()
    {
        if (cancel && *cancel)
            cancelled = true;
        return cancelled;
    }
};

// Where a request goes: the address curl is given and what the Host header says.
struct RequestTarget {
    std::string url;
    std::string authority;
};

// Throws NotMade for an address that is not http:// or names no server.
RequestTarget TargetOf(const QString& aUrl);

// The request's headers; aHost: the Host header's value.
HeaderList RequestHeaders(const std::string& aHost);

// The host and port of a Host header's value, as curl matches connections.
std::string OriginOf(const std::string& aHost);

// Sets aEasy (fresh or reset) up for one request whose answer aExchange learns.
void Configure(CURL* aEasy, const RequestTarget& aTarget, curl_slist* aHeaders, Exchange& aExchange, const HttpLimits& aLimits);

// How long the transfer may yet go without a byte from now before the server counts as silent;
// none before it is connected (curl's connection time limit holds until then). Zero: silent.
std::optional<std::chrono::milliseconds> PatienceLeft(const Exchange& aExchange, const HttpLimits& aLimits, Clock::time_point aNow);

struct RunResult {
    CURLcode result = CURLE_OK;
    bool stalled = false;  // no byte for the idle time
    bool kept = false;     // the connection stays open for the next request
};

// Whether RaiseFailure would ask the resolver again for the host, which may take up to the
// connection's time limit.
bool LooksUpAgain(const RunResult& aRun, const Exchange& aExchange);

// A request that did not succeed throws what the user is to read; a success returns.
void RaiseFailure(CURL* aEasy, const RequestTarget& aTarget, const Exchange& aExchange, const RunResult& aRun,
                  const HttpLimits& aLimits, Clock::time_point aStarted);

} // namespace net
