#pragma once

// How the ways a request fails become the errors of HttpClient.h: which class and kind, whether
// another try may succeed, and the words the user reads. For the HTTP client's own units (HttpClient.cpp,
// ConnectionPool.cpp), not for its callers, which see only the errors of HttpClient.h.

#include "net/HttpClient.h"
#include "platform/os/System.h"

#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace net {

inline constexpr const char* kCancelledText = "Загрузка прервана";

// What curl tells of a transfer that ended with an error of its own, read from the easy handle
// before the handle goes.
struct CurlOutcome {
    CURLcode result = CURLE_OK;
    int systemError = 0;        // CURLINFO_OS_ERRNO: 0 when the system gave no reason
    curl_off_t announced = -1;  // the body's length as the headers gave it, -1 when they gave none
    curl_off_t received = 0;    // the body's bytes that came
    std::string address;        // as curl was given it
};

// The error for a transfer that curl ended with aOutcome.result (neither a cancel nor a refused
// status, which the client knows better).
NetworkError TransferFailure(const CurlOutcome& aOutcome);

// No byte came from the server for aIdle.
NetworkError ServerSilent(std::chrono::milliseconds aIdle);

// The connection ended before the end of the headers, which curl takes for a complete answer.
NetworkError HeadersCutOff();

// The resolver's reason for a host curl could not resolve.
NetworkError LookupFailure(const os::ResolverError& aReason);

// A request that could not be made: a bad address, a setting or a call the network library refused.
NetworkError NotMade(const std::string& aMessage);

// The wait a Retry-After value asks for, aNow being when the answer came: its seconds or an HTTP
// date less aNow, never negative; empty when the value is neither.
std::optional<std::chrono::seconds> RetryAfterOf(std::string_view aValue, std::time_t aNow);

} // namespace net
