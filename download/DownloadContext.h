#pragma once

#include "app/AlbumListModel.h"
#include "app/DownloadSlots.h"
#include "platform/HttpClient.h"

#include <QPointer>
#include <QString>

#include <memory>

// What every download task of a window shares: the download slots, the folder the albums go under and the
// list that shows their progress. Copied into each task.
struct TDownloadContext {
    std::shared_ptr<TDownloadSlots> downloadSlots;
    QString folder;                  // owners' folders go here: the program's own folder
    QPointer<TAlbumListModel> list;  // cleared by Qt when the list is gone
    platform::HttpLimits limits;
};
