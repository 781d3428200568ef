// A relay on loopback that makes a round trip last as long as one across a network: every byte
// is delivered half a round trip late in each direction, and a new connection's first bytes are
// held one round trip more, as the handshake would hold them. This kernel has no netem.
//
//   latency_relay LISTEN_PORT TARGET_PORT ROUND_TRIP_MS
// Prints "ready" once it listens on 127.0.0.1:LISTEN_PORT; runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes held in one direction before the relay stops reading: a fast sender waits, as it would
// for a window to open.
constexpr size_t kHeldAtMost = 8 * 1024 * 1024;

struct Piece {
    Clock::time_point due;
    std::string bytes;
    size_t sent = 0;
    bool end = false;  // the sender closed its side
};

struct Pair;

// One socket of a pair, as epoll reports it.
struct End {
    Pair* pair;
    bool client;
};

struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Piece> held;
    size_t heldBytes = 0;
    bool reading = true;
    bool waitingToWrite = false;
    bool done = false;  // the end has been passed on
};

struct Pair {
    Clock::time_point accepted;
    Direction up;    // client to server
    Direction down;  // server to client
    End clientEnd{this, true};
    End serverEnd{this, false};
};

int epoll = -1;
std::chrono::microseconds halfTrip{0};
std::chrono::microseconds trip{0};
std::set<Pair*> pairs;

void Watch(int aSocket, End* aEnd, bool aRead, bool aWrite, int aOperation = EPOLL_CTL_MOD)
{
    epoll_event event{};
    event.events = (aRead ? uint32_t(EPOLLIN) : 0u) | (aWrite ? uint32_t(EPOLLOUT) : 0u);
    event.data.ptr = aEnd;
    epoll_ctl(epoll, aOperation, aSocket, &event);
}

void Rewatch(Pair& aPair)
{
    // a socket is read for one direction and written for the other
    Watch(aPair.up.from, &aPair.clientEnd, aPair.up.reading, aPair.down.waitingToWrite);
    Watch(aPair.down.from, &aPair.serverEnd, aPair.down.reading, aPair.up.waitingToWrite);
}

void Close(Pair* aPair)
{
    ::close(aPair->up.from);
    ::close(aPair->down.from);
    pairs.erase(aPair);
    delete aPair;
}

void Read(Pair& aPair, Direction& aDirection, bool aUp)
{
    static char buffer[256 * 1024];
    const ssize_t got = ::recv(aDirection.from, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    const auto now = Clock::now();
    Piece piece;
    piece.due = (aUp ? std::max(now, aPair.accepted + trip) : now) + halfTrip;
    if (got <= 0) {
        piece.end = true;
        aDirection.reading = false;
    } else {
        piece.bytes.assign(buffer, size_t(got));
        aDirection.heldBytes += size_t(got);
        if (aDirection.heldBytes >= kHeldAtMost)
            aDirection.reading = false;
    }
    aDirection.held.push_back(std::move(piece));
}

// Passes on what is due; false when the pair is to be closed.
bool Deliver(Direction& aDirection, Clock::time_point aNow)
{
    while (!aDirection.held.empty() && aDirection.held.front().due <= aNow) {
        Piece& piece = aDirection.held.front();
        if (piece.end) {
            ::shutdown(aDirection.to, SHUT_WR);
            aDirection.done = true;
            aDirection.held.pop_front();
            continue;
        }
        const ssize_t put = ::send(aDirection.to, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                aDirection.waitingToWrite = true;
                return true;
            }
            return false;
        }
        piece.sent += size_t(put);
        if (piece.sent < piece.bytes.size()) {
            aDirection.waitingToWrite = true;
            return true;
        }
        aDirection.heldBytes -= piece.bytes.size();
        aDirection.held.pop_front();
        if (!aDirection.reading && aDirection.heldBytes < kHeldAtMost / 2 && !aDirection.done
            && (aDirection.held.empty() || !aDirection.held.back().end))
            aDirection.reading = true;
    }
    aDirection.waitingToWrite = false;
    return true;
}

int Connect(int aPort)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(aPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0)
            ::close(server);
        return -1;
    }
    return server;
}

void Prepare(int aSocket)
{
    ::fcntl(aSocket, F_SETFL, ::fcntl(aSocket, F_GETFL) | O_NONBLOCK);
    int yes = 1;
    ::setsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: latency_relay LISTEN_PORT TARGET_PORT ROUND_TRIP_MS\n");
        return 2;
    }
    const int listenPort = std::atoi(argv[1]);
    const int targetPort = std::atoi(argv[2]);
    trip = std::chrono::microseconds(std::atoi(argv[3]) * 1000);
    halfTrip = trip / 2;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(listenPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("latency_relay: listen");
        return 1;
    }
    epoll = epoll_create1(0);
    End listening{nullptr, false};
    Watch(listener, &listening, true, false, EPOLL_CTL_ADD);
    std::printf("ready\n");
    std::fflush(stdout);

    epoll_event events[256];
    for (;;) {
        // wake for the first piece that falls due
        int timeout = 1000;
        const auto now = Clock::now();
        for (Pair* pair : pairs)
            for (Direction* direction : {&pair->up, &pair->down})
                if (!direction->held.empty() && !direction->waitingToWrite) {
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(direction->held.front().due - now).count();
                    timeout = std::min<int>(timeout, int(std::max<long long>(0, wait)));
                }
        const int ready = epoll_wait(epoll, events, 256, timeout);
        for (int n = 0; n < ready; ++n) {
            End* end = static_cast<End*>(events[n].data.ptr);
            if (!end->pair) {
                const int client = ::accept(listener, nullptr, nullptr);
                if (client < 0)
                    continue;
                const int server = Connect(targetPort);
                if (server < 0) {
                    ::close(client);
                    continue;
                }
                Prepare(client);
                Prepare(server);
                auto* pair = new Pair;
                pair->accepted = Clock::now();
                pair->up.from = pair->down.to = client;
                pair->up.to = pair->down.from = server;
                pairs.insert(pair);
                Watch(client, &pair->clientEnd, true, false, EPOLL_CTL_ADD);
                Watch(server, &pair->serverEnd, true, false, EPOLL_CTL_ADD);
                continue;
            }
            Pair& pair = *end->pair;
            if (!pairs.count(&pair))
                continue;
            if (events[n].events & EPOLLERR) {
                // a reset: the other side learns of it at once
                Close(&pair);
                continue;
            }
            Direction& reading = end->client ? pair.up : pair.down;
            if ((events[n].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && reading.reading)
                Read(pair, reading, end->client);
            if (events[n].events & EPOLLOUT)
                (end->client ? pair.down : pair.up).waitingToWrite = false;
        }
        const auto later = Clock::now();
        for (auto pair = pairs.begin(); pair != pairs.end();) {
            Pair* current = *pair++;
            if (!Deliver(current->up, later) || !Deliver(current->down, later) || (current->up.done && current->down.done)) {
                Close(current);
                continue;
            }
            Rewatch(*current);
        }
    }
}
