#include "platform/os/PartialFiles.h"

#include "platform/os/WholeFile.h"

namespace os {

PartialFiles::PartialFiles() : namesByDescriptor(WholeFile::NamesByDescriptor())
{
}

void PartialFiles::RemoveAll()
{
    const std::unique_lock guard(lock);
    // no file is made, put in place or removed meanwhile, so held stands still
    for (WholeFile* file : held)
        file->RemoveForClose();
    held.clear();
    removed = true;
}

} // namespace os
