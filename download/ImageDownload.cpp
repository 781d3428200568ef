#include "download/ImageDownload.h"

#include "platform/Files.h"

QString TImageDownload::FileNameOf(const QString& aDownload)
{
    return aDownload.mid(aDownload.lastIndexOf(u'/') + 1);
}

bool TImageDownload::SafeFileName(const QString& aName)
{
    if (aName.isEmpty() || aName == u"." || aName == u"..")
        return false;
    for (QChar c : aName)
        if (c == u'\\' || c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

TImageDownload::Outcome TImageDownload::Transfer() const
{
    try {
        const QString name = FileNameOf(download);
        if (!SafeFileName(name))
            return Outcome::Failed;
        const QString folder = platform::JoinPath(platform::JoinPath(context.folder, album->username), QString::number(album->id));
        const QString path = platform::JoinPath(folder, name);
        if (platform::FileExists(path))
            return Outcome::AlreadyThere;
        platform::ForceDirectories(folder);
        platform::WholeFile file(path);
        if (!file.Acquired())
            return platform::FileExists(path) ? Outcome::AlreadyThere : Outcome::FetchedElsewhere;
        platform::HttpClient(context.limits).Get(download, [&](const char* aData, size_t aSize) { file.Write(aData, aSize); });
        file.Commit();
        return Outcome::Stored;
    } catch (...) {
        // a failed image is counted, not shown; the next tick of its album fetches it again
        return Outcome::Failed;
    }
}

void TImageDownload::Execute()
{
    const Outcome outcome = Transfer();
    // given back before the report, so the next transfer need not wait for the GUI thread
    context.downloadSlots->Give();
    ReportDownloaded(outcome);
}

void TImageDownload::ReportDownloaded(Outcome aOutcome)
{
    Synchronize(context.list, [&] {
        // the list may have closed since the step was queued
        if (!context.list)
            return;
        ++album->downloaded;
        if (aOutcome == Outcome::Failed)
            ++album->failed;
        if (album->downloaded == album->count)
            context.list->ShowDownloaded(album.get(), QString::number(album->count - album->failed));
    });
}
