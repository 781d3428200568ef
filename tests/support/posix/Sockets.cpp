/*
 * Implements the socket calls of the test servers on POSIX descriptors. Listening and connecting
 * share one way to build the loopback address, and both make close-on-exec sockets, as accepting
 * does, so a program a test starts does not inherit them and hold a port or connection open. Apart
 * from ListenOnLoopback, which throws, failures come back as return values or go unreported.
 */
#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

namespace {

sockaddr_in Loopback(int aPort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(aPort));
    return address;
}

} // namespace

Socket ListenOnLoopback(int& aPort, int aBacklog)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted server bind its old port while connections of the earlier one are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = Loopback(aPort);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, aBacklog) != 0) {
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error("the test server could not listen on 127.0.0.1");
    }
    // With aPort 0 the system chose the port at bind, so it is read back; a given port comes back
    // unchanged.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    aPort = ntohs(address.sin_port);
    return listener;
}

int ClosedLoopbackPort()
{
    int port = 0;
    ::close(ListenOnLoopback(port));
    return port;
}

Socket AcceptFrom(Socket aListener)
{
    return ::accept4(aListener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool Readable(Socket aSocket, int aMilliseconds)
{
    pollfd waiting{aSocket, POLLIN, 0};
    // A hang-up or socket error also counts as readable, so the next receive reports it; a timeout
    // or a failed poll gives false.
    return ::poll(&waiting, 1, aMilliseconds) > 0;
}

long ReceiveSome(Socket aSocket, char* aBytes, std::size_t aSize)
{
    return long(::recv(aSocket, aBytes, aSize, 0));
}

long SendSome(Socket aSocket, const char* aBytes, std::size_t aSize)
{
    // Without MSG_NOSIGNAL, sending to a peer that left would raise SIGPIPE and by default end the
    // test program.
    return long(::send(aSocket, aBytes, aSize, MSG_NOSIGNAL));
}

void ResetOnClose(Socket aSocket)
{
    // Lingering on with a time of 0 makes close drop unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(aSocket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void EndSending(Socket aSocket)
{
    ::shutdown(aSocket, SHUT_WR);
}

void Close(Socket aSocket)
{
    ::close(aSocket);
}

Socket BeginConnect(int aPort)
{
    // Non-blocking, so connect returns at once while the handshake goes on.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return kNoSocket;
    sockaddr_in address = Loopback(aPort);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return socket;
}

LookupAnswer LookUpName(const char* aHost)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int answer = ::getaddrinfo(aHost, nullptr, &hints, &found);
    if (found)
        ::freeaddrinfo(found);
    // The number is a getaddrinfo code, not an errno, hence gai_strerror for its text.
    return {answer, answer == 0 ? std::string() : ::gai_strerror(answer)};
}

} // namespace testing_support
