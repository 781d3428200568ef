#include "net/ConnectionPool.h"

#include "net/HttpFailure.h"

#include <iterator>

namespace net {

Line::Line() : multi(curl_multi_init()), easy(curl_easy_init())
{
    if (!multi || !easy)
        throw NotMade("Сетевая библиотека не смогла начать запрос");
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 1L);
}

ConnectionPool::ConnectionPool(std::function<Clock::time_point()> aNow, bool aCloser, std::chrono::milliseconds aIdle)
    : now(std::move(aNow)), idleTime(aIdle)
{
    if (aCloser)
        closer = std::thread([this] { RunCloser(); });
}

ConnectionPool::~ConnectionPool()
{
    {
        const std::lock_guard guard(lock);
        ending = true;
        changed.notify_all();
    }
    if (closer.joinable())
        closer.join();
    // every kept connection closes with its line, outside the lock
    std::vector<std::unique_ptr<Line>> closing;
    {
        const std::lock_guard guard(lock);
        closing.swap(idle);
    }
}

std::unique_ptr<Line> ConnectionPool::Lend(const std::string& aOrigin)
{
    {
        const std::lock_guard guard(lock);
        for (auto line = idle.rbegin(); line != idle.rend(); ++line)
            if ((*line)->origin == aOrigin) {
                std::unique_ptr<Line> lent = std::move(*line);
                idle.erase(std::next(line).base());
                return lent;
            }
    }
    return std::make_unique<Line>();
}

void ConnectionPool::GiveBack(std::unique_ptr<Line> aLine)
{
    if (aLine->origin.empty())
        return;  // closed here, outside the lock
    std::unique_ptr<Line> evicted;
    bool first = false;
    {
        const std::lock_guard guard(lock);
        aLine->idleSince = now();
        first = idle.empty();
        idle.push_back(std::move(aLine));
        if (idle.size() > kKeptConnections) {
            evicted = std::move(idle.front());
            idle.erase(idle.begin());
        }
    }
    // the closer sleeps until the longest idle line is due, which a newer line never is
    if (first)
        changed.notify_all();
}

ConnectionPool::Clock::time_point ConnectionPool::CloseIdle()
{
    std::vector<std::unique_ptr<Line>> expired;
    Clock::time_point next = Clock::time_point::max();
    {
        const std::lock_guard guard(lock);
        const auto at = now();
        for (auto line = idle.begin(); line != idle.end();)
            if (at - (*line)->idleSince >= idleTime) {
                expired.push_back(std::move(*line));
                line = idle.erase(line);
            } else {
                ++line;
            }
        if (!idle.empty())
            next = idle.front()->idleSince + idleTime;
    }
    // closed outside the lock: a close may wait for the network a moment
    return next;
}

std::size_t ConnectionPool::Kept() const
{
    const std::lock_guard guard(lock);
    return idle.size();
}

void ConnectionPool::RunCloser()
{
    for (;;) {
        const Clock::time_point due = CloseIdle();
        std::unique_lock guard(lock);
        if (ending)
            return;
        // a line given back since may be the first to keep: woken then, else when the next is due
        if (idle.empty())
            changed.wait(guard, [this] { return ending || !idle.empty(); });
        else
            changed.wait_until(guard, Clock::now() + (due - now()));
        if (ending)
            return;
    }
}

} // namespace net
