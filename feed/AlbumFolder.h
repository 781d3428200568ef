#pragma once

#include "feed/YandexAlbum.h"

#include <QString>

// Where an album's images go, <folder>/<user name>/<album number>/<image name>, and which of them
// stand there already. The image tasks, the report of an image that never started and the
// backup's list all find an album's images through it, so they name and count the same files.
class TAlbumFolder {
public:
    // aFolder: the folder the owners' folders go under.
    TAlbumFolder(const QString& aFolder, const TYandexAlbum& aAlbum);

    // What stands, or could stand, under an image's name in the album's folder.
    enum class Holds {
        BadName,        // the name could leave the folder or holds a control character
        BadPath,        // the system would not keep a file of that name at that path
        Nothing,
        Image,          // a plain file: the image is on disk
        SomethingElse,  // a folder, a link or a device, which is not the image and is left alone
    };

    // <folder>/<user name>/<album number>, in the system's own form.
    const QString& Path() const { return path; }
    // <folder>/<user name>: where the writers of all the owner's albums keep apart.
    const QString& OwnerPath() const { return owner; }
    // Where the image named aImageName is stored; only for a name that SafeName takes.
    QString ImagePath(const QString& aImageName) const;
    Holds Look(const QString& aImageName) const;
    bool OnDisk(const QString& aImageName) const { return Look(aImageName) == Holds::Image; }
    // The plain ".jpg" files of the folder: partial files, links and folders are not images.
    int ImagesOnDisk() const;

    // The image's name: the part of its address after the last "/".
    static QString ImageNameOf(const QString& aAddress);
    // A name that stays one entry of the folder tree: not empty, "." or "..", and without "/",
    // "\" or a control character. The rule of an owner's folder, named as the user typed it, and
    // of an image, named as the service lists it.
    static bool SafeName(const QString& aName);

private:
    QString owner;
    QString path;
};
