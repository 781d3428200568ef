#include "net/TransferLoop.h"

#include "net/ConnectionPool.h"
#include "net/Exchange.h"
#include "net/HttpFailure.h"

#include <algorithm>
#include <map>

namespace net {
namespace {

// Easy handles kept for the next requests: each holds a large receive buffer, which a new handle
// for every small image would take from the system and give back each time.
constexpr std::size_t kSpareHandles = 16;

void Tell(const TransferLoop::Done& aDone, const std::exception_ptr& aError, const std::string& aContentType = {})
{
    // a caller's end that throws regardless must not end the loop
    try {
        aDone(aError, aContentType);
    } catch (...) {
    }
}

} // namespace

struct TransferLoop::Aside {
    TransferLoop* loop;
    std::unique_ptr<Transfer> transfer;
    RunResult run;
};

struct TransferLoop::Transfer {
    HttpLimits limits;
    HttpClient::BodySink sink;
    Done done;
    RequestTarget target;
    Exchange exchange;
    EasyHandle easy;
    Clock::time_point started = Clock::now();
};

// What only the loop's thread touches.
struct TransferLoop::State {
    MultiHandle multi;
    std::vector<std::unique_ptr<Transfer>> running;
    std::vector<EasyHandle> spare;
    // the request headers of each host, as long as the loop runs: a transfer points to its host's
    std::map<std::string, HeaderList> headers;
    Clock::time_point lastEnd = Clock::now();
    bool holdsConnections = false;
};

TransferLoop::TransferLoop(std::size_t aKept, std::chrono::milliseconds aIdle)
    : kept(aKept), idle(aIdle), state(std::make_unique<State>())
{
    state->multi.reset(curl_multi_init());
    if (!state->multi)
        throw NotMade("Сетевая библиотека не смогла начать запрос");
    curl_multi_setopt(state->multi.get(), CURLMOPT_MAXCONNECTS, long(kept));
    thread = std::thread([this] { Loop(); });
    loopId = thread.get_id();
}

TransferLoop::~TransferLoop()
{
    Stop();
}

bool TransferLoop::OnLoopThread() const
{
    return std::this_thread::get_id() == loopId;
}

std::size_t TransferLoop::Running() const
{
    const std::lock_guard guard(lock);
    return running;
}

void TransferLoop::Start(const QString& aUrl, const HttpLimits& aLimits, HttpClient::BodySink aSink, Done aDone)
{
    auto transfer = std::make_unique<Transfer>();
    try {
        if (aLimits.cancel && *aLimits.cancel)
            throw HttpCancelled(kCancelledText);
        transfer->target = TargetOf(aUrl);
    } catch (...) {
        Tell(aDone, std::current_exception());
        return;
    }
    transfer->limits = aLimits;
    transfer->sink = std::move(aSink);
    transfer->done = std::move(aDone);
    {
        const std::lock_guard guard(lock);
        if (!stopping) {
            incoming.push_back(std::move(transfer));
            ++running;
        }
        // the loop looks at what came in after every step of its own, so it wakes only for others
        if (!transfer && !OnLoopThread())
            curl_multi_wakeup(state->multi.get());
    }
    if (transfer)
        Tell(transfer->done, std::make_exception_ptr(HttpCancelled(kCancelledText)));
}

void TransferLoop::Post(std::function<void()> aStep)
{
    {
        const std::lock_guard guard(lock);
        if (!stopping) {
            posted.push_back(std::move(aStep));
            if (!OnLoopThread())
                curl_multi_wakeup(state->multi.get());
            return;
        }
    }
    aStep();
}

void TransferLoop::Stop()
{
    {
        const std::lock_guard guard(lock);
        if (stopping)
            return;
        stopping = true;
        curl_multi_wakeup(state->multi.get());
    }
    if (thread.joinable())
        thread.join();
    aside.Join();
}

void TransferLoop::BeginIncoming()
{
    std::vector<std::unique_ptr<Transfer>> taken;
    std::vector<std::function<void()>> steps;
    {
        const std::lock_guard guard(lock);
        taken.swap(incoming);
        steps.swap(posted);
    }
    for (const std::function<void()>& step : steps)
        step();
    for (std::unique_ptr<Transfer>& transfer : taken) {
        Transfer* const made = transfer.get();
        try {
            if (!state->spare.empty()) {
                made->easy = std::move(state->spare.back());
                state->spare.pop_back();
                curl_easy_reset(made->easy.get());
            } else {
                made->easy.reset(curl_easy_init());
                if (!made->easy)
                    throw NotMade("Сетевая библиотека не смогла начать запрос");
            }
            const std::string host = HostHeaderOf(made->target.authority);
            HeaderList& headers = state->headers[host];
            if (!headers)
                headers = RequestHeaders(host);
            made->exchange.sink = &made->sink;
            made->exchange.cancel = made->limits.cancel;
            Configure(made->easy.get(), made->target, headers.get(), made->exchange, made->limits);
            curl_easy_setopt(made->easy.get(), CURLOPT_PRIVATE, made);
            curl_easy_setopt(made->easy.get(), CURLOPT_MAXAGE_CONN, long(std::max<long long>(1, idle.count() / 1000)));
            if (curl_multi_add_handle(state->multi.get(), made->easy.get()) != CURLM_OK)
                throw NotMade("Сетевая библиотека не смогла начать запрос");
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            const Done done = std::move(made->done);
            transfer.reset();
            Ended(done, error);
            continue;
        }
        state->running.push_back(std::move(transfer));
        state->holdsConnections = true;
    }
}

void TransferLoop::Finish(Transfer* aTransfer, int aResult, bool aStalled)
{
    curl_multi_remove_handle(state->multi.get(), aTransfer->easy.get());
    const auto at = std::find_if(state->running.begin(), state->running.end(),
                                 [&](const std::unique_ptr<Transfer>& aEach) { return aEach.get() == aTransfer; });
    std::unique_ptr<Transfer> transfer = std::move(*at);
    state->running.erase(at);
    state->lastEnd = Clock::now();
    RunResult run;
    run.result = CURLcode(aResult);
    run.stalled = aStalled;
    if (LooksUpAgain(run, transfer->exchange)) {
        // the resolver asked again may take the connection's whole time limit: not here
        auto ended = std::make_unique<Aside>(Aside{this, std::move(transfer), run});
        try {
            aside.Start(&TellAside, ended.get());
            ended.release();
        } catch (...) {
            // no thread to be had: told here, late rather than never
            TellAside(ended.release());
        }
        return;
    }
    const std::exception_ptr error = ErrorOf(*transfer, run);
    const Done done = std::move(transfer->done);
    const std::string contentType = std::move(transfer->exchange.contentType);
    // A failed transfer's handle goes with it: curl keeps the system's error of the last failure
    // in the handle, and a later failure of another kind would be read with it.
    if (!error && state->spare.size() < kSpareHandles)
        state->spare.push_back(std::move(transfer->easy));
    // the caller's sink and what it holds go before the caller hears of the end
    transfer.reset();
    Ended(done, error, contentType);
}

std::exception_ptr TransferLoop::ErrorOf(Transfer& aTransfer, const RunResult& aRun)
{
    try {
        RaiseFailure(aTransfer.easy.get(), aTransfer.target, aTransfer.exchange, aRun, aTransfer.limits, aTransfer.started);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void TransferLoop::TellAside(void* aAside)
{
    const std::unique_ptr<Aside> ended(static_cast<Aside*>(aAside));
    const std::exception_ptr error = ErrorOf(*ended->transfer, ended->run);
    const Done done = std::move(ended->transfer->done);
    ended->transfer.reset();
    ended->loop->Ended(done, error);
}

void TransferLoop::Ended(const Done& aDone, const std::exception_ptr& aError, const std::string& aContentType)
{
    Tell(aDone, aError, aContentType);
    // counted out once told, so that a shut-down that waits for none sees the caller's end done
    const std::lock_guard guard(lock);
    --running;
}

void TransferLoop::CloseIdleConnections(Clock::time_point aNow)
{
    if (!state->holdsConnections || !state->running.empty() || aNow - state->lastEnd < idle)
        return;
    MultiHandle fresh(curl_multi_init());
    if (!fresh)
        return;  // kept a while longer, until a handle can be had
    curl_multi_setopt(fresh.get(), CURLMOPT_MAXCONNECTS, long(kept));
    // Start wakes the handle it finds here: the old one goes only once no thread can be in it
    {
        const std::lock_guard guard(lock);
        state->multi.swap(fresh);
    }
    fresh.reset();
    state->holdsConnections = false;
}

void TransferLoop::Loop()
{
    for (;;) {
        bool ending = false;
        {
            const std::lock_guard guard(lock);
            ending = stopping;
        }
        if (ending)
            break;
        BeginIncoming();
        int stillRunning = 0;
        curl_multi_perform(state->multi.get(), &stillRunning);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(state->multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* done = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
            const CURLcode result = message->data.result;
            if (done)
                Finish(done, result, false);
        }
        const Clock::time_point now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        std::vector<std::pair<Transfer*, bool>> ended;  // the transfer, and whether it stalled
        for (const std::unique_ptr<Transfer>& each : state->running) {
            if (each->exchange.Cancelled()) {
                ended.emplace_back(each.get(), false);
                continue;
            }
            if (const auto patience = PatienceLeft(each->exchange, each->limits, now)) {
                if (patience->count() == 0) {
                    ended.emplace_back(each.get(), true);
                    continue;
                }
                wait = std::min(wait, *patience);
            }
            if (each->limits.cancel)
                wait = std::min(wait, kCancelCheck);
        }
        for (const auto& [transfer, stalled] : ended)
            Finish(transfer, CURLE_OK, stalled);
        if (!ended.empty())
            continue;
        CloseIdleConnections(now);
        if (state->running.empty() && state->holdsConnections)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(state->lastEnd + idle - now));
        {
            // what came in meanwhile is begun before the loop sleeps
            const std::lock_guard guard(lock);
            if (!incoming.empty() || !posted.empty() || stopping)
                continue;
        }
        curl_multi_poll(state->multi.get(), nullptr, 0, int(std::max<long long>(1, wait.count())), nullptr);
    }
    // every request still here ends as a cancelled one
    BeginIncoming();
    while (!state->running.empty()) {
        state->running.back()->exchange.cancelled = true;
        Finish(state->running.back().get(), CURLE_OK, false);
    }
    state->spare.clear();
    const std::lock_guard guard(lock);
    state->multi.reset();
}

} // namespace net
