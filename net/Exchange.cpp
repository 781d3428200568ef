#include "net/Exchange.h"

#include "net/HttpFailure.h"
#include "platform/os/System.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace net {
namespace {

constexpr long kReceiveBuffer = 128 * 1024;
// A failed answer's body is read to its end, so that its connection can be kept, up to this
// much: past it a new connection costs less than the rest of the body.
constexpr size_t kReadFailedBodyUpTo = 64 * 1024;
// Nor is a failed answer kept waiting for its body longer than this without a byte: its verdict
// is known, and a server that stalls there must not hold the request for the whole idle time.
constexpr std::chrono::milliseconds kFailedBodyPatience{1000};
bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix)
{
    if (aText.size() < aPrefix.size())
        return false;
    for (size_t i = 0; i < aPrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(aText[i])) != std::tolower(static_cast<unsigned char>(aPrefix[i])))
            return false;
    return true;
}

std::string_view TrimLine(std::string_view aLine)
{
    while (!aLine.empty() && (aLine.back() == '\r' || aLine.back() == '\n'))
        aLine.remove_suffix(1);
    return aLine;
}



size_t OnHeader(char* aData, size_t aSize, size_t aCount, void* aUser)
{
    auto* x = static_cast<Exchange*>(aUser);
    const size_t length = aSize * aCount;
    std::string_view line = TrimLine(std::string_view(aData, length));
    x->lastByte = Clock::now();
    if (x->Cancelled())
        return 0;
    if (StartsWithNoCase(line, "HTTP/")) {
        // a new answer begins (after an interim 1xx, the real one)
        x->statusLine = std::string(line);
        x->hasLocation = false;
        x->contentType.clear();
        x->retryAfterValue.clear();
        size_t blank = line.find(' ');
        x->status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    } else if (line.empty()) {
        // End of the headers: the verdict is given here, since a failed answer may carry no body
        // at all and would then never reach the body callback.
        if (x->status >= 100 && x->status < 200)
            return length;
        x->headersEnded = true;
        // a 3xx is no success even without a Location: a 304 would be saved as an empty image
        const bool success = x->status >= 200 && x->status < 300 && !(x->hasLocation && x->status != 201);
        if (!success) {
            // its body is read but never delivered, so that the connection can serve the next request
            x->refused = true;
            // a date in it counts from now, when the answer came
            x->retryAfter = RetryAfterOf(x->retryAfterValue, std::time(nullptr));
        }
    } else if (StartsWithNoCase(line, "location:")) {
        x->hasLocation = true;
    } else if (StartsWithNoCase(line, "content-type:")) {
        std::string_view value = line.substr(std::strlen("content-type:"));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        x->contentType = std::string(value);
    } else if (StartsWithNoCase(line, "retry-after:")) {
        x->retryAfterValue = std::string(line.substr(std::strlen("retry-after:")));
    }
    return length;
}

size_t OnBody(char* aData, size_t aSize, size_t aCount, void* aUser)
{
    auto* x = static_cast<Exchange*>(aUser);
    const size_t length = aSize * aCount;
    if (x->Cancelled())
        return 0;
    if (x->refused) {
        x->refusedBody += length;
        x->lastByte = Clock::now();
        return x->refusedBody <= kReadFailedBodyUpTo ? length : 0;
    }
    try {
        (*x->sink)(aData, length);
    } catch (...) {
        x->sinkError = std::current_exception();
        return 0;
    }
    // stamped once the sink is done: time spent writing to a slow disk is not the server's silence
    x->lastByte = Clock::now();
    return length;
}

int OnConnected(void* aUser, char*, char*, int, int)
{
    auto* x = static_cast<Exchange*>(aUser);
    x->connected = true;
    x->lastByte = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// The host alone, as the resolver is asked for it: no port, no brackets around an IPv6 address.
std::string HostNameOf(const std::string& aAuthority)
{
    std::string host = aAuthority;
    const size_t bracket = host.rfind(']');
    if (!host.empty() && host.front() == '[' && bracket != std::string::npos)
        return host.substr(1, bracket - 1);
    if (const size_t colon = host.rfind(':'); colon != std::string::npos)
        host.erase(colon);
    return host;
}

// A host curl could not resolve fails with the resolver's own number and text, which curl keeps
// to itself: the resolver is asked once more, for no longer than the connection's time limit
// leaves, so that name servers that drop questions cannot hold the request twice as long.
[[noreturn]] void ThrowHostNotFound(const std::string& aHost, std::chrono::milliseconds aLeft, const std::atomic<bool>* aCancel)
{
    const std::optional<os::ResolverError> reason = os::HostNotFoundReason(aHost, std::max(aLeft, kCancelCheck), aCancel);
    if (!reason)
        throw HttpCancelled(kCancelledText);
    throw LookupFailure(*reason);
}

template <typename T>
void SetOption(CURL* aHandle, CURLoption aOption, T aValue)
{
    if (const CURLcode result = curl_easy_setopt(aHandle, aOption, aValue); result != CURLE_OK)
        throw NotMade("Сетевая библиотека не приняла настройку запроса (ошибка curl " + std::to_string(int(result)) + ")");
}

} // namespace

