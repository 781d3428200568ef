#include "platform/os/WholeFile.h"

#include "platform/os/PartialFiles.h"

#include "platform/os/System.h"
#include "platform/os/posix/DiskFlush.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {

// How much of a file may wait in memory before its writing out to the disk is started.
constexpr off_t kWriteBehind = 512 * 1024;
// The longest a wait for another writer goes without looking whether it was called off.
constexpr std::chrono::milliseconds kLookAgain{50};

[[noreturn]] void Fail(const std::string& aWhat, const std::string& aPath, int aError)
{
    throw SystemError(aWhat, aPath, aError);
}

// The open file is the one that bears the name now: its holder may have renamed or removed it
// between our open and our lock.
bool StillNamed(const struct stat& aOpened, const std::string& aPath)
{
    struct stat named{};
    return ::lstat(aPath.c_str(), &named) == 0 && aOpened.st_dev == named.st_dev && aOpened.st_ino == named.st_ino;
}

void CloseQuietly(int& aFd)
{
    if (aFd >= 0)
        ::close(aFd);
    aFd = -1;
}

// In the folder the writers share (the images' own, or one its caller names above it), so that
// every copy writing there, whichever program folder it runs from, locks the same file. Not an
// image name: those end in ".jpg".
const char kWritersLock[] = ".kadrovoz-writers";

std::string FolderOf(const std::string& aPath)
{
    const size_t slash = aPath.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : aPath.substr(0, slash);
}

std::string NameOf(const std::string& aPath)
{
    const size_t slash = aPath.rfind('/');
    return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

// The image's byte in the folder's lock file. Two names that share a byte only make one writer
// wait for the other, as for a writer of the same image, and then look again.
std::int64_t LockOffsetOf(const std::string& aName)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (char byte : aName) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(hash >> 2);  // positive, and never at the end of the offsets
}

// aLength bytes from aAt; 0 bytes: to the file's end, whatever it grows to.
struct flock Range(short aType, std::int64_t aAt, std::int64_t aLength)
{
    struct flock range{};
    range.l_type = aType;
    range.l_whence = SEEK_SET;
    range.l_start = off_t(aAt);
    range.l_len = off_t(aLength);
    return range;
}

// Open file description locks: held by the open file, not the process, so two writers of one
// program keep apart as two programs do, and let go when the file closes or the program ends.
bool LockByte(int aFd, std::int64_t aAt, short aType)
{
    struct flock range = Range(aType, aAt, 1);
    return ::fcntl(aFd, F_OFD_SETLK, &range) == 0;
}

// Whether the lock in the way of aAt's is that very byte's, another writer's of the image (or of
// an image that shares its byte), rather than a lock of the whole file or none any more.
bool HeldForTheImage(int aFd, std::int64_t aAt)
{
    struct flock range = Range(F_WRLCK, aAt, 1);
    if (::fcntl(aFd, F_OFD_GETLK, &range) != 0)
        return true;
    return range.l_type != F_UNLCK && range.l_start == off_t(aAt) && range.l_len == 1;
}

std::string DescriptorPath(int aFd)
{
    return "/proc/self/fd/" + std::to_string(aFd);
}

} // namespace

WriterLocks::~WriterLocks()
{
    for (auto& [path, file] : files)
        CloseQuietly(file.fd);
}

WriterLocks::Took WriterLocks::Take(const std::string& aPath, std::int64_t aAt)
{
    const std::lock_guard guard(lock);
    if (const auto open = files.find(aPath); open != files.end()) {
        File& file = open->second;
        if (file.held.count(aAt) != 0)
            return Took::Busy;
        if (!LockByte(file.fd, aAt, F_WRLCK))
            return errno == EAGAIN || errno == EACCES ? Took::Busy : Took::No;
        file.held.insert(aAt);
        return Took::Yes;
    }
    constexpr int kRemovalsMetAtMost = 100;
    int removalsMet = 0;
    for (;;) {
        int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        struct stat opened{};
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            CloseQuietly(fd);
            return Took::No;
        }
        if (!LockByte(fd, aAt, F_WRLCK)) {
            const int error = errno;
            // Another program's last writer of the file, about to remove it, holds all of it for
            // a moment: looked at again, on the new file, unless that goes on and on.
            const bool removal = (error == EAGAIN || error == EACCES) && !HeldForTheImage(fd, aAt) && ++removalsMet < kRemovalsMetAtMost;
            CloseQuietly(fd);
            if (removal)
                continue;
            return error == EAGAIN || error == EACCES ? Took::Busy : Took::No;
        }
        // that last writer removed the file between our open and our lock: the byte locks nothing
        if (StillNamed(opened, aPath)) {
            files.emplace(aPath, File{fd, {aAt}});
            return Took::Yes;
        }
        CloseQuietly(fd);
    }
}

