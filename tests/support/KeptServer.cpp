/*
 * Answers HTTP requests on the loopback interface so that tests can see how a client reuses, loses
 * and closes connections. One thread accepts, and each connection gets a thread that reads a
 * request head, records it, waits if asked to, and picks its answer by the start of the path. One
 * mutex guards the recorded requests, another the state of the waits. The destructor wakes the
 * waits and joins the threads before it closes the listener.
 */
#include "tests/support/KeptServer.h"

#include <cstring>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// One send may take only part of the bytes, so the rest is offered again; zero or a negative
// result counts as failure.
bool SendAll(Socket aSocket, const std::string& aBytes)
{
    size_t sent = 0;
    while (sent < aBytes.size()) {
        const long put = SendSome(aSocket, aBytes.data() + sent, aBytes.size() - sent);
        if (put <= 0)
            return false;
        sent += size_t(put);
    }
    return true;
}

bool Has(const std::string& aPath, const char* aPrefix)
{
    return aPath.rfind(aPrefix, 0) == 0;
}

} // namespace

KeptServer::KeptServer() : KeptServer(Manners{}) {}

KeptServer::KeptServer(Manners aManners) : manners(aManners), resetsLeft(aManners.resetsOnReuse)
{
    // The listener must exist before the thread that polls it starts.
    listener = ListenOnLoopback(port);
    acceptor = std::thread([this] { Accept(); });
}

KeptServer::~KeptServer()
{
    stopping = true;
    {
        // Notifying under the mutex means a thread that has just found stopping unset is already
        // waiting and cannot miss the wake-up.
        const std::lock_guard<std::mutex> guard(waitLock);
        waitChanged.notify_all();
    }
    // Joined before the connection threads, because the acceptor adds to the list walked next.
    acceptor.join();
    for (std::thread& thread : served)
        thread.join();
    Close(listener);
}

std::string KeptServer::Url(const std::string& aPath) const
{
    return "http://127.0.0.1:" + std::to_string(port) + aPath;
}

std::vector<std::string> KeptServer::Requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

// Zero or less turns the grouping off for requests that arrive later.
void KeptServer::AnswerTogether(int aRequests)
{
    const std::lock_guard<std::mutex> guard(waitLock);
    together = aRequests;
    waiting = 0;
}

void KeptServer::ReleaseHeld()
{
    const std::lock_guard<std::mutex> guard(waitLock);
    // The flag outlasts the wake-up, so a held request that reaches its wait later passes at once.
    released = true;
    waitChanged.notify_all();
}

// Holds requests until a full group is there. With together at 3, the first two wait and the third
// sets waiting back to 0, raises batches and wakes them. Waiters watch the batch number because
// waiting may already be counting the next group.
void KeptServer::WaitForCompany()
{
    std::unique_lock<std::mutex> guard(waitLock);
    if (together <= 0)
        return;
    if (++waiting >= together) {
        waiting = 0;
        ++batches;
        waitChanged.notify_all();
        return;
    }
    const int batch = batches;
    // A request that gives up after 30 seconds leaves the count, so a later group is not let go
    // one short.
    if (!waitChanged.wait_for(guard, std::chrono::seconds(30), [&] { return batches != batch || stopping; }))
        --waiting;
}

void KeptServer::WaitForRelease()
{
    std::unique_lock<std::mutex> guard(waitLock);
    waitChanged.wait_for(guard, std::chrono::seconds(30), [&] { return released || stopping; });
}

// Derives the bytes from the path alone, so a test in the same program can compute the body it
// expects. The length runs from 1000 to 60999: a hash of 125000 leaves 5000 and gives 6000 bytes.
// The high byte is taken because the low bits of such a generator repeat after short periods.
std::string KeptServer::BodyOf(const std::string& aPath)
{
    size_t seed = std::hash<std::string>()(aPath);
    std::string body(1000 + seed % 60000, '\0');
    for (char& byte : body) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = char(seed >> 56);
    }
    return body;
}

void KeptServer::Accept()
{
    while (!stopping) {
        if (!Readable(listener, 20))
            continue;
        const Socket client = AcceptFrom(listener);
        if (client == kNoSocket)
            continue;
        // Counted before the thread starts, so its decrement of open cannot come first.
        ++connections;
        ++open;
        std::lock_guard<std::mutex> guard(lock);
        served.emplace_back([this, client] { Serve(client); });
    }
}

