#pragma once

#include "net/HttpClient.h"
#include "platform/os/TaskThreads.h"

#include <QString>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

struct RunResult;

// Many requests at once on one thread, in the manner of curl's own parallel transfers: one multi
// handle waits for every socket, so no thread sleeps through each answer, and the connections the
// answers allow to keep wait in the handle's cache for the next request to the same host. Each
// request is what HttpClient::Get makes of it (the same request, the same limits, the same errors);
// only where it runs differs.
class TransferLoop {
public:
    // What a request came to: no error once its body is whole, else the error HttpClient::Get
    // would have thrown; and the successful answer's Content-Type.
    using Done = std::function<void(std::exception_ptr aError, const std::string& aContentType)>;

    // aKept: connections kept between requests, at most; each is closed once it has stayed
    // unused for aIdle.
    explicit TransferLoop(std::size_t aKept, std::chrono::milliseconds aIdle = std::chrono::seconds(20));
    // Stops.
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // From any thread: a request for aUrl, within aLimits. aSink gets the body as it arrives and
    // aDone the end, once, after the last of aSink, both on the loop's thread; aDone must not
    // throw. A failure whose words need the resolver asked again is told on a thread of its own,
    // as that may take the connection's whole time limit. A request that cannot start (a bad
    // address, a cancel that has come, a stopped loop) is told on the calling thread, before
    // Start returns.
    void Start(const QString& aUrl, const HttpLimits& aLimits, HttpClient::BodySink aSink, Done aDone);
    // From any thread: aStep runs on the loop's thread between its looks at the transfers, or
    // on the calling thread, before Post returns, once the loop has stopped. aStep must not
    // throw, nor wait for long.
    void Post(std::function<void()> aStep);
    // Whether the calling thread is the loop's, where nothing may wait for long.
    bool OnLoopThread() const;
    // Ends every request (each told HttpCancelled), closes the kept connections and ends the
    // thread; what starts afterwards is told HttpCancelled at once. Not from the loop's thread.
    void Stop();
    // Requests started and not yet told their end; for tests and shut-downs.
    std::size_t Running() const;

private:
    struct Transfer;
    struct Aside;

    void Loop();
    // On the loop's thread: what came in since the last look, added to the multi handle, and
    // the steps posted meanwhile, run.
    void BeginIncoming();
    // On the loop's thread: aTransfer's end, told to its caller.
    void Finish(Transfer* aTransfer, int aResult, bool aStalled);
    static std::exception_ptr ErrorOf(Transfer& aTransfer, const RunResult& aRun);
    static void TellAside(void* aAside);
    // aDone told aError, and the request counted out.
    void Ended(const Done& aDone, const std::exception_ptr& aError, const std::string& aContentType = {});
    // Connections unused for the idle time close with the handle that keeps them.
    void CloseIdleConnections(std::chrono::steady_clock::time_point aNow);

    const std::size_t kept;
    const std::chrono::milliseconds idle;
    mutable std::mutex lock;
    std::vector<std::unique_ptr<Transfer>> incoming;  // under the lock
    std::vector<std::function<void()>> posted;        // under the lock
    bool stopping = false;                            // under the lock
    std::size_t running = 0;                          // under the lock: started and not yet told
    os::TaskThreads aside;  // where ends that need the resolver are told
    struct State;
    std::unique_ptr<State> state;  // the loop thread's own
    std::thread thread;
    std::thread::id loopId;
};

} // namespace net
