#include "tests/support/Sockets.h"

#include "platform/os/System.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

namespace testing_support {

namespace {

// Winsock serves a process only once it is started; libcurl starts it too, but a test server may
// listen before the first transfer.
void StartWinsock()
{
    // Runs once per process, even when several threads call; a failure is remembered too, so later
    // calls throw again.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("Winsock did not start");
}

sockaddr_in Loopback(int aPort)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(u_short(aPort));
    return address;
}

} // namespace

// With aPort 0 the system picks a free port, and aPort is overwritten with the real one. The
// caller must close the returned socket.
Socket ListenOnLoopback(int& aPort, int aBacklog)
{
    StartWinsock();
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Windows' SO_REUSEADDR would let another program take the port away; exclusive use is the
    // meaning POSIX's has
    BOOL yes = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address = Loopback(aPort);
    if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, aBacklog) != 0) {
        if (listener != INVALID_SOCKET)
            ::closesocket(listener);
        throw std::runtime_error("the test server could not listen on 127.0.0.1");
    }
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    aPort = ntohs(address.sin_port);
    return listener;
}

int ClosedLoopbackPort()
{
    int port = 0;
    ::closesocket(ListenOnLoopback(port));
    return port;
}

Socket AcceptFrom(Socket aListener)
{
    const SOCKET client = ::accept(aListener, nullptr, nullptr);
    return client == INVALID_SOCKET ? kNoSocket : client;
}

// Also true when the peer has closed or the connection has failed, as the next receive then
// returns without blocking. A timeout and a failed poll both give false.
bool Readable(Socket aSocket, int aMilliseconds)
{
    WSAPOLLFD waiting{aSocket, POLLRDNORM, 0};
    return ::WSAPoll(&waiting, 1, aMilliseconds) > 0;
}

long ReceiveSome(Socket aSocket, char* aBytes, std::size_t aSize)
{
    return ::recv(aSocket, aBytes, int(aSize), 0);
}

long SendSome(Socket aSocket, const char* aBytes, std::size_t aSize)
{
    return ::send(aSocket, aBytes, int(aSize), 0);
}

void ResetOnClose(Socket aSocket)
{
    // Lingering switched on with a time of 0 makes closesocket drop unsent data and reset the
    // connection instead of closing it in the normal way.
    linger hard{1, 0};
    ::setsockopt(aSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

void EndSending(Socket aSocket)
{
    ::shutdown(aSocket, SD_SEND);
}

void Close(Socket aSocket)
{
    ::closesocket(aSocket);
}

Socket BeginConnect(int aPort)
{
    StartWinsock();
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET)
        return kNoSocket;
    // Set before connect, which then returns without waiting for the connection. Its result is not
    // looked at, so a returned socket is not necessarily a connected one.
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    sockaddr_in address = Loopback(aPort);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return socket;
}

LookupAnswer LookUpName(const char* aHost)
{
    StartWinsock();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // the resolver answers with a Winsock number, whose words are in the system's message table
    const int answer = ::getaddrinfo(aHost, nullptr, &hints, &found);
    if (found)
        ::freeaddrinfo(found);
    return {answer, answer == 0 ? std::string() : os::ErrorText(answer)};
}

} // namespace testing_support
