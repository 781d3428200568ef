/*
 * Stands in for a set of file calls within the test program, so that a test can watch them and
 * bend their results. Each wrapper consults one shared setting, may fail with a chosen errno,
 * wait, or change files first, and otherwise passes the call on to the next definition of the same
 * name. Flushes, renames and links are also noted in a shared list; open, sync_file_range and
 * flock leave no entry there. Set starts a fresh round, and one mutex guards everything the
 * threads share.
 */
#include "tests/support/DiskCalls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace disk_calls {
namespace {

// Guards the four variables below it. It is not recursive, so Current and Record must not be
// called while it is held.
std::mutex lock;
std::condition_variable released;
Behaviour behaviour;
std::vector<Call> calls;
std::set<std::string> lockedOnce;

// Hands out a copy, so wrappers test it unlocked; two calls within one wrapper may see different
// settings if Set runs between them.
Behaviour Current()
{
    std::lock_guard guard(lock);
    return behaviour;
}

void Record(Call aCall)
{
    std::lock_guard guard(lock);
    if (behaviour.record)
        calls.push_back(std::move(aCall));
}

// The predicate reads the setting directly because the wait already holds the mutex there; Current
// would lock it a second time. While waiting the mutex is free, so ReleaseFlushes can get in.
void AwaitRelease()
{
    std::unique_lock guard(lock);
    released.wait(guard, [] { return !behaviour.flushesHeld; });
}

// readlink writes no terminating zero, so the string is built from the returned length. Empty when
// the descriptor cannot be read.
std::string PathOfDescriptor(int aFd)
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(aFd)).c_str(), path, sizeof path);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

long long SizeOf(int aFd)
{
    struct stat info{};
    return ::fstat(aFd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

bool EndsWith(const std::string& aText, const std::string& aEnd)
{
    return aText.size() >= aEnd.size() && aText.compare(aText.size() - aEnd.size(), aEnd.size(), aEnd) == 0;
}

// Opening the stream truncates, so a file already under that name loses its content to the planted
// bytes.
void PlantIfAsked(const char* aTo)
{
    if (Current().plantBeforePut && EndsWith(aTo, ".jpg"))
        std::ofstream(aTo, std::ios::binary) << "planted";
}

// RTLD_NEXT skips the definition in this program; calling the function by its plain name from its
// wrapper would recurse without end.
template <typename Function>
Function Next(const char* aName)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, aName));
}

} // namespace

void Set(const Behaviour& aBehaviour)
{
    std::lock_guard guard(lock);
    behaviour = aBehaviour;
    calls.clear();
    lockedOnce.clear();
    // The new setting may no longer hold flushes, so waiting threads must check again.
    released.notify_all();
}

void ReleaseFlushes()
{
    std::lock_guard guard(lock);
    behaviour.flushesHeld = false;
    released.notify_all();
}

std::vector<Call> Recorded()
{
    std::lock_guard guard(lock);
    return calls;
}

} // namespace disk_calls

using namespace disk_calls;

extern "C" int fdatasync(int aFd)
{
    // Noted before the wait, so a test can see a held flush while it is still blocked.
    Record({"flush", PathOfDescriptor(aFd), {}, SizeOf(aFd)});
    AwaitRelease();
    if (Current().ownFlushFails) {
        errno = EIO;
        return -1;
    }
    static const auto next = Next<int (*)(int)>("fdatasync");
    return next(aFd);
}

extern "C" int syncfs(int aFd)
{
    // What a flush of the whole file system covers: everything written so far. The files are
    // looked at by name, not through descriptors that other threads own and may be closing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        const std::string path = PathOfDescriptor(fd);
        struct stat info{};
        // A removed "a.part" shows as "a.part (deleted)", so it fails this test and is taken by
        // the one below.
        if (EndsWith(path, ".part") && ::stat(path.c_str(), &info) == 0)
            Record({"shared flush", path, {}, static_cast<long long>(info.st_size)});
        // a file without a name has only its descriptor to be looked at by: taken as it is when
        // the descriptor still shows it after the look
        if (EndsWith(path, " (deleted)") && ::stat(entry.path().c_str(), &info) == 0 && PathOfDescriptor(fd) == path)
            Record({"shared flush", path, {}, static_cast<long long>(info.st_size)});
    }
    AwaitRelease();
    if (Current().sharedFlushFails) {
        errno = EIO;
        return -1;
    }
    static const auto next = Next<int (*)(int)>("syncfs");
    return next(aFd);
}

