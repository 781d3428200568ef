#pragma once

#include "tests/support/Sockets.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace testing_support {

// A loopback server that records the bytes of each request and plays a scripted answer to it,
// one connection at a time. Steps run in order; the connection is closed after the last.
class RawServer {
public:
    struct Send { std::string bytes; };
    struct Pause { std::chrono::milliseconds time; };
    struct Reset {};  // closes with a reset instead of an orderly close
    using Step = std::variant<Send, Pause, Reset>;

    // aPort: the loopback port to listen on; 0 picks a free one.
    explicit RawServer(std::vector<Step> aScript, int aPort = 0);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int Port() const { return port; }
    std::string Url(const std::string& aPath = "/") const;
    // Every request received so far, each up to and including its empty line.
    std::vector<std::string> Requests() const;
    int Connections() const { return connections; }

private:
    void Serve();

    std::vector<Step> script;
    Socket listener = kNoSocket;
    int port = 0;
    std::atomic<bool> stopping = false;
    std::atomic<int> connections = 0;
    mutable std::mutex lock;
    std::vector<std::string> requests;
    std::thread worker;
};

} // namespace testing_support
