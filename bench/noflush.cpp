// Preloaded into kadrovoz-fetch by the download benchmark to measure what flushing every image to
// the disk costs: every flush then returns at once, and nothing else changes (the early start of
// a large file's writing goes on as before).
#include <dlfcn.h>
#include <fcntl.h>

extern "C" int fdatasync(int)
{
    return 0;
}

extern "C" int syncfs(int)
{
    return 0;
}

extern "C" int sync_file_range(int aFd, off64_t aOffset, off64_t aBytes, unsigned int aFlags)
{
    if (aFlags == SYNC_FILE_RANGE_WAIT_BEFORE)
        return 0;  // the wait that only asks after a flush
    static const auto next = reinterpret_cast<int (*)(int, off64_t, off64_t, unsigned int)>(::dlsym(RTLD_NEXT, "sync_file_range"));
    return next(aFd, aOffset, aBytes, aFlags);
}
