// The HTTP client reading any answer from a real loopback server: status lines, headers, chunked
// framing and charsets. Every answer ends in text or in an HttpError, never a crash or a hang.
#include "platform/HttpClient.h"
#include "tests/support/Loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Serves whatever answer it is given to the next connection, then closes it.
class AnswerServer {
public:
    AnswerServer()
    {
        listener = testing_support::ListenOnLoopback(port);
        std::thread([this] { Serve(); }).detach();
    }
    void SetAnswer(std::string aAnswer)
    {
        std::lock_guard<std::mutex> guard(lock);
        answer = std::move(aAnswer);
    }
    int port = 0;

private:
    void Serve()
    {
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> guard(lock);
                reply = answer;
            }
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }
    int listener = -1;
    std::mutex lock;
    std::string answer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    static AnswerServer server;
    (void)initialised;
    server.SetAnswer(std::string(reinterpret_cast<const char*>(aData), aSize));
    try {
        platform::HttpClient client({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
        client.GetText(QStringLiteral("http://127.0.0.1:%1/feed").arg(server.port));
    } catch (const platform::HttpError&) {
    }
    return 0;
}
