/*
 * Fixes an album's two folder paths at construction and answers later questions from them; no
 * answer is kept, and a name is vetted before it becomes a path to look at.
 */
#include "feed/AlbumFolder.h"

#include "platform/Files.h"

#include <QDir>

// The path is built from the owner member, so owner must stay declared before it in the class.
TAlbumFolder::TAlbumFolder(const QString& aFolder, const TYandexAlbum& aAlbum)
    : owner(platform::JoinPath(aFolder, aAlbum.username)), path(platform::JoinPath(owner, QString::number(aAlbum.id)))
{
}

QString TAlbumFolder::ImagePath(const QString& aImageName) const
{
    return platform::JoinPath(path, aImageName);
}

TAlbumFolder::Holds TAlbumFolder::Look(const QString& aImageName) const
{
    if (!SafeName(aImageName))
        return Holds::BadName;
    const QString image = ImagePath(aImageName);
    if (!platform::UsableFilePath(image))
        return Holds::BadPath;
    switch (platform::LookAt(image)) {
    case platform::NameHolds::File: return Holds::Image;
    case platform::NameHolds::SomethingElse: return Holds::SomethingElse;
    case platform::NameHolds::Nothing: break;
    }
    return Holds::Nothing;
}

int TAlbumFolder::ImagesOnDisk() const
{
    // The match is case-sensitive, so "a.JPG" is not counted; a folder that does not exist yet
    // gives 0.
    return int(QDir(path).entryList({QStringLiteral("*.jpg")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::CaseSensitive).size());
}

QString TAlbumFolder::ImageNameOf(const QString& aAddress)
{
    // Without a "/", lastIndexOf gives -1 and the whole address is the name; an address ending in
    // "/" gives an empty name, which SafeName refuses.
    return aAddress.mid(aAddress.lastIndexOf(u'/') + 1);
}

bool TAlbumFolder::SafeName(const QString& aName)
{
    if (aName.isEmpty() || aName == u"." || aName == u"..")
        return false;
    for (QChar c : aName)
        if (c == u'\\' || c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0))
            return false;
    return true;
}
