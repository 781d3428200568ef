#include "platform/os/System.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <pthread.h>
#include <unistd.h>

namespace os {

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

void* Run(void* aLaunch)
{
    const Launch launch = *static_cast<Launch*>(aLaunch);
    delete static_cast<Launch*>(aLaunch);
    launch.body(launch.argument);
    return nullptr;
}

} // namespace

void StartTaskThread(void (*aBody)(void*), void* aArgument)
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

} // namespace os
