/*
 * Fetches an http address with one GET through curl, handing the body to a sink piece by piece or
 * gathering it as text. Get and GetText both run Transfer, which makes fresh curl handles for each
 * call. While curl runs, the callbacks record what they learn in one Exchange on Transfer's stack:
 * OnHeader judges the status before the body reaches the sink, and each callback renews the time
 * from which the idle limit is measured. Afterwards Transfer turns that record and curl's result
 * into the content type or an exception, and the order of those checks matters.
 */
#include "platform/HttpClient.h"

#include "platform/TextDecoding.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* aHandle) const { curl_easy_cleanup(aHandle); }
};
struct MultiDeleter {
    void operator()(CURLM* aHandle) const { curl_multi_cleanup(aHandle); }
};
struct ListDeleter {
    void operator()(curl_slist* aList) const { curl_slist_free_all(aList); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Keeps the easy handle inside the multi handle only for as long as this object lives, so the
// handles are released in the order curl wants on every path.
class MultiMembership {
public:
    MultiMembership(CURLM* aMulti, CURL* aEasy) : multi(aMulti), easy(aEasy)
    {
        // A throw here means the destructor does not run, so a handle that was never added is not
        // removed.
        if (curl_multi_add_handle(multi, easy) != CURLM_OK)
            throw HttpError("The network library refused the request");
    }
    ~MultiMembership() { curl_multi_remove_handle(multi, easy); }
    // A copy would remove the same handle a second time.
    MultiMembership(const MultiMembership&) = delete;
    MultiMembership& operator=(const MultiMembership&) = delete;

private:
    CURLM* multi;
    CURL* easy;
};

bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix)
{
    if (aText.size() < aPrefix.size())
        return false;
    for (size_t i = 0; i < aPrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(aText[i])) != std::tolower(static_cast<unsigned char>(aPrefix[i])))
            return false;
    return true;
}

// The blank line that ends the headers arrives as a bare line break; cutting it to nothing is what
// lets OnHeader recognise it.
std::string_view TrimLine(std::string_view aLine)
{
    while (!aLine.empty() && (aLine.back() == '\r' || aLine.back() == '\n'))
        aLine.remove_suffix(1);
    return aLine;
}

// What the callbacks learn of one answer while curl runs it.
struct Exchange {
    // Points at the caller's sink, so an Exchange must not outlive the Transfer call that filled
    // it.
    const HttpClient::BodySink* sink = nullptr;
    std::string statusLine;
    int status = 0;
    bool hasLocation = false;
    std::string contentType;
    bool refused = false;          // a failed status, found at the end of the headers
    std::exception_ptr sinkError;  // the caller's sink failed: its error is the request's error
    bool connected = false;
    Clock::time_point lastByte = Clock::now();
};

// Called by curl once per header line. Returning anything but the line's length makes curl end the
// transfer, which is how a refused status stops it before the body.
size_t OnHeader(char* aData, size_t aSize, size_t aCount, void* aUser)
{
    auto* x = static_cast<Exchange*>(aUser);
    const size_t length = aSize * aCount;
    std::string_view line = TrimLine(std::string_view(aData, length));
    x->lastByte = Clock::now();
    if (StartsWithNoCase(line, "HTTP/")) {
        // a new answer begins (after an interim 1xx, the real one)
        x->statusLine = std::string(line);
        x->hasLocation = false;
        x->contentType.clear();
        size_t blank = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the blank is at 8, so the three characters from 9 give 404.
        // A line without a blank gives 0, which counts as a failure.
        x->status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    } else if (line.empty()) {
        // End of the headers: the verdict is given here, since a failed answer may carry no body
        // at all and would then never reach the body callback.
        if (x->status >= 100 && x->status < 200)
            return length;
        // Redirects are not followed, so an answer that points elsewhere fails even with status
        // 200; 201 may name what it created.
        const bool success = x->status >= 200 && x->status < 300 && !(x->hasLocation && x->status != 201);
        if (!success) {
            x->refused = true;
            return 0;
        }
    } else if (StartsWithNoCase(line, "location:")) {
        x->hasLocation = true;
    } else if (StartsWithNoCase(line, "content-type:")) {
        std::string_view value = line.substr(std::strlen("content-type:"));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        x->contentType = std::string(value);
    }
    return length;
}

