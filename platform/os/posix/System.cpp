/*
 * Thin POSIX backing for errors, threads, locks, host lookups and socket failures. Most functions
 * wrap one system call and keep no state between calls. Failures come back as thrown runtime_error
 * from the folder and thread functions, and as a returned value from the resolver. Starting a
 * thread takes a handover: a small heap record carries the body and its argument across
 * pthread_create to Run.
 */
#include "platform/os/System.h"
#include "platform/os/Resolver.h"
#include "platform/os/SharedMutex.h"
#include "platform/os/Threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/socket.h>

namespace os {

// Read it right after the call that failed, since a later library call may overwrite errno.
int LastError()
{
    return errno;
}

std::string ErrorText(int aError)
{
    return std::strerror(aError);
}

std::string ExecutableFolder()
{
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("The program's folder is unknown: " + error.message());
    return exe.parent_path().string();
}

namespace {

// 524,288 bytes for each detached thread, so a body with deep recursion or large local arrays
// would overflow it.
constexpr size_t kStackSize = 512 * 1024;

class ThreadAttributes {
public:
    ThreadAttributes()
    {
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, kStackSize);
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t attributes;
};

struct Launch {
    void (*body)(void*);
    void* argument;
};

// The record is copied and freed before the body runs, so it does not leak even if the body ends
// the thread without returning.
void* Run(void* aLaunch)
{
    const Launch launch = *static_cast<Launch*>(aLaunch);
    delete static_cast<Launch*>(aLaunch);
    launch.body(launch.argument);
    return nullptr;
}

} // namespace

// Nobody can join the thread, so aArgument must stay valid for as long as the body uses it. When
// creation fails the body never runs, and launch still owns the record and frees it during the
// throw.
void threads::StartDetached(void (*aBody)(void*), void* aArgument)
{
    ThreadAttributes settings;
    auto launch = std::make_unique<Launch>(Launch{aBody, aArgument});
    pthread_t id;
    const int error = pthread_create(&id, &settings.attributes, &Run, launch.get());
    if (error != 0)
        throw std::runtime_error(std::string("A background task could not be started: ") + std::strerror(error));
    // the new thread owns it now
    launch.release();
}

void ExitNow(int aCode)
{
    ::_exit(aCode);
}

void SharedMutex::lock()
{
    mutex.lock();
}

void SharedMutex::unlock()
{
    mutex.unlock();
}

void SharedMutex::lock_shared()
{
    mutex.lock_shared();
}

void SharedMutex::unlock_shared()
{
    mutex.unlock_shared();
}

namespace resolver {

std::optional<ResolverError> LookUpOnce(const std::string& aHost)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(aHost.c_str(), nullptr, &hints, &found);
    // Saved at once, because freeaddrinfo or strerror could change errno before it is read below.
    const int systemError = errno;
    if (found)
        ::freeaddrinfo(found);
    if (error == 0)
        return std::nullopt;
    // EAI_SYSTEM only says that the reason is in errno; other codes belong to getaddrinfo's own
    // numbering and need gai_strerror.
    if (error == EAI_SYSTEM && systemError != 0)
        return ResolverError{systemError, std::strerror(systemError)};
    return ResolverError{error, ::gai_strerror(error)};
}

ResolverError TryAgainLater()
{
    return {EAI_AGAIN, ::gai_strerror(EAI_AGAIN)};
}

} // namespace resolver

} // namespace os

namespace os {

SocketFailure KindOfSocketError(int aError)
{
    switch (aError) {
    case ECONNREFUSED:
        return SocketFailure::Refused;
    // EPIPE comes from writing to a connection that is already closed, so it counts as a reset
    // too.
    case ECONNRESET:
    case EPIPE:
        return SocketFailure::Reset;
    case ETIMEDOUT:
        return SocketFailure::TimedOut;
    default:
        return SocketFailure::Other;
    }
}

int TimedOutError()
{
    return ETIMEDOUT;
}

} // namespace os
