#pragma once

#ifndef _WIN32
#include <shared_mutex>
#endif

namespace os {

// A lock held by many readers at once or by one writer alone, for std::shared_lock and
// std::unique_lock. On Windows it is the system's slim reader/writer lock: the C++ library's
// shared_mutex of mingw-w64 rests on winpthreads' rwlock, whose first use from several threads at
// once can let a writer in beside its readers.
class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
#ifdef _WIN32
    void* slim = nullptr;  // an SRWLOCK: one pointer, unlocked when zero
#else
    std::shared_mutex mutex;
#endif
};

} // namespace os