size_t OnBody(char* aData, size_t aSize, size_t aCount, void* aUser)
{
    auto* x = static_cast<Exchange*>(aUser);
    const size_t length = aSize * aCount;
    x->lastByte = Clock::now();
    if (x->refused)
        return 0;
    // An exception must not pass through curl's C code. It is kept here and thrown again by
    // Transfer once curl has returned.
    try {
        (*x->sink)(aData, length);
    } catch (...) {
        x->sinkError = std::current_exception();
        return 0;
    }
    return length;
}

// curl calls this when the connection stands and the request is about to go out. From here on the
// idle limit applies; before it, curl's connect timeout does.
int OnConnected(void* aUser, char*, char*, int, int)
{
    auto* x = static_cast<Exchange*>(aUser);
    x->connected = true;
    x->lastByte = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// The Host header as the address writes it: ":port" only when the port is not 80.
std::string HostHeaderOf(const std::string& aAuthority)
{
    std::string host = aAuthority;
    const size_t colon = host.rfind(':');
    const size_t bracket = host.rfind(']');
    // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, while "[::1]:8080"
    // has its last colon after the bracket and keeps 8080.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const std::string port = host.substr(colon + 1);
        if (port.empty() || port == "80")
            host.erase(colon);
    }
    return host;
}

std::string SystemMessage(int aError)
{
    std::string text = std::strerror(aError);
    return "Socket Error # " + std::to_string(aError) + "\n" + text + ".";
}

// curl_easy_setopt is variadic and converts nothing, so aValue must already have the type the
// option expects; hence 1L and the casts to long at the calls.
template <typename T>
void SetOption(CURL* aHandle, CURLoption aOption, T aValue)
{
    if (const CURLcode result = curl_easy_setopt(aHandle, aOption, aValue); result != CURLE_OK)
        throw HttpError(std::string("The network library refused a setting: ") + curl_easy_strerror(result));
}

} // namespace

