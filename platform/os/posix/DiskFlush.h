#pragma once

#include "platform/os/DiskFlusher.h"

#include <cstdint>

#include <sys/types.h>

namespace os {

// Puts the aSize bytes written to the open file aFd, on the file system of device aDevice, on
// stable storage, with the metadata that finds them, and then puts it in place with aPutInPlace;
// returns what became of both. Small files waiting at the same moment, through aFlusher, on the same ext2/3/4, XFS or btrfs file system share one
// syncfs, which writes the whole file system (other programs' data too) but costs hardly more than
// one file's flush, where a flush each is dominated by the disk's cache flush. A large file flushes
// itself: its own data is most of what it waits for, and a shared flush would also wait for the
// half-written files beside it. The result is each file's own either way: a file whose own data
// failed to be written fails, and a shared flush that fails lets each file flush itself. Other file
// systems flush file by file, and so does every file without aFlusher or once it has stopped.
// A file that shares a flush is put in place one file after another, once its batch's syncfs has
// returned, by a thread of the flusher's or where DiskFlusher::PlaceOn says: ten threads naming
// files in one folder at once only queue for the folder's lock in the kernel, sleeping or
// spinning there.
// aComing: what the file told aFlusher of when it was opened, given up once it is handed over.
DiskFlusher::Settled FlushToDisk(DiskFlusher* aFlusher, int aFd, dev_t aDevice, std::int64_t aSize,
                                 const DiskFlusher::PutInPlace& aPutInPlace, DiskFlusher::Coming aComing = {});
// The same, with aThen called where it ends (see DiskFlusher::FlushThen).
void FlushToDiskThen(DiskFlusher* aFlusher, int aFd, dev_t aDevice, std::int64_t aSize, DiskFlusher::PutInPlace aPutInPlace,
                     DiskFlusher::Then aThen, DiskFlusher::Coming aComing = {});

} // namespace os
