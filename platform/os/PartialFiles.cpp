#include "platform/os/PartialFiles.h"

#include "platform/os/WholeFile.h"

namespace os {

void PartialFiles::RemoveAll()
{
    std::lock_guard guard(lock);
    for (WholeFile* file : held)
        file->RemoveForClose();
    held.clear();
    removed = true;
}

} // namespace os
