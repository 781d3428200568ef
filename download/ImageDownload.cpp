#include "download/ImageDownload.h"

#include "platform/Files.h"

namespace {

// The slot the task was started with, given back exactly once however the task goes. A give-back
// that fails (the semaphore was removed under the running program) fails the image where
// GiveBack is called; from the destructor it is only dropped, since a throw there would end the
// program.
class HeldSlot {
public:
    explicit HeldSlot(TDownloadSlots& aSlots) : downloadSlots(aSlots) {}
    ~HeldSlot()
    {
        try {
            GiveBack();
        } catch (...) {
        }
    }
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;

    void GiveBack()
    {
        if (!held)
            return;
        held = false;
        downloadSlots.Give();
    }

private:
    TDownloadSlots& downloadSlots;
    bool held = true;
};

} // namespace

QString TImageDownload::FileNameOf(const QString& aDownload)
{
    return aDownload.mid(aDownload.lastIndexOf(u'/') + 1);
}

QString TImageDownload::PathOf(const QString& aFolder, const TYandexAlbum& aAlbum, const QString& aFileName)
{
    return platform::JoinPath(platform::JoinPath(platform::JoinPath(aFolder, aAlbum.username), QString::number(aAlbum.id)), aFileName);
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

TImageDownload::Outcome TImageDownload::Transfer(const std::function<void()>& aTransferOver) const
{
    const QString name = FileNameOf(download);
    if (!SafeFileName(name))
        return {false, QStringLiteral("Недопустимое имя файла")};
    const QString path = PathOf(context.folder, *album, name);
    if (!platform::UsableFilePath(path))
        return {false, QStringLiteral("Имя файла или путь к нему недопустимы в этой системе")};
    const QString folder = path.left(path.size() - name.size() - 1);
    try {
        switch (platform::LookAt(path)) {
        case platform::NameHolds::File: return {true, {}};
        // a folder, link or device under the image's name is not the image, and is left alone
        case platform::NameHolds::SomethingElse: return {false, QStringLiteral("Под именем изображения стоит не файл")};
        case platform::NameHolds::Nothing: break;
        }
        platform::ForceDirectories(folder);
        platform::WholeFile file(path);
        if (!file.Acquired()) {
            // Another task, here or in another copy, is fetching it: no second transfer, and no
            // slot held while we wait for the first one to end.
            aTransferOver();
            file.AwaitOtherWriter();
            if (platform::FileExists(path))
                return {true, {}};
            return {false, QStringLiteral("Другая загрузка этого изображения не удалась")};
        }
        std::atomic<std::int64_t>* received = context.bytesReceived.get();
        platform::HttpClient(context.limits).Get(download, [&](const char* aData, size_t aSize) {
            file.Write(aData, aSize);
            if (received)
                *received += std::int64_t(aSize);
        });
        // the flush to the disk need not keep the next transfer waiting
        aTransferOver();
        file.Commit();
        return {true, {}};
    } catch (const std::exception& error) {
        // A failed image is counted, not shown; the next tick of its album fetches it again. A
        // copy elsewhere may have stored it meanwhile.
        if (platform::FileExists(path))
            return {true, {}};
        return {false, QString::fromStdString(error.what())};
    } catch (...) {
        if (platform::FileExists(path))
            return {true, {}};
        return {false, QStringLiteral("Неизвестная ошибка")};
    }
}

void TImageDownload::Execute()
{
    Outcome outcome;
    {
        HeldSlot slot(*context.downloadSlots);
        outcome = Transfer([&] { slot.GiveBack(); });
    }
    ReportDownloaded(outcome);
}

void TImageDownload::ReportDownloaded(const Outcome& aOutcome)
{
    const QString name = FileNameOf(download);
    Synchronize([progress = context.progress, album = album, name, aOutcome] {
        progress->ReportDownloaded(album, name, aOutcome.onDisk, aOutcome.reason);
    });
}
