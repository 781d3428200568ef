#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

class TransferLoop;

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

// One easy handle inside a multi handle of its own, lent to one request at a time. The multi
// handle's cache holds the connection the line keeps between requests: a connection cache is
// never used by two threads at once, as curl requires, since no two threads ever hold one line.
// (curl's share interface could put one cache under a lock for every thread, but curl documents
// the shared connection cache as unsupported for concurrent threads.)
struct Line {
    Line();

    // The request headers the easy handle was last given, and the Host they name: the next
    // request to that host sends the same. Released after the handles that point to it.
    HeaderList headers;
    std::string headersHost;
    MultiHandle multi;
    EasyHandle easy;
    std::string origin;  // whom the kept connection leads to; empty while it keeps none
    std::chrono::steady_clock::time_point idleSince;
};

// One for each download slot and one more for the album task reading the next page of its photo
// list while its ten images are on their way: kept fewer, the line that came back last would
// close another's connection, and the next page or image would open a new one, page after page.
inline constexpr std::size_t kKeptConnections = 11;
// How long a kept connection may stay unused before it is closed.
inline constexpr std::chrono::milliseconds kKeptIdle = std::chrono::seconds(20);

// The lines whose connections wait for the next request, for every request of one program that
// is given the pool. At most kKeptConnections are kept, each for at most its idle time (kKeptIdle
// unless given) by the pool's clock; a line whose request did not end with a connection fit to
// keep is closed at once.
class ConnectionPool {
public:
    using Clock = std::chrono::steady_clock;

    // aNow: the clock idle times are read from. With aCloser, a thread of the pool closes each
    // connection when its time is up; without, only CloseIdle does (tests that move the clock).
    // aIdle: how long a connection may stay unused (shorter in tests that watch the closer).
    explicit ConnectionPool(std::function<Clock::time_point()> aNow = &Clock::now, bool aCloser = true,
                            std::chrono::milliseconds aIdle = kKeptIdle);
    // Closes every kept connection and ends the closer.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A line with a connection kept for aOrigin when there is one, the most recently used first,
    // else a new line.
    std::unique_ptr<Line> Lend(const std::string& aOrigin);
    // Keeps aLine's connection when its origin says it has one to keep, else closes it.
    void GiveBack(std::unique_ptr<Line> aLine);
    // Closes the connections unused for the idle time or longer; returns when the next one is due.
    Clock::time_point CloseIdle();
    std::size_t Kept() const;

    // From now on the pool's requests travel on aLoop, over the connections it keeps, unless made
    // on the loop's own thread; set before the pool is first used.
    void TravelOn(TransferLoop* aLoop) { loop = aLoop; }
    TransferLoop* Loop() const { return loop; }

private:
    void RunCloser();

    const std::function<Clock::time_point()> now;
    const std::chrono::milliseconds idleTime;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Line>> idle;  // the longest idle first
    bool ending = false;
    std::thread closer;
    TransferLoop* loop = nullptr;
};

} // namespace net
