// The HTTP client reading any answer from a real loopback server: status lines, headers, chunked
// framing and charsets. Every answer ends in text or in an HttpError, never a crash or a hang.
#include "net/HttpClient.h"
#include "tests/support/Sockets.h"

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
            const testing_support::Socket client = testing_support::AcceptFrom(listener);
            if (client == testing_support::kNoSocket)
                continue;
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const long got = testing_support::ReceiveSome(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> guard(lock);
                reply = answer;
            }
            testing_support::SendSome(client, reply.data(), reply.size());
            testing_support::EndSending(client);
            testing_support::Close(client);
        }
    }
    testing_support::Socket listener = testing_support::kNoSocket;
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
        net::HttpClient client({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
        client.GetText(QStringLiteral("http://127.0.0.1:%1/feed").arg(server.port));
    } catch (const net::HttpError&) {
    }
    return 0;
}