void WriterLocks::LetGo(const std::string& aPath, std::int64_t aAt)
{
    const std::lock_guard guard(lock);
    const auto open = files.find(aPath);
    if (open == files.end() || open->second.held.erase(aAt) == 0)
        return;
    File& file = open->second;
    // Our byte first, as a lone writer lets go: of programs that end together, the last to let go
    // then finds every byte free.
    LockByte(file.fd, aAt, F_UNLCK);
    if (!file.held.empty())
        return;
    struct flock whole = Range(F_WRLCK, 0, 0);
    struct stat opened{};
    if (::fcntl(file.fd, F_OFD_SETLK, &whole) == 0 && ::fstat(file.fd, &opened) == 0 && StillNamed(opened, aPath))
        ::unlink(aPath.c_str());
    CloseQuietly(file.fd);
    files.erase(open);
}

NameHolds LookAt(const std::string& aPath)
{
    struct stat info{};
    if (::lstat(aPath.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? NameHolds::Nothing : NameHolds::SomethingElse;
    return S_ISREG(info.st_mode) ? NameHolds::File : NameHolds::SomethingElse;
}

bool UsableFilePath(const std::string& aPath)
{
    constexpr size_t kNameMax = 255;
    constexpr size_t kPathMax = 4096;
    const size_t slash = aPath.rfind('/');
    const size_t nameLength = slash == std::string::npos ? aPath.size() : aPath.size() - slash - 1;
    return nameLength > 0 && nameLength <= kNameMax && aPath.size() < kPathMax
           && WholeFile::PartialPath(aPath).size() < kPathMax;
}

bool KeptAsNamed(const std::string& aName)
{
    return !aName.empty() && aName.find('/') == std::string::npos;
}

void ForceDirectories(const std::string& aPath)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(aPath), error);
    if (error)
        throw std::runtime_error("The folder '" + aPath + "' could not be created: " + error.message());
}

bool WholeFile::NamesByDescriptor()
{
    // the unnamed file takes its name through its descriptor's entry there
    return ::access("/proc/self/fd", X_OK) == 0;
}

bool WholeFile::Acquired() const
{
    return fd >= 0;
}

WholeFile::WholeFile(const std::string& aFinalPath, DiskFlusher* aFlusher, PartialFiles* aHeld, Writers aWriters)
    : finalPath(aFinalPath), partialPath(PartialPath(aFinalPath)), flusher(aFlusher), partials(aHeld),
      lockFolder(std::move(aWriters.lockFolder))
{
    // made and known to the set at one go: a close in between would miss it
    auto guard = Guard();
    if (SetRemoved())
        throw std::runtime_error("The program is closing: the file '" + partialPath + "' is not made");
    if (!TakeUnnamed(aWriters.leftovers))
        TakeNamed();
    guard = {};
    if (fd < 0)
        return;
    struct stat info{};
    if (::lstat(finalPath.c_str(), &info) == 0) {
        // another writer finished it between our caller's look and our lock
        Discard();
        return;
    }
    // What a killed run left behind is started afresh. A new file is not truncated: on ext4 a
    // truncation marks the file for a forced write-out at close, which costs every image a wait.
    if (size != 0) {
        size = 0;
        if (::ftruncate(fd, 0) != 0) {
            const int error = errno;
            Discard();
            Fail("The file could not be emptied", partialPath, error);
        }
    }
    if (!flusher)
        return;
    try {
        coming = flusher->Expect(fd, device);
    } catch (...) {
        // no memory for the flushes' thread, say: the file goes with the failure, as above
        Discard();
        throw;
    }
}

