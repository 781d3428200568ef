/*
 * Plays one fixed script to every connection, on a worker thread that the constructor starts and
 * the destructor joins. Serve takes one client at a time, reads up to the empty line that ends the
 * headers, records those bytes under the lock, then runs the script from its first step. Between
 * waits of at most 50 ms it looks at the stopping flag.
 */
#include "tests/support/RawServer.h"

#include "tests/support/Sockets.h"

namespace testing_support {

RawServer::RawServer(std::vector<Step> aScript, int aPort) : script(std::move(aScript)), port(aPort)
{
    // Listening begins before the worker does, so clients can connect, and Port() is final, once
    // the constructor returns.
    listener = ListenOnLoopback(port);
    worker = std::thread([this] { Serve(); });
}

RawServer::~RawServer()
{
    stopping = true;
    worker.join();
    Close(listener);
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
        if (!Readable(listener, 50))
            continue;
        const Socket client = AcceptFrom(listener);
        if (client == kNoSocket)
            continue;
        ++connections;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && !stopping) {
            if (!Readable(client, 50))
                continue;
            const long got = ReceiveSome(client, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, size_t(got));
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            // Recorded before the answer, so a client that has its answer finds its request here.
            // One that left early leaves a partial or empty entry.
            requests.push_back(request);
        }
        bool reset = false;
        for (const Step& step : script) {
            if (const auto* send = std::get_if<Send>(&step)) {
                SendSome(client, send->bytes.data(), send->bytes.size());
            } else if (const auto* pause = std::get_if<Pause>(&step)) {
                const auto until = std::chrono::steady_clock::now() + pause->time;
                while (!stopping && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                // Later steps are not played, and EndSending is skipped so that the close sends
                // the reset alone.
                ResetOnClose(client);
                reset = true;
                break;
            }
        }
        if (!reset)
            EndSending(client);
        Close(client);
    }
}

} // namespace testing_support
