#pragma once

#include "download/DownloadProgress.h"
#include "download/DownloadQueue.h"
#include "download/DownloadSlots.h"
#include "net/ConnectionPool.h"
#include "net/HttpClient.h"
#include "net/Retries.h"
#include "net/TransferLoop.h"
#include "platform/Files.h"
#include "platform/Thread.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

// What every download task of a program shares: the download slots, what the downloads have done,
// the folder the albums go under, the time limits, and the engine's threads, flushes and partial
// files. Copied into each task, which so holds what it uses for as long as it runs.
struct TDownloadContext {
    std::shared_ptr<TDownloadSlots> downloadSlots;
    std::shared_ptr<TDownloadProgress> progress;  // touched on the GUI thread only
    // The folder the owners' folders go under: the window's image folder (beside the program or
    // in the pictures folder), or the backup's --folder or current folder.
    QString imageFolder;
    net::HttpLimits limits;
    // Whether a request that failed for a moment is tried again: once only in the window, as its
    // rounds are; the backup tries again.
    net::RetryPolicy retry;
    // When set, every body byte the image tasks receive is added here, for a display of the rate.
    std::shared_ptr<std::atomic<std::int64_t>> bytesReceived = nullptr;
    // Image tasks that wait now for another writer of their image (another copy of the program
    // fetching it, say) to end; for a display of what the run waits for.
    std::shared_ptr<std::atomic<int>> awaitingOtherWriters = std::make_shared<std::atomic<int>>(0);
    // Images of the engine whose bytes are in and that wait for the disk to flush them (in the
    // hands of the flush's threads, or on their own where each file flushes itself): beyond a
    // few for each slot, an image keeps its slot until it is on the disk, so that a disk slower
    // than the network holds the transfers back rather than piling up images in memory.
    std::shared_ptr<std::atomic<int>> awaitingDisk = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<platform::TaskThreads> threads;
    // where the tasks wait for their slots, their tries' times and their hosts
    std::shared_ptr<TDownloadQueue> queue;
    // the photo lists' kept connections
    std::shared_ptr<net::ConnectionPool> connections;
    // where the images' bytes travel, each over a connection the loop keeps
    std::shared_ptr<net::TransferLoop> transfers;
    std::shared_ptr<platform::DiskFlusher> flusher;
    std::shared_ptr<platform::PartialFiles> partialFiles;
};