bool WholeFile::TakeUnnamed(Leftovers aLeftovers)
{
    // A named partial file, whatever it is, is dealt with as before: taken over when a killed run
    // left it, waited for when a copy still writes it, refused when it is a link.
    struct stat info{};
    if (aLeftovers == Leftovers::Maybe && (::lstat(partialPath.c_str(), &info) == 0 || errno != ENOENT))
        return false;
    if (!(partials ? partials->namesByDescriptor : NamesByDescriptor()))
        return false;
    // Any failure here, a folder that cannot take files included, is met again by the named
    // file's making, which says so in its own words.
    const int handle = ::open(FolderOf(finalPath).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (handle < 0)
        return false;
    struct stat made{};
    if (::fstat(handle, &made) != 0) {
        ::close(handle);
        return false;
    }
    const std::string lockPath = LockPath();
    const std::int64_t at = LockOffsetOf(LockedName());
    // a writer outside a program's set keeps apart by a set of lock files of its own
    if (!partials)
        ownLocks = std::make_unique<WriterLocks>();
    switch (Locks().Take(lockPath, at)) {
    case WriterLocks::Took::No:
        ::close(handle);
        return false;
    case WriterLocks::Took::Busy:
        // another writer is fetching it
        ::close(handle);
        awaitsWriters = true;
        break;
    case WriterLocks::Took::Yes:
        fd = handle;
        holdsWriters = true;
        device = made.st_dev;
        Hold();
        break;
    }
    lockAt = at;
    unnamed = true;
    return true;
}

WriterLocks& WholeFile::Locks() const
{
    return partials ? partials->writers : *ownLocks;
}

void WholeFile::TakeNamed()
{
    for (;;) {
        // A link planted at the partial name would redirect our bytes to its target: never followed.
        const int handle = ::open(partialPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (handle < 0)
            Fail("The file could not be created", partialPath, errno);
        if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                busyFd = handle;  // another writer is fetching it
                return;
            }
            ::close(handle);
            Fail("The file could not be locked", partialPath, error);
        }
        struct stat opened{};
        if (::fstat(handle, &opened) != 0) {
            const int error = errno;
            ::close(handle);
            Fail("The file could not be examined", partialPath, error);
        }
        // Its holder removed or renamed it between our open and our lock: what we hold is no
        // longer the partial file, and the name is free to be made anew.
        if (opened.st_nlink == 0 || !StillNamed(opened, partialPath)) {
            ::close(handle);
            continue;
        }
        // What was opened decides, not what the name resolves to: a device or a fifo is no
        // partial image, and a file with a second name elsewhere would be written there too.
        // Looked at under the lock, so no earlier writer changes it after the look.
        if (!S_ISREG(opened.st_mode)) {
            ::close(handle);
            throw std::runtime_error("The file '" + partialPath + "' is not a plain file and is not written");
        }
        if (opened.st_nlink > 1) {
            ::close(handle);
            throw std::runtime_error("The file '" + partialPath + "' has other names and is not written");
        }
        fd = handle;
        device = opened.st_dev;
        size = opened.st_size;
        Hold();
        return;
    }
}

WholeFile::~WholeFile()
{
    Discard();
    CloseQuietly(busyFd);
}

bool WholeFile::AwaitOtherWriter(const std::atomic<bool>* aCancel)
{
    if (awaitsWriters)
        return AwaitWriters(aCancel);
    if (busyFd < 0)
        return true;
    // The lock is let go when the other writer closes its file, after its rename or removal, or
    // when its process ends. We only wait for it and never write to what we hold. flock has no
    // time limit of its own, so the lock is asked for again and again, a little less often each
    // time, up to the longest a call-off may wait.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const bool free = ::flock(busyFd, LOCK_EX | LOCK_NB) == 0;
        if (free || (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES && errno != EINTR))
            break;
        if (aCancel && aCancel->load()) {
            CloseQuietly(busyFd);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLookAgain);
    }
    CloseQuietly(busyFd);
    return true;
}

bool WholeFile::AwaitWriters(const std::atomic<bool>* aCancel)
{
    awaitsWriters = false;
    const std::string lockPath = LockPath();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const WriterLocks::Took took = Locks().Take(lockPath, lockAt);
        if (took == WriterLocks::Took::Yes)
            Locks().LetGo(lockPath, lockAt);
        if (took != WriterLocks::Took::Busy)
            return true;
        if (aCancel && aCancel->load())
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLookAgain);
    }
}

void WholeFile::Discard()
{
    if (fd < 0)
        return;
    coming = {};
    {
        const auto guard = Guard();
        // removed while still locked, so no other writer can take it over half-written
        if (!removedForClose && !unnamed)
            ::unlink(partialPath.c_str());
        LetGo();
        // an unnamed file goes with its descriptor, before the image is let go
        CloseQuietly(fd);
        LetGoOfTheImage();
    }
}

std::string WholeFile::LockPath() const
{
    return (lockFolder.empty() ? FolderOf(finalPath) : lockFolder) + "/" + kWritersLock;
}

std::string WholeFile::LockedName() const
{
    if (!lockFolder.empty() && finalPath.size() > lockFolder.size() + 1 && finalPath.compare(0, lockFolder.size(), lockFolder) == 0
        && finalPath[lockFolder.size()] == '/')
        return finalPath.substr(lockFolder.size() + 1);
    return NameOf(finalPath);
}

void WholeFile::LetGoOfTheImage()
{
    if (!holdsWriters)
        return;
    holdsWriters = false;
    Locks().LetGo(LockPath(), lockAt);
}

