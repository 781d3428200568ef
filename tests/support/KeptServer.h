#pragma once

#include "tests/support/Sockets.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A loopback HTTP/1.1 server that keeps its connections open between requests, as web servers
// do, and answers every path with bytes of its own (BodyOf). It records every request's bytes and
// counts connections. Its manners close connections the ways servers do, and a few paths answer
// in ways that must not leave a connection to keep:
//   /status-NNN...     status NNN (404, 500, 503, ...) with a body, the connection left open;
//                      with "-large" after it, a body of kLargeFailedBody bytes
//   /http10...         HTTP/1.0 without keep-alive, the connection left open
//   /http10-keep-alive HTTP/1.0 with "Connection: keep-alive", the connection left open
//   /says-close...     "Connection: close", the connection left open all the same
//   /unframed...       no length: the body ends with the connection
//   /cut...            half the body, then an orderly close
//   /stall...          half the body, then silence until the client gives up
//   /reset-mid-body... half the body, then a reset
// and any of them after "/held" (as "/held/status-500") is answered only once ReleaseHeld is called.
class KeptServer {
public:
    struct Manners {
        int requestsPerConnection = 0;          // closes a connection after this many answers, unannounced (0: never)
        std::chrono::milliseconds idleClose{};  // closes a connection that waits this long for a request (0: never)
        bool sayClose = false;                  // "Connection: close" on every answer, then closes
        int resetsOnReuse = 0;                  // this many requests on a used connection get a reset, no answer
    };

    KeptServer();
    explicit KeptServer(Manners aManners);
    ~KeptServer();
    KeptServer(const KeptServer&) = delete;
    KeptServer& operator=(const KeptServer&) = delete;

    static std::string BodyOf(const std::string& aPath);
    // Far more than any error page: a client need not read it to its end.
    static constexpr size_t kLargeFailedBody = 1 << 20;

    int Port() const { return port; }
    std::string Url(const std::string& aPath) const;
    // Every request received so far, each up to and including its empty line, in arrival order.
    std::vector<std::string> Requests() const;
    int Connections() const { return connections; }
    int OpenConnections() const { return open; }
    // Requests that came on a connection after it had answered with a failed status.
    int RequestsOnFailedConnections() const { return requestsOnFailed; }

    // From now on every request waits until aRequests wait at once, then all of them are
    // answered (0: each at once). The wait ends after 30 seconds whatever came.
    void AnswerTogether(int aRequests);
    // Lets the "/held" requests, those waiting and those to come, be answered.
    void ReleaseHeld();

private:
    void Accept();
    void Serve(Socket aClient);
    void WaitForCompany();
    void WaitForRelease();

    Manners manners;
    Socket listener = kNoSocket;
    int port = 0;
    std::atomic<bool> stopping = false;
    std::atomic<int> connections = 0;
    std::atomic<int> open = 0;
    std::atomic<int> resetsLeft = 0;
    std::atomic<int> requestsOnFailed = 0;
    std::mutex waitLock;
    std::condition_variable waitChanged;
    int together = 0;
    int waiting = 0;
    int batches = 0;
    bool released = false;
    mutable std::mutex lock;
    std::vector<std::string> requests;
    std::vector<std::thread> served;
    std::thread acceptor;
};

} // namespace testing_support
