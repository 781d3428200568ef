#include "platform/Files.h"

#include <QDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

[[noreturn]] void Fail(const std::string& aWhat, const std::string& aPath, int aError)
{
    throw std::runtime_error(aWhat + " '" + aPath + "': " + std::strerror(aError));
}

std::string Native(const QString& aPath)
{
    return QFile::encodeName(aPath).toStdString();
}

bool SameFile(int aFd, const std::string& aPath)
{
    struct stat open{}, named{};
    return ::fstat(aFd, &open) == 0 && ::stat(aPath.c_str(), &named) == 0 && open.st_dev == named.st_dev
           && open.st_ino == named.st_ino;
}

} // namespace

QString ExecutableFolder()
{
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("The program's folder is unknown: " + error.message());
    return QFile::decodeName(QByteArray::fromStdString(exe.parent_path().string()));
}

bool FileExists(const QString& aPath)
{
    struct stat info{};
    return ::stat(Native(aPath).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void ForceDirectories(const QString& aPath)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(Native(aPath)), error);
    if (error)
        throw std::runtime_error("The folder '" + aPath.toStdString() + "' could not be created: " + error.message());
}

QString JoinPath(const QString& aFolder, const QString& aName)
{
    return aFolder + QDir::separator() + aName;
}

QString WholeFile::PartialPath(const QString& aFinalPath)
{
    return aFinalPath + QStringLiteral(".part");
}

WholeFile::WholeFile(const QString& aFinalPath) : finalPath(Native(aFinalPath)), partialPath(Native(PartialPath(aFinalPath)))
{
    // The partial file may be renamed or removed by its holder between our open and our lock; a
    // lock on such a file guards nothing, so we open again until the lock is on the file that
    // bears the name.
    for (;;) {
        const int handle = ::open(partialPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (handle < 0)
            Fail("The file could not be created", partialPath, errno);
        if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(handle);
            if (error == EWOULDBLOCK)
                return;  // another writer is fetching it
            Fail("The file could not be locked", partialPath, error);
        }
        if (!SameFile(handle, partialPath)) {
            ::close(handle);
            continue;
        }
        fd = handle;
        break;
    }
    struct stat info{};
    if (::stat(finalPath.c_str(), &info) == 0) {
        // another writer finished it between our caller's look and our lock
        Discard();
        return;
    }
    // What a killed run left behind is started afresh. A new file is not truncated: on ext4 a
    // truncation marks the file for a forced write-out at close, which costs every image a wait.
    struct stat partial{};
    if (::fstat(fd, &partial) == 0 && partial.st_size == 0)
        return;
    if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        Discard();
        Fail("The file could not be emptied", partialPath, error);
    }
}

WholeFile::~WholeFile()
{
    Discard();
}

void WholeFile::Discard()
{
    if (fd < 0)
        return;
    // removed while still locked, so no other writer can take it over half-written
    ::unlink(partialPath.c_str());
    ::close(fd);
    fd = -1;
}

void WholeFile::Write(const char* aData, size_t aSize)
{
    while (aSize > 0) {
        const ssize_t written = ::write(fd, aData, aSize);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            Fail("The file could not be written", partialPath, errno);
        }
        aData += written;
        aSize -= size_t(written);
    }
}

void WholeFile::Commit()
{
    if (::renameat2(AT_FDCWD, partialPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // a file system without no-replace renames: look, then rename, under our lock
            struct stat info{};
            if (::stat(finalPath.c_str(), &info) == 0)
                error = EEXIST;
            else if (::rename(partialPath.c_str(), finalPath.c_str()) == 0)
                error = 0;
            else
                error = errno;
        }
        if (error != 0) {
            Discard();
            Fail("The file could not be put in place", finalPath, error);
        }
    }
    ::close(fd);
    fd = -1;
}

} // namespace platform
