#include "platform/os/WholeFile.h"

#include "platform/os/PartialFiles.h"

#include <algorithm>

namespace os {
namespace {

// A 2 MB image takes 16 writes instead of 128, and ten transfers at once hold under 2 MB for it;
// twice as much bought no speed and cost the program twice the memory.
constexpr size_t kGathered = 128 * 1024;

} // namespace

WholeFile::WholeFile(const std::string& aFinalPath, DiskFlusher* aFlusher, PartialFiles* aHeld)
    : WholeFile(aFinalPath, aFlusher, aHeld, Writers())
{
}

void WholeFile::Write(const char* aData, size_t aSize)
{
    if (pending.size() + aSize > kGathered && !pending.empty()) {
        WriteOut(pending.data(), pending.size());
        pending.clear();
    }
    if (aSize >= kGathered) {
        WriteOut(aData, aSize);
        return;
    }
    // Grown as the bytes come, up to the gathered size: a small image is handed over in one
    // piece, and a buffer of the full size for it cost more in the allocator (which returns
    // such a block to the system at each free) than its transfer did.
    if (const size_t wanted = pending.size() + aSize; wanted > pending.capacity())
        pending.reserve(std::min(kGathered, std::max(wanted, 2 * pending.capacity())));
    pending.insert(pending.end(), aData, aData + aSize);
}

std::shared_lock<SharedMutex> WholeFile::Guard() const
{
    return partials ? std::shared_lock<SharedMutex>(partials->lock) : std::shared_lock<SharedMutex>();
}

bool WholeFile::SetRemoved() const
{
    return partials && partials->removed;
}

void WholeFile::Hold()
{
    if (partials) {
        const std::lock_guard guard(partials->heldLock);
        partials->held.push_back(this);
    }
}

void WholeFile::LetGo()
{
    if (partials) {
        const std::lock_guard guard(partials->heldLock);
        std::erase(partials->held, this);
    }
}

void WholeFile::Commit()
{
    if (!pending.empty())
        WriteOut(pending.data(), pending.size());
    // a task waiting for the disk holds no buffer
    std::vector<char>().swap(pending);
    Settle();
}

void WholeFile::CommitThen(Done aDone)
{
    try {
        if (!pending.empty())
            WriteOut(pending.data(), pending.size());
    } catch (...) {
        aDone(std::current_exception());
        return;
    }
    std::vector<char>().swap(pending);
    SettleThen(std::move(aDone));
}

} // namespace os