void KeptServer::Serve(Socket aClient)
{
    // Bytes beyond one request head stay here for the next round. Requests are taken to have no
    // body; one would be read as the start of the next request.
    std::string pending;
    int answered = 0;
    auto quietSince = Clock::now();
    bool reset = false;
    bool failed = false;  // this connection has answered with a failed status
    for (;;) {
        size_t end;
        bool closing = false;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            // The idle limit applies only between requests, never to a half-received head, and
            // zero disables it.
            if (stopping || (manners.idleClose.count() > 0 && pending.empty() && Clock::now() - quietSince >= manners.idleClose)) {
                closing = true;
                break;
            }
            if (!Readable(aClient, 10))
                continue;
            char buffer[4096];
            const long got = ReceiveSome(aClient, buffer, sizeof buffer);
            if (got <= 0) {
                closing = true;
                break;
            }
            pending.append(buffer, size_t(got));
        }
        if (closing)
            break;
        const std::string request = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(request);
        }
        if (failed)
            ++requestsOnFailed;
        // The first request on a connection is never reset and uses up none of the count, which
        // spans connections. With resetsOnReuse at 1, the first reused connection sees 1 and is
        // reset, and the next sees 0 and is answered.
        if (answered > 0 && resetsLeft.fetch_sub(1) > 0) {
            reset = true;
            break;
        }
        // For "GET /a HTTP/1.1" the first space is at 3, so the path starts at 4 and runs two
        // characters to the next space.
        const size_t pathStart = request.find(' ') + 1;
        const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
        WaitForCompany();
        // what the path asks for, once a held request may be answered
        std::string manner = path;
        if (Has(manner, "/held")) {
            WaitForRelease();
            // "/held/status-503" goes on as "/status-503", while the body still comes from the
            // full path.
            manner.erase(0, std::strlen("/held"));
        }
        const std::string body = BodyOf(path);
        const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        const std::string half = body.substr(0, body.size() / 2);
        std::string answer;
        bool closeAfter = manners.sayClose;
        // Order matters among these prefixes: "/http10-keep-alive" also begins with "/http10", so
        // it is tested first.
        if (Has(manner, "/status-")) {
            const std::string code = manner.substr(std::strlen("/status-"), 3);
            const char* reason = code == "404" ? "Not Found" : code == "500" ? "Internal Server Error"
                                 : code == "503" ? "Service Unavailable" : "Failed";
            const std::string failedBody = manner.find("-large") != std::string::npos ? std::string(kLargeFailedBody, 'e') : body;
            answer = "HTTP/1.1 " + code + " " + reason + "\r\nContent-Length: " + std::to_string(failedBody.size()) + "\r\n\r\n" + failedBody;
            failed = true;
        } else if (Has(manner, "/http10-keep-alive")) {
            answer = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + length + "\r\n" + body;
        } else if (Has(manner, "/http10")) {
            answer = "HTTP/1.0 200 OK\r\n" + length + "\r\n" + body;
        } else if (Has(manner, "/says-close")) {
            answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + length + "\r\n" + body;
        } else if (Has(manner, "/unframed")) {
            answer = "HTTP/1.1 200 OK\r\n\r\n" + body;
            // With no length given, only the end of the connection tells the client that the body
            // is complete.
            closeAfter = true;
        } else if (Has(manner, "/cut")) {
            // Announces the full length but sends half, so the client can tell that the body was
            // cut short.
            answer = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + half;
            closeAfter = true;
        } else if (Has(manner, "/stall") || Has(manner, "/reset-mid-body")) {
            SendAll(aClient, "HTTP/1.1 200 OK\r\n" + length + "\r\n" + half);
            if (Has(manner, "/reset-mid-body")) {
                reset = true;
                break;
            }
            // silence until the client gives up and closes
            while (!stopping && !Readable(aClient, 20))
                ;
            break;
        } else {
            answer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n" + length + (manners.sayClose ? "Connection: close\r\n" : "") + "\r\n" + body;
        }
        if (!SendAll(aClient, answer))
            break;
        ++answered;
        quietSince = Clock::now();
        // A limit of 2 closes after the second answer, and zero sets no limit. The close is not
        // announced unless sayClose is set.
        if (closeAfter || (manners.requestsPerConnection > 0 && answered >= manners.requestsPerConnection))
            break;
    }
    if (reset)
        ResetOnClose(aClient);
    else
        EndSending(aClient);
    Close(aClient);
    // Lowered after the close, so a connection is no longer counted as open only once its socket
    // has been closed.
    --open;
}

} // namespace testing_support
