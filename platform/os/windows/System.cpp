/*
 * Gives the rest of the program the system's services: text conversion, error texts, detached
 * threads, process exit, a reader-writer lock, a trial name lookup and the sorting of socket
 * errors. Callers keep UTF-8 text; host names go through Wide on their way to the system, and
 * system messages and the program's path come back through Utf8. A new thread gets its work
 * through a heap record that passes from StartDetached to Run.
 */
#include "platform/os/System.h"
#include "platform/os/Resolver.h"
#include "platform/os/SharedMutex.h"
#include "platform/os/Threads.h"

#include "platform/os/windows/Text.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace os {

std::wstring Wide(const std::string& aUtf8)
{
    // The system call treats a length of zero as an error, so empty text is answered here.
    if (aUtf8.empty())
        return {};
    // The first call only measures and the second fills. The explicit length keeps a terminating
    // NUL out of the count, and without MB_ERR_INVALID_CHARS malformed UTF-8 is replaced instead
    // of failing the call.
    const int length = MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), int(aUtf8.size()), nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), int(aUtf8.size()), wide.data(), length);
    return wide;
}

std::string Utf8(const std::wstring& aWide)
{
    if (aWide.empty())
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, aWide.data(), int(aWide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, aWide.data(), int(aWide.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// To be called straight after the failure: a later system call on the same thread may overwrite
// the code.
int LastError()
{
    return int(GetLastError());
}

std::string ErrorText(int aError)
{
    wchar_t* text = nullptr;
    // The system allocates the buffer, which LocalFree must release. Inserts are ignored because
    // no arguments are passed for placeholders such as %1.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(aError), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || !text)
        return "system error " + std::to_string(aError);
    std::wstring message(text, length);
    LocalFree(text);
    // the system's texts end with a full stop and a line break; ours add their own
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return Utf8(message);
}

std::string ExecutableFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            throw SystemError("The program's folder is unknown", "", LastError());
        // A path that was cut short returns the full buffer size, so only a smaller length proves
        // it whole. With 260 characters, a result of 260 means another try with 520.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    // The separator goes too: "C:\app\run.exe" gives "C:\app".
    return Utf8(path.substr(0, path.find_last_of(L"\\/")));
}

namespace {

constexpr SIZE_T kStackSize = 512 * 1024;

struct Launch {
    void (*body)(void*);
    void* argument;
};

DWORD WINAPI Run(void* aLaunch)
{
    const Launch launch = *static_cast<Launch*>(aLaunch);
    // Freed before the body runs, so a body that never returns does not keep the record.
    delete static_cast<Launch*>(aLaunch);
    launch.body(launch.argument);
    return 0;
}

} // namespace

void threads::StartDetached(void (*aBody)(void*), void* aArgument)
{
    auto launch = std::make_unique<Launch>(Launch{aBody, aArgument});
    // With this flag the size is the address space reserved, not memory committed at the start.
    HANDLE thread = CreateThread(nullptr, kStackSize, &Run, launch.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread)
        throw SystemError("A background task could not be started", "", LastError());
    // the new thread owns it now, and nobody waits for it
    launch.release();
    // Closing the handle does not stop the thread.
    CloseHandle(thread);
}

void ExitNow(int aCode)
{
    // ExitProcess would first run every library's detach code while other threads still hold
    // its locks; terminating skips all that, as a killed copy does
    TerminateProcess(GetCurrentProcess(), UINT(aCode));
    ExitProcess(UINT(aCode));
}

namespace {

PSRWLOCK Slim(void*& aLock)
{
    static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) == alignof(void*));
    // The pointer variable itself is the lock's storage; its value is never followed as an
    // address.
    return reinterpret_cast<PSRWLOCK>(&aLock);
}

} // namespace

void SharedMutex::lock()
{
    AcquireSRWLockExclusive(Slim(slim));
}

void SharedMutex::unlock()
{
    ReleaseSRWLockExclusive(Slim(slim));
}

void SharedMutex::lock_shared()
{
    // Not recursive: a thread that already holds the lock must not ask for it again, in either
    // mode.
    AcquireSRWLockShared(Slim(slim));
}

void SharedMutex::unlock_shared()
{
    ReleaseSRWLockShared(Slim(slim));
}

namespace resolver {

// An empty result means the name resolved; the addresses themselves are dropped.
std::optional<ResolverError> LookUpOnce(const std::string& aHost)
{
    WSADATA version;
    if (const int error = WSAStartup(MAKEWORD(2, 2), &version); error != 0)
        return ResolverError{error, ErrorText(error)};
    addrinfoW hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfoW* found = nullptr;
    const int error = GetAddrInfoW(Wide(aHost).c_str(), nullptr, &hints, &found);
    if (found)
        FreeAddrInfoW(found);
    // Balances the WSAStartup above, on success and failure alike.
    WSACleanup();
    if (error == 0)
        return std::nullopt;
    return ResolverError{error, ErrorText(error)};
}

ResolverError TryAgainLater()
{
    return {WSATRY_AGAIN, ErrorText(WSATRY_AGAIN)};
}

} // namespace resolver

} // namespace os

namespace os {

SocketFailure KindOfSocketError(int aError)
{
    switch (aError) {
    case WSAECONNREFUSED:
        return SocketFailure::Refused;
    case WSAECONNRESET:
    // what a send on a connection that the peer reset reports, where POSIX says EPIPE
    case WSAECONNABORTED:
        return SocketFailure::Reset;
    case WSAETIMEDOUT:
        return SocketFailure::TimedOut;
    default:
        return SocketFailure::Other;
    }
}

int TimedOutError()
{
    return WSAETIMEDOUT;
}

} // namespace os
