#include "platform/os/WholeFile.h"

#include "platform/os/DiskFlusher.h"
#include "platform/os/PartialFiles.h"

#include "platform/os/System.h"
#include "platform/os/windows/Text.h"

#include <filesystem>
#include <system_error>

#include <windows.h>

namespace os {
namespace {

[[noreturn]] void Fail(const std::string& aWhat, const std::string& aPath, int aError)
{
    throw SystemError(aWhat, aPath, aError);
}

std::filesystem::path PathOf(const std::string& aUtf8)
{
    return std::filesystem::path(Wide(aUtf8));
}

} // namespace

NameHolds LookAt(const std::string& aPath)
{
    // the attributes of the name itself: a link is not followed
    const DWORD attributes = GetFileAttributesW(Wide(aPath).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NameHolds::Nothing : NameHolds::SomethingElse;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return NameHolds::SomethingElse;
    return NameHolds::File;
}

namespace {

bool IsDeviceName(std::wstring aName)
{
    // "con.jpg" and "NUL .txt" name the devices too: only what stands before the first dot,
    // without trailing blanks, counts
    aName = aName.substr(0, aName.find(L'.'));
    while (!aName.empty() && aName.back() == L' ')
        aName.pop_back();
    for (wchar_t& c : aName)
        if (c >= L'a' && c <= L'z')
            c = wchar_t(c - L'a' + L'A');
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"})
        if (aName == device)
            return true;
    if (aName.size() == 4 && (aName.starts_with(L"COM") || aName.starts_with(L"LPT")))
        return (aName[3] >= L'0' && aName[3] <= L'9') || aName[3] == L'\u00B9' || aName[3] == L'\u00B2'
               || aName[3] == L'\u00B3';
    return false;
}

// The system would drop a trailing dot or blank, and read the others as a stream or a device.
bool KeptAsNamedWide(const std::wstring& aName)
{
    if (aName.empty() || aName.back() == L'.' || aName.back() == L' ')
        return false;
    if (aName.find_first_of(L":*?\"<>|\\/") != std::wstring::npos)
        return false;
    for (wchar_t c : aName)
        if (c < 0x20)
            return false;
    return !IsDeviceName(aName);
}

} // namespace

bool KeptAsNamed(const std::string& aName)
{
    return KeptAsNamedWide(Wide(aName));
}

bool UsableFilePath(const std::string& aPath)
{
    constexpr size_t kPathLimit = MAX_PATH;  // with its terminating NUL
    const std::wstring path = Wide(aPath);
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (!KeptAsNamedWide(name))
        return false;
    return path.size() < kPathLimit && Wide(WholeFile::PartialPath(aPath)).size() < kPathLimit;
}

void ForceDirectories(const std::string& aPath)
{
    std::error_code error;
    std::filesystem::create_directories(PathOf(aPath), error);
    if (error)
        throw std::runtime_error("The folder '" + aPath + "' could not be created: " + error.message());
}

bool WholeFile::NamesByDescriptor()
{
    return false;
}

// Every partial file has a name here, so it is always looked for.
WholeFile::WholeFile(const std::string& aFinalPath, DiskFlusher* aFlusher, PartialFiles* aHeld, Writers)
    : finalPath(aFinalPath), partialPath(PartialPath(aFinalPath)), flusher(aFlusher), partials(aHeld)
{
    // made and known to the set at one go: a close in between would miss it
    auto guard = Guard();
    if (SetRemoved())
        throw std::runtime_error("The program is closing: the file '" + partialPath + "' is not made");
    // Shared with nobody but a rename or removal of it, which only its holder does: no other
    // writer, of this copy or another, can open it while it is held. A link at the name is
    // opened as itself, never followed.
    HANDLE handle = CreateFileW(Wide(partialPath).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            busy = true;  // another writer is fetching it
            return;
        }
        Fail("The file could not be created", partialPath, int(error));
    }
    file = handle;
    // what was opened decides: a plain file of its own, not a link and not a second name of another
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || GetFileType(handle) != FILE_TYPE_DISK
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || info.nNumberOfLinks != 1) {
        CloseHandle(handle);
        file = nullptr;
        throw std::runtime_error("The file '" + partialPath + "' is not a plain file of its own and is not written");
    }
    Hold();
    guard = {};
    if (LookAt(finalPath) != NameHolds::Nothing) {
        // another writer finished it between our caller's look and our open
        Discard();
        return;
    }
    // what a killed run left behind is started afresh
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
            const int error = LastError();
            Discard();
            Fail("The file could not be emptied", partialPath, error);
        }
    }
}