std::string EncodeRequestAddress(const QString& aUrl)
{
    static const char* hex = "0123456789ABCDEF";
    const QByteArray utf8 = aUrl.toUtf8();
    std::string out;
    out.reserve(size_t(utf8.size()));
    for (char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
        // Only blanks, control characters and bytes from 0x7F up are escaped: a space becomes %20
        // and "é" becomes %C3%A9. A "%" stays, so an address that is already escaped is not
        // escaped twice.
        if (byte <= 0x20 || byte >= 0x7F) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string HttpClient::Transfer(const QString& aUrl, const BodySink& aSink)
{
    // curl, even limited to http, would guess the scheme of an address written without one
    const std::string address = EncodeRequestAddress(aUrl);
    if (!StartsWithNoCase(address, "http://"))
        throw HttpError("'" + aUrl.toStdString() + "' is not an http address");

    const size_t authorityStart = std::strlen("http://");
    // find_first_of gives npos when nothing follows the host; the smaller of the two is then the
    // end of the address.
    const size_t authorityEnd = std::min(address.find_first_of("/?#", authorityStart), address.size());
    std::string authority = address.substr(authorityStart, authorityEnd - authorityStart);
    // credentials in an address are never sent
    std::string url = address;
    // The last "@" counts, as the part before it may hold another. For "u:p@host" it is at 3, and
    // four characters go from both strings.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        url.erase(authorityStart, at + 1);
        authority.erase(0, at + 1);
    }
    if (authority.empty())
        throw HttpError("'" + aUrl.toStdString() + "' names no host");

    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi)
        throw HttpError("The network library could not start a request");

    // Replacing curl's own Host and Accept puts every header where the list puts it.
    HeaderList headers;
    for (const std::string& line : {"Host: " + HostHeaderOf(authority), std::string("Accept: text/html, */*"),
                                    std::string("Accept-Encoding: identity"),
                                    std::string("User-Agent: Mozilla/3.0 (compatible; Indy Library)")}) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            throw HttpError("Out of memory while building a request");
        // Appending to a list returns the same head, so reset alone would free the list it is
        // about to keep. When the append fails, headers still owns the old one.
        headers.release();
        headers.reset(grown);
    }

    Exchange exchange;
    exchange.sink = &aSink;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    SetOption(h, CURLOPT_ERRORBUFFER, errorText);
    SetOption(h, CURLOPT_URL, url.c_str());
    SetOption(h, CURLOPT_PROTOCOLS_STR, "http");
    // Keeps curl from folding "/../" and "/./" in the path, so the server gets the path as the
    // address writes it.
    SetOption(h, CURLOPT_PATH_AS_IS, 1L);
    // An empty string, unlike leaving the option unset, also overrides proxies named in the
    // environment.
    SetOption(h, CURLOPT_PROXY, "");
    SetOption(h, CURLOPT_NOSIGNAL, 1L);
    SetOption(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // curl keeps the pointer and does not copy the list, so headers must live until the transfer
    // is over.
    SetOption(h, CURLOPT_HTTPHEADER, headers.get());
    SetOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    SetOption(h, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    SetOption(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    SetOption(h, CURLOPT_HEADERDATA, &exchange);
    SetOption(h, CURLOPT_WRITEFUNCTION, &OnBody);
    SetOption(h, CURLOPT_WRITEDATA, &exchange);
    SetOption(h, CURLOPT_PREREQFUNCTION, &OnConnected);
    SetOption(h, CURLOPT_PREREQDATA, &exchange);

    CURLcode result = CURLE_OK;
    bool stalled = false;
    {
        // Lives for this block alone, so a throw from the loop takes the handle out of the multi
        // handle too.
        MultiMembership member(multi.get(), h);
        // Our own loop, so that a silent server is noticed when the idle time is up and not up to
        // a second or more later, as curl's low-speed check would.
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
                throw HttpError("The network library failed while running a request");
            if (running == 0)
                break;
            auto wait = std::chrono::milliseconds(1000);
            // With an idle limit of 15 s, say, and 14.8 s of quiet, the next wait is 200 ms, so
            // the limit is noticed when it is reached.
            if (exchange.connected) {
                const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange.lastByte);
                if (quiet >= limits.idle) {
                    stalled = true;
                    break;
                }
                wait = std::min(wait, limits.idle - quiet);
            }
            if (curl_multi_poll(multi.get(), nullptr, 0, int(std::max<long long>(1, wait.count())), nullptr) != CURLM_OK)
                throw HttpError("The network library failed while waiting for the server");
        }
        if (!stalled) {
            int left = 0;
            // Read while the handle is still a member: removing it discards its messages.
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h)
                    result = msg->data.result;
        }
    }

    // A callback that returned 0 leaves curl with a mere write error, so the record's own reasons
    // are asked first. The stall must also come before the test for CURLE_OK, because result was
    // never read then and still says OK.
    if (exchange.refused)
        throw HttpStatusError(exchange.status, exchange.statusLine);
    if (exchange.sinkError)
        std::rethrow_exception(exchange.sinkError);
    if (stalled)
        throw NetworkError(ETIMEDOUT, "Read timed out.");
    if (result == CURLE_OK)
        return exchange.contentType;
    // No limit on the whole transfer is set, so this is the connect timeout, reported with the
    // number the system uses for one.
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw NetworkError(ETIMEDOUT, SystemMessage(ETIMEDOUT));
    long systemError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &systemError);
    if (systemError != 0)
        throw NetworkError(int(systemError), SystemMessage(int(systemError)));
    throw NetworkError(0, errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result)));
}

void HttpClient::Get(const QString& aUrl, const BodySink& aSink)
{
    Transfer(aUrl, aSink);
}

QString HttpClient::GetText(const QString& aUrl)
{
    std::string body;
    // The text is decoded only after the whole body is in, since the charset comes with Transfer's
    // result; if Transfer throws, the part received is dropped.
    const std::string contentType = Transfer(aUrl, [&](const char* aData, size_t aSize) { body.append(aData, aSize); });
    return DecodeText(body, CharsetOf(contentType));
}

} // namespace platform
