#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// The loopback test servers' sockets, alike on every system: a descriptor on POSIX, a
// SOCKET on Windows. Both call a failed socket -1 (INVALID_SOCKET is ~0).
#ifdef _WIN32
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif
inline constexpr Socket kNoSocket = Socket(-1);

// A socket listening on 127.0.0.1 at aPort, or at a port the system picks when aPort is 0 (a
// server restarted on its old port gives its port); aPort receives the port. Throws when no
// socket can listen.
Socket ListenOnLoopback(int& aPort, int aBacklog = 16);
// The port of a listening socket that nothing listens on any more once this returns: one that
// refuses connections.
int ClosedLoopbackPort();

// kNoSocket when none is waiting, or on an error.
Socket AcceptFrom(Socket aListener);
// Whether bytes (or the end of the stream) are waiting within aMilliseconds.
bool Readable(Socket aSocket, int aMilliseconds);
// As recv and send: bytes moved, 0 at the end of the stream, negative on an error. Sending to a
// peer that left fails; it never raises a signal.
long ReceiveSome(Socket aSocket, char* aBytes, std::size_t aSize);
long SendSome(Socket aSocket, const char* aBytes, std::size_t aSize);
// The close that follows sends a reset rather than an orderly end.
void ResetOnClose(Socket aSocket);
// An orderly end of this side's stream; the peer reads the end of the stream.
void EndSending(Socket aSocket);
void Close(Socket aSocket);

// Begins a connection to 127.0.0.1:aPort without waiting for it to be accepted; kNoSocket when
// it could not even be begun.
Socket BeginConnect(int aPort);

// What the system's resolver answers for aHost when a program asks it itself: its number (0 when
// it finds the name) and the system's text for that number.
struct LookupAnswer {
    int number = 0;
    std::string text;
};
LookupAnswer LookUpName(const char* aHost);

} // namespace testing_support