WholeFile::~WholeFile()
{
    Discard();
}

bool WholeFile::Acquired() const
{
    return file != nullptr;
}

bool WholeFile::AwaitOtherWriter(const std::atomic<bool>* aCancel)
{
    if (!busy)
        return true;
    // Windows has no wait for another's file: look again until the holder has let go of it, by
    // putting it in place, by removing it, or by ending.
    for (;;) {
        HANDLE probe = CreateFileW(Wide(partialPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            break;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION)
            break;
        if (aCancel && aCancel->load()) {
            busy = false;
            return false;
        }
        Sleep(20);
    }
    busy = false;
    return true;
}

void WholeFile::Discard()
{
    if (!file)
        return;
    {
        const auto guard = Guard();
        // removed while still held, so no other writer can take it over half-written
        if (!removedForClose) {
            FILE_DISPOSITION_INFO remove{TRUE};
            SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
        }
        LetGo();
    }
    CloseHandle(file);
    file = nullptr;
}

void WholeFile::RemoveForClose()
{
    // Through our own handle, while the writer may still be writing to it: the name goes once the
    // handle closes, which the process's end does for it.
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    removedForClose = true;
}

void WholeFile::WriteOut(const char* aData, size_t aSize)
{
    while (aSize > 0) {
        const DWORD chunk = aSize > 0x40000000 ? 0x40000000 : DWORD(aSize);
        DWORD written = 0;
        if (!WriteFile(file, aData, chunk, &written, nullptr))
            Fail("The file could not be written", partialPath, LastError());
        aData += written;
        aSize -= written;
    }
}

void WholeFile::Settle()
{
    // on the disk before it takes its name
    if (!FlushFileBuffers(file)) {
        const int error = LastError();
        Discard();
        Fail("The file could not be written to the disk", partialPath, error);
    }
    int error = 0;
    {
        const auto guard = Guard();
        // without MOVEFILE_REPLACE_EXISTING: a file already under the name is never replaced
        if (removedForClose)
            error = ERROR_OPERATION_ABORTED;
        else if (!MoveFileExW(Wide(partialPath).c_str(), Wide(finalPath).c_str(), MOVEFILE_WRITE_THROUGH))
            error = LastError();
        else
            LetGo();
    }
    if (error != 0) {
        Discard();
        Fail("The file could not be put in place", finalPath, error);
    }
    CloseHandle(file);
    file = nullptr;
}

bool WholeFile::CommitWaits() const
{
    return true;
}

// Every file flushes itself: FlushFileBuffers has no cheaper shared form, nor a thread to share.
void WholeFile::SettleThen(Done aDone)
{
    std::exception_ptr error;
    try {
        Settle();
    } catch (...) {
        error = std::current_exception();
    }
    aDone(error);
}

// Every file flushes itself here: FlushFileBuffers has no cheaper shared form.
struct DiskFlusher::Systems {};

DiskFlusher::DiskFlusher(std::chrono::milliseconds) : systems(std::make_unique<Systems>()) {}

DiskFlusher::~DiskFlusher() = default;

void DiskFlusher::Stop() {}

void DiskFlusher::PlaceOn(Runner) {}

} // namespace os
