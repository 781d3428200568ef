#include "tests/support/RawServer.h"

#include "tests/support/Loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


namespace testing_support {

RawServer::RawServer(std::vector<Step> aScript) : script(std::move(aScript))
{
    listener = ListenOnLoopback(port);
    worker = std::thread([this] { Serve(); });
}

RawServer::~RawServer()
{
    stopping = true;
    worker.join();
    ::close(listener);
}

std::string RawServer::Url(const std::string& aPath) const
{
    return "http://127.0.0.1:" + std::to_string(port) + aPath;
}

std::vector<std::string> RawServer::Requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

void RawServer::Serve()
{
    while (!stopping) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        ++connections;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && !stopping) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, size_t(got));
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(request);
        }
        bool reset = false;
        for (const Step& step : script) {
            if (const auto* send = std::get_if<Send>(&step)) {
                ::send(client, send->bytes.data(), send->bytes.size(), MSG_NOSIGNAL);
            } else if (const auto* pause = std::get_if<Pause>(&step)) {
                const auto until = std::chrono::steady_clock::now() + pause->time;
                while (!stopping && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                linger hard{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                reset = true;
                break;
            }
        }
        if (!reset)
            ::shutdown(client, SHUT_WR);
        ::close(client);
    }
}

} // namespace testing_support
