#include "net/HttpClient.h"

#include "net/ConnectionPool.h"
#include "net/Exchange.h"
#include "net/HttpFailure.h"
#include "net/TextDecoding.h"
#include "net/TransferLoop.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace net {
namespace {

// The line given back on every path; it keeps its connection only when told so. Without a pool,
// the line is the request's alone and closes with it.
class LentLine {
public:
    // Until told otherwise the line keeps nothing: a request that fails closes its connection.
    LentLine(ConnectionPool* aPool, const std::string& aOrigin)
        : pool(aPool), line(aPool ? aPool->Lend(aOrigin) : std::make_unique<Line>())
    {
        line->origin.clear();
    }
    ~LentLine()
    {
        if (pool)
            pool->GiveBack(std::move(line));
    }
    LentLine(const LentLine&) = delete;
    LentLine& operator=(const LentLine&) = delete;

    Line& operator*() const { return *line; }
    Line* operator->() const { return line.get(); }

private:
    ConnectionPool* pool;
    std::unique_ptr<Line> line;
};

// Keeps the easy handle inside its line's multi handle only for as long as this object lives, so
// that the handles are released in the order curl wants on every path.
class Session {
public:
    explicit Session(Line& aLine) : line(aLine)
    {
        if (curl_multi_add_handle(line.multi.get(), line.easy.get()) != CURLM_OK)
            throw NotMade("Сетевая библиотека не смогла начать запрос");
    }
    ~Session() { curl_multi_remove_handle(line.multi.get(), line.easy.get()); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CURLM* Multi() const { return line.multi.get(); }

private:
    Line& line;
};

// Our own loop, so that a silent server is noticed when the idle time is up and not up to a
// second or more later, as curl's low-speed check would.
RunResult Run(Line& aLine, Exchange& aExchange, const HttpLimits& aLimits)
{
    Session session(aLine);
    RunResult run;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(session.Multi(), &running) != CURLM_OK)
            throw NotMade("Сетевая библиотека сбилась, выполняя запрос");
        if (aExchange.Cancelled())
            return run;
        if (running == 0)
            break;
        auto wait = std::chrono::milliseconds(1000);
        if (aExchange.cancel)
            wait = kCancelCheck;
        if (const auto patience = PatienceLeft(aExchange, aLimits, Clock::now())) {
            if (patience->count() == 0) {
                run.stalled = true;
                return run;
            }
            wait = std::min(wait, *patience);
        }
        if (curl_multi_poll(session.Multi(), nullptr, 0, int(std::max<long long>(1, wait.count())), nullptr) != CURLM_OK)
            throw NotMade("Сетевая библиотека сбилась в ожидании ответа сервера");
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(session.Multi(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == aLine.easy.get())
            run.result = msg->data.result;
    if (run.result == CURLE_OK) {
        // curl has closed a connection that the answer did not allow to keep ("Connection:
        // close", HTTP/1.0 without keep-alive, a body ended by the close); a kept one is found
        curl_socket_t socket = CURL_SOCKET_BAD;
        run.kept = curl_easy_getinfo(aLine.easy.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD;
    }
    return run;
}

} // namespace

void SetUpProcess()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string EncodeRequestAddress(const QString& aUrl)
{
    static const char* hex = "0123456789ABCDEF";
    const QByteArray utf8 = aUrl.toUtf8();
    std::string out;
    out.reserve(size_t(utf8.size()));
    for (char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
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

std::string HostHeaderOf(const std::string& aAuthority)
{
    const size_t colon = aAuthority.rfind(':');
    const size_t bracket = aAuthority.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return aAuthority;
    const std::string host = aAuthority.substr(0, colon);
    const std::string port = aAuthority.substr(colon + 1);
    if (port.empty())
        return host;
    if (port.size() > 9 || port.find_first_not_of("0123456789") != std::string::npos)
        return aAuthority;  // curl refuses it before anything is sent
    const int number = std::stoi(port);
    return number == 80 ? host : host + ":" + std::to_string(number);
}

namespace {

// The request made on aLoop, which this thread waits for.
std::string TransferOn(TransferLoop& aLoop, const QString& aUrl, const HttpLimits& aLimits, const HttpClient::BodySink& aSink)
{
    struct Waited {
        std::mutex lock;
        std::condition_variable ended;
        bool over = false;
        std::exception_ptr error;
        std::string contentType;
    };
    const auto waited = std::make_shared<Waited>();
    aLoop.Start(aUrl, aLimits, aSink, [waited](std::exception_ptr aError, const std::string& aContentType) {
        const std::lock_guard guard(waited->lock);
        waited->error = std::move(aError);
        waited->contentType = aContentType;
        waited->over = true;
        waited->ended.notify_all();
    });
    std::unique_lock guard(waited->lock);
    waited->ended.wait(guard, [&] { return waited->over; });
    if (waited->error)
        std::rethrow_exception(waited->error);
    return waited->contentType;
}

} // namespace

std::string HttpClient::Transfer(const QString& aUrl, const BodySink& aSink)
{
    // the loop tells every request its end, within a moment of a cancel
    if (TransferLoop* loop = pool ? pool->Loop() : nullptr; loop && !loop->OnLoopThread())
        return TransferOn(*loop, aUrl, limits, aSink);
    const Clock::time_point started = Clock::now();
    if (limits.cancel && *limits.cancel)
        throw HttpCancelled(kCancelledText);
    const RequestTarget target = TargetOf(aUrl);
    const std::string host = HostHeaderOf(target.authority);
    // the host and port, as curl matches connections
    const std::string origin = OriginOf(host);
    LentLine line(pool, origin);
    // a kept line's requests go to one host: its list is made once, not for every image
    if (!line->headers || line->headersHost != host) {
        line->headers = RequestHeaders(host);
        line->headersHost = host;
    }
    Exchange exchange;
    exchange.sink = &aSink;
    exchange.cancel = limits.cancel;
    // The line's easy handle, set back to its defaults and configured afresh: nothing of the last
    // request's settings meets this one, and a new transfer starts from an empty answer. A new
    // handle for every request cost more than a small image's whole transfer (its buffer alone
    // is a large block, taken from the system and given back each time).
    curl_easy_reset(line->easy.get());
    Configure(line->easy.get(), target, line->headers.get(), exchange, limits);
    const RunResult run = Run(*line, exchange, limits);
    // An answer read to its end leaves a connection fit for the next request, a failed status
    // included: a busy server's 503s must not cost a connection each.
    if (run.kept && exchange.headersEnded && !exchange.cancelled)
        line->origin = origin;
    RaiseFailure(line->easy.get(), target, exchange, run, limits, started);
    return exchange.contentType;
}

void HttpClient::Get(const QString& aUrl, const BodySink& aSink)
{
    Transfer(aUrl, aSink);
}

QString HttpClient::GetText(const QString& aUrl)
{
    std::string body;
    const std::string contentType = Transfer(aUrl, [&](const char* aData, size_t aSize) { body.append(aData, aSize); });
    return DecodeText(body, CharsetOf(contentType));
}

} // namespace net