extern "C" int sync_file_range(int aFd, off64_t aOffset, off64_t aBytes, unsigned int aFlags)
{
    // An exact comparison: the wait flag combined with others goes through to the system even when
    // flushes are set to fail.
    if (aFlags == SYNC_FILE_RANGE_WAIT_BEFORE && Current().ownFlushFails) {
        errno = EIO;
        return -1;
    }
    static const auto next = Next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    return next(aFd, aOffset, aBytes, aFlags);
}

extern "C" int renameat2(int aFromDir, const char* aFrom, int aToDir, const char* aTo, unsigned aFlags)
{
    // Refused before planting and recording, so a refused call leaves neither a file nor an entry.
    if (Current().noReplaceMissing) {
        errno = EINVAL;
        return -1;
    }
    PlantIfAsked(aTo);
    Record({"rename", aFrom, aTo});
    static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return next(aFromDir, aFrom, aToDir, aTo, aFlags);
}

extern "C" int rename(const char* aFrom, const char* aTo)
{
    PlantIfAsked(aTo);
    Record({"rename", aFrom, aTo});
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    return next(aFrom, aTo);
}

extern "C" int link(const char* aFrom, const char* aTo)
{
    PlantIfAsked(aTo);
    Record({"link", aFrom, aTo});
    static const auto next = Next<int (*)(const char*, const char*)>("link");
    return next(aFrom, aTo);
}

extern "C" int linkat(int aFromDir, const char* aFrom, int aToDir, const char* aTo, int aFlags)
{
    const std::string from = aFrom;
    // With an empty name and this flag, aFromDir is itself the file to link: descriptor 7 is
    // recorded by the path of 7, as is the name "/proc/self/fd/7".
    const bool byDescriptor = (aFlags & AT_EMPTY_PATH) != 0 && from.empty();
    if (byDescriptor && Current().descriptorLinksRefused) {
        errno = ENOENT;
        return -1;
    }
    PlantIfAsked(aTo);
    const std::string descriptors = "/proc/self/fd/";
    Record({"link",
            byDescriptor                          ? PathOfDescriptor(aFromDir)
            : from.rfind(descriptors, 0) == 0 ? PathOfDescriptor(std::atoi(from.c_str() + descriptors.size()))
                                              : from,
            aTo});
    static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return next(aFromDir, aFrom, aToDir, aTo, aFlags);
}

extern "C" int open(const char* aPath, int aFlags, ...)
{
    static const auto next = Next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // The mode argument exists only for these flags, and reading an absent one is undefined.
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a plain non-zero test
    // would also match opening a folder.
    if ((aFlags & O_CREAT) != 0 || (aFlags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, aFlags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if ((aFlags & O_TMPFILE) == O_TMPFILE && Current().noUnnamedFiles) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(aPath, aFlags, mode);
}

// The same call under its large-file name, which some callers reach (one and the same call on
// 64-bit systems)
extern "C" int open64(const char* aPath, int aFlags, ...) __attribute__((alias("open")));

extern "C" int flock(int aFd, int aOperation)
{
    if (Current().discardBeforeFirstLock) {
        const std::string path = PathOfDescriptor(aFd);
        bool first = false;
        {
            std::lock_guard guard(disk_calls::lock);
            // insert reports true only for a path not yet in the set, so a file made again under
            // the same name keeps its name at its next lock, until Set empties the set.
            first = EndsWith(path, ".part") && disk_calls::lockedOnce.insert(path).second;
        }
        if (first)
            ::unlink(path.c_str());
    }
    static const auto next = Next<int (*)(int, int)>("flock");
    return next(aFd, aOperation);
}