void WholeFile::RemoveForClose()
{
    // held under our lock, so the name is still ours
    if (!unnamed)
        ::unlink(partialPath.c_str());
    // the image is another writer's to fetch from now on: this one never puts it in place
    LetGoOfTheImage();
    removedForClose = true;
}

void WholeFile::WriteOut(const char* aData, size_t aSize)
{
    while (aSize > 0) {
        const ssize_t written = ::write(fd, aData, aSize);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            Fail("The file could not be written", unnamed ? finalPath : partialPath, errno);
        }
        aData += written;
        aSize -= size_t(written);
        size += off_t(written);
    }
    // The disk starts on what has arrived while the rest is still coming, so the flush before
    // the rename has little left to wait for. Only a start: nothing here waits for the disk.
    if (size - startedOut >= kWriteBehind) {
        ::sync_file_range(fd, startedOut, size - startedOut, SYNC_FILE_RANGE_WRITE);
        startedOut = size;
        // too large by now to share a flush: no batch waits for it
        if (coming && !flusher->Shares(fd, device, size))
            coming = {};
    }
}

// For file systems without no-replace renames. A second name is never made over an existing
// file, so the image takes its name with link and then loses the partial one. Where the file
// system has no second names either, the name is looked at and then renamed to, under our lock:
// every other writer of this image needs that lock to put its own file there.
int WholeFile::PutInPlaceWithoutNoReplace()
{
    if (::link(partialPath.c_str(), finalPath.c_str()) == 0) {
        ::unlink(partialPath.c_str());
        return 0;
    }
    const int error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != EMLINK)
        return error;
    struct stat info{};
    if (::lstat(finalPath.c_str(), &info) == 0)
        return EEXIST;
    return ::rename(partialPath.c_str(), finalPath.c_str()) == 0 ? 0 : errno;
}

void WholeFile::Settle()
{
    // On the disk before it takes its name: after a power cut the name must not stand for an
    // empty or short file, which every later run would skip as done.
    const DiskFlusher::Settled settled = FlushToDisk(flusher, fd, device, size, [this] { return PutInPlace(); }, std::move(coming));
    if (const std::exception_ptr error = Finished(settled.flush, settled.place))
        std::rethrow_exception(error);
}

bool WholeFile::CommitWaits() const
{
    return !flusher || !flusher->Shares(fd, device, size + std::int64_t(pending.size()));
}

void WholeFile::SettleThen(Done aDone)
{
    // the same order as Settle's: on the disk first, then under its name
    FlushToDiskThen(flusher, fd, device, size, [this] { return PutInPlace(); },
                    [this, done = std::move(aDone)](const DiskFlusher::Settled& aSettled) {
                        const std::exception_ptr error = Finished(aSettled.flush, aSettled.place);
                        // the last step: done may end this object
                        done(error);
                    },
                    std::move(coming));
}

int WholeFile::NameUnnamed()
{
    // A second name is never made over an existing file. The descriptor names the file by itself
    // where the system lets the process that made it do so (Linux 6.10 on); elsewhere its entry
    // under /proc does, a walk of four more names for each image. A refusal that the /proc way
    // then mends was the system's, and the program's set takes that way from then on.
    std::atomic<bool>* const throughProc = partials ? &partials->namesThroughProc : nullptr;
    if (!throughProc || !throughProc->load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, finalPath.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        const int error = errno;
        if (error != ENOENT && error != EPERM && error != EINVAL)
            return error;
    }
    if (::linkat(AT_FDCWD, DescriptorPath(fd).c_str(), AT_FDCWD, finalPath.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    if (throughProc)
        throughProc->store(true, std::memory_order_relaxed);
    return 0;
}

int WholeFile::PutInPlace()
{
    const auto guard = Guard();
    if (removedForClose)
        return ECANCELED;
    int error = 0;
    if (unnamed) {
        error = NameUnnamed();
    } else if (::renameat2(AT_FDCWD, partialPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        if (error == EINVAL || error == ENOSYS)
            error = PutInPlaceWithoutNoReplace();
    }
    if (error == 0)
        LetGo();
    return error;
}

std::exception_ptr WholeFile::Finished(int aFlushError, int aPlaceError)
{
    try {
        if (aFlushError != 0) {
            Discard();
            Fail("The file could not be written to the disk", unnamed ? finalPath : partialPath, aFlushError);
        }
        if (aPlaceError != 0) {
            Discard();
            Fail("The file could not be put in place", finalPath, aPlaceError);
        }
    } catch (...) {
        return std::current_exception();
    }
    // under its name by now, so a writer that waited for the image finds it
    CloseQuietly(fd);
    LetGoOfTheImage();
    return nullptr;
}

} // namespace os
