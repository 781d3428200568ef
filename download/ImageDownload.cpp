#include "download/ImageDownload.h"

#include "platform/Files.h"

QString TImageDownload::FileNameOf(const QString& aDownload)
{
    return aDownload.mid(aDownload.lastIndexOf(u'/') + 1);
}

QString TImageDownload::AlbumFolderOf(const QString& aFolder, const TYandexAlbum& aAlbum)
{
    return platform::JoinPath(platform::JoinPath(aFolder, aAlbum.username), QString::number(aAlbum.id));
}

QString TImageDownload::PathOf(const QString& aFolder, const TYandexAlbum& aAlbum, const QString& aFileName)
{
    return platform::JoinPath(AlbumFolderOf(aFolder, aAlbum), aFileName);
}

bool TImageDownload::SafeFileName(const QString& aName)
{
    if (aName.isEmpty() || aName == u"." || aName == u"..")
        return false;
    for (QChar c : aName)
        if (c == u'\\' || c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0))
            return false;
    return true;
}

std::optional<TOutcome> TImageDownload::Transfer(const std::function<void()>& aTransferOver, std::exception_ptr* aError) const
{
    using Kind = TOutcome::Kind;
    const QString name = FileNameOf(download);
    if (!SafeFileName(name))
        return TOutcome::Of(Kind::Failed, 0, QStringLiteral("Недопустимое имя файла"));
    const QString path = PathOf(context.folder, *album, name);
    if (!platform::UsableFilePath(path))
        return TOutcome::Of(Kind::Failed, 0, QStringLiteral("Имя файла или путь к нему недопустимы в этой системе"));
    const QString folder = path.left(path.size() - name.size() - 1);
    try {
        switch (platform::LookAt(path)) {
        case platform::NameHolds::File: return TOutcome::Of(Kind::OnDiskAlready);
        // a folder, link or device under the image's name is not the image, and is left alone
        case platform::NameHolds::SomethingElse: return TOutcome::Of(Kind::Failed, 0, QStringLiteral("Под именем изображения стоит не файл"));
        case platform::NameHolds::Nothing: break;
        }
        platform::ForceDirectories(folder);
        platform::WholeFile file(path, context.flusher.get(), context.partialFiles.get());
        if (!file.Acquired()) {
            // Another task, here or in another copy, is fetching it: no second transfer, and no
            // slot held while we wait for the first one to end.
            aTransferOver();
            ++*context.awaitingOtherWriters;
            const bool waited = file.AwaitOtherWriter(context.limits.cancel);
            --*context.awaitingOtherWriters;
            if (platform::FileExists(path))
                return TOutcome::Of(Kind::OnDiskAlready);
            if (!waited)
                return TOutcome::Of(Kind::CalledOff);
            // It ended without the image: a try of its own that failed for a moment, say, which
            // its next try may mend later or never. The image is ours to fetch now.
            return std::nullopt;
        }
        std::atomic<std::int64_t>* received = context.bytesReceived.get();
        platform::HttpClient(context.limits, context.connections.get()).Get(download, [&](const char* aData, size_t aSize) {
            file.Write(aData, aSize);
            if (received)
                *received += std::int64_t(aSize);
        });
        // the flush to the disk need not keep the next transfer waiting
        aTransferOver();
        file.Commit();
        return TOutcome::Of(Kind::Fetched, 1);
    } catch (...) {
        // A failed image is counted, not shown; the next tick of its album fetches it again. A
        // copy elsewhere may have stored it meanwhile.
        if (platform::FileExists(path))
            return TOutcome::Of(Kind::OnDiskAlready);
        if (aError)
            *aError = std::current_exception();
        return TOutcome::OfError(std::current_exception(), 1);
    }
}

void TImageDownload::Execute()
{
    ReportDownloaded(Fetch());
}

void TImageDownload::Failed(const std::exception_ptr& aError)
{
    // a slot that could not be had for the next try, say: the system had no room for a new set
    ReportDownloaded(TOutcome::OfError(aError, requestsMade));
}

TOutcome TImageDownload::Fetch()
{
    platform::Tries tries(context.retry, download, context.limits.cancel);
    for (;;) {
        std::exception_ptr error;
        tries.Begin();
        const std::optional<TOutcome> tried = Transfer([&] { slot.Give(); }, &error);
        // what the try left of the slot goes back now, before any wait for the next try
        slot = {};
        if (!tried) {
            // the other writer's wait was no try of ours: the image is fetched with this task's
            // own tries, and a slot of its own
            if (!TakeSlotAgain(tries))
                return TOutcome::Of(TOutcome::Kind::CalledOff, requestsMade);
            continue;
        }
        TOutcome outcome = *tried;
        outcome.tries = outcome.kind == TOutcome::Kind::OnDiskAlready ? 0 : tries.Made();
        requestsMade = outcome.tries;
        if (!error) {
            if (outcome.kind == TOutcome::Kind::Fetched)
                tries.Reached();
            return outcome;
        }
        const platform::Tries::Next next = tries.AgainAfter(error);
        if (next == platform::Tries::Next::GiveUp)
            return outcome;
        // An image waiting for its next try holds no slot; it takes one again like any other.
        if (next == platform::Tries::Next::CalledOff || !TakeSlotAgain(tries))
            return TOutcome::Of(TOutcome::Kind::CalledOff, tries.Made());
    }
}

bool TImageDownload::TakeSlotAgain(const platform::Tries& aTries)
{
    if (aTries.AwaitHost())
        slot = context.downloadSlots->Take(context.limits.cancel);
    return bool(slot);
}

void TImageDownload::ReportDownloaded(const TOutcome& aOutcome)
{
    const QString name = FileNameOf(download);
    Synchronize([progress = context.progress, album = album, name, aOutcome] { progress->ReportDownloaded(album, name, aOutcome); });
}