RequestTarget TargetOf(const QString& aUrl)
{
    // curl, even limited to http, would guess the scheme of an address written without one
    const std::string address = EncodeRequestAddress(aUrl);
    if (!StartsWithNoCase(address, "http://"))
        throw NotMade("Адрес '" + aUrl.toStdString() + "' не начинается с http://");
    const size_t authorityStart = std::strlen("http://");
    const size_t authorityEnd = std::min(address.find_first_of("/?#", authorityStart), address.size());
    RequestTarget target{address, address.substr(authorityStart, authorityEnd - authorityStart)};
    // credentials in an address are never sent
    if (const size_t at = target.authority.rfind('@'); at != std::string::npos) {
        target.url.erase(authorityStart, at + 1);
        target.authority.erase(0, at + 1);
    }
    if (target.authority.empty())
        throw NotMade("В адресе '" + aUrl.toStdString() + "' не указан сервер");
    return target;
}

// Replacing curl's own Host and Accept puts every header where the list puts it. aHost: the Host
// header's value.
// The User-Agent is the string of the client that the service has always been read with (a
// Delphi program's HTTP component), which is what the service expects; it names no library here.
HeaderList RequestHeaders(const std::string& aHost)
{
    HeaderList headers;
    for (const std::string& line : {"Host: " + aHost, std::string("Accept: text/html, */*"),
                                    std::string("Accept-Encoding: identity"),
                                    std::string("User-Agent: Mozilla/3.0 (compatible; Indy Library)")}) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            throw NotMade("Не хватило памяти для запроса");
        headers.release();
        headers.reset(grown);
    }
    return headers;
}

// No error buffer: curl's English words are not what the user reads, its codes and figures say it all.
void Configure(CURL* aEasy, const RequestTarget& aTarget, curl_slist* aHeaders, Exchange& aExchange, const HttpLimits& aLimits)
{
    SetOption(aEasy, CURLOPT_URL, aTarget.url.c_str());
    SetOption(aEasy, CURLOPT_PROTOCOLS_STR, "http");
    SetOption(aEasy, CURLOPT_PATH_AS_IS, 1L);
    SetOption(aEasy, CURLOPT_PROXY, "");
    SetOption(aEasy, CURLOPT_NOSIGNAL, 1L);
    // A cancel during a name lookup that does not answer would otherwise wait for the lookup:
    // taking the handle out of its multi handle joins curl's resolver thread. With this set curl
    // leaves the thread to end on its own, as our own second lookup does.
    SetOption(aEasy, CURLOPT_QUICK_EXIT, 1L);
    SetOption(aEasy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    SetOption(aEasy, CURLOPT_HTTPHEADER, aHeaders);
    SetOption(aEasy, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(aEasy, CURLOPT_CONNECTTIMEOUT_MS, long(aLimits.connect.count()));
    // a whole small image, or a large piece of a big one, in one read from the socket
    SetOption(aEasy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    SetOption(aEasy, CURLOPT_HEADERFUNCTION, &OnHeader);
    SetOption(aEasy, CURLOPT_HEADERDATA, &aExchange);
    SetOption(aEasy, CURLOPT_WRITEFUNCTION, &OnBody);
    SetOption(aEasy, CURLOPT_WRITEDATA, &aExchange);
    SetOption(aEasy, CURLOPT_PREREQFUNCTION, &OnConnected);
    SetOption(aEasy, CURLOPT_PREREQDATA, &aExchange);
}

std::string OriginOf(const std::string& aHost)
{
    std::string origin = aHost;
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return origin;
}

std::optional<std::chrono::milliseconds> PatienceLeft(const Exchange& aExchange, const HttpLimits& aLimits, Clock::time_point aNow)
{
    if (!aExchange.connected)
        return std::nullopt;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(aNow - aExchange.lastByte);
    const auto patience = aExchange.refused ? std::min(aLimits.idle, kFailedBodyPatience) : aLimits.idle;
    return std::max(std::chrono::milliseconds(0), patience - quiet);
}

bool LooksUpAgain(const RunResult& aRun, const Exchange& aExchange)
{
    return !aExchange.cancelled && !aExchange.refused && !aExchange.sinkError && !aRun.stalled
           && aRun.result == CURLE_COULDNT_RESOLVE_HOST;
}

// A request that did not succeed throws what the user is to read; a success returns.
void RaiseFailure(CURL* aEasy, const RequestTarget& aTarget, const Exchange& aExchange, const RunResult& aRun,
                  const HttpLimits& aLimits, Clock::time_point aStarted)
{
    if (aExchange.cancelled)
        throw HttpCancelled(kCancelledText);
    if (aExchange.refused)
        throw HttpStatusError(aExchange.status, aExchange.statusLine, aExchange.retryAfter);
    if (aExchange.sinkError)
        std::rethrow_exception(aExchange.sinkError);
    if (aRun.stalled)
        throw ServerSilent(aLimits.idle);
    if (aRun.result == CURLE_OK) {
        // curl takes a close in the middle of the headers for the end of a complete answer
        if (!aExchange.headersEnded)
            throw HeadersCutOff();
        return;
    }
    if (aRun.result == CURLE_COULDNT_RESOLVE_HOST)
        ThrowHostNotFound(HostNameOf(aTarget.authority),
                          aLimits.connect - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStarted),
                          aLimits.cancel);
    CurlOutcome outcome;
    outcome.result = aRun.result;
    outcome.address = aTarget.url;
    long systemError = 0;
    if (curl_easy_getinfo(aEasy, CURLINFO_OS_ERRNO, &systemError) == CURLE_OK)
        outcome.systemError = int(systemError);
    curl_easy_getinfo(aEasy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &outcome.announced);
    curl_easy_getinfo(aEasy, CURLINFO_SIZE_DOWNLOAD_T, &outcome.received);
    throw TransferFailure(outcome);
}

} // namespace net
