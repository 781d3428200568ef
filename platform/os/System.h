#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

// The operating system's services that Kadrovoz needs, in plain C++ and one implementation per system
// (posix/, windows/). Names and paths are UTF-8.
namespace os {

// The system's number for the last failed call (errno, GetLastError) and its text.
int LastError();
std::string ErrorText(int aError);

// A failed call of the system: what() reads "<what> '<path>': <the system's text>".
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& aWhat, const std::string& aPath, int aError)
        : std::runtime_error(aWhat + " '" + aPath + "': " + ErrorText(aError)), code(aError) {}
    int code = 0;
};

// What a failed connection's system number says (errno; on Windows the sockets' WSA numbers,
// which is what the network library reports there), so that each system's numbers for a refused
// or reset connection are classified alike.
enum class SocketFailure { Refused, Reset, TimedOut, Other };
SocketFailure KindOfSocketError(int aError);
// The system's number for a connection that ran out of time, for failures the program itself
// times out, so they read as the system words it.
int TimedOutError();

// The folder that holds the running executable, without a trailing separator.
std::string ExecutableFolder();

// Ends the process at once with aCode: no destructors, no exit handlers, and threads still
// running end wherever they stand.
[[noreturn]] void ExitNow(int aCode);

// Why the system's resolver finds no address for aHost: its own number and text for it, for a
// host the network library could not resolve (which keeps the resolver's reason to itself). The
// name is looked up again, but for at most aLimit. The system's "try again later" reason is the
// answer when that is up, and when the name resolves this time: what failed then failed for a
// moment, and the failure must not read as a name that is not there. Answers nothing once
// *aGiveUp (when given) is true, checked at least every 100 ms.
struct ResolverError {
    int number = 0;
    std::string text;
};
std::optional<ResolverError> HostNotFoundReason(const std::string& aHost, std::chrono::milliseconds aLimit,
                                                const std::atomic<bool>* aGiveUp = nullptr);

} // namespace os
