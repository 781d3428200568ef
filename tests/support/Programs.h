#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace testing_support {

// The environment in which a test starts one of the project's programs, aBuilt as it was built or
// a copy of it put in another folder, in each system's own way:
// - POSIX: Qt's offscreen platform for any window.
// - Windows: the system's own platform (the tests run under an X server, and Qt for Windows has
//   no offscreen one), and the DLLs and Qt plugins that stand beside aBuilt for a copy elsewhere.
QProcessEnvironment ProgramEnvironment(const QString& aBuilt);

// aName as a copy of aBuilt must be called to be started: with the built program's ".exe".
QString ProgramName(const QString& aName, const QString& aBuilt);

// A folder that the programs a test starts may read but not make files in, for as long as the
// object lives, in each system's own way:
// - POSIX: a read-only bind mount in a mount namespace of the started program's own (as root, or
//   in a user namespace), which root respects too; it holds only for what Command starts.
// - Windows: an access list on the folder that denies making files and folders in it.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& aFolder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Why no such folder can be made here; empty when it can.
    QString Unavailable() const;
    // The program and its arguments that run aProgram with aArguments while the folder is read-only.
    QStringList Command(const QString& aProgram, const QStringList& aArguments) const;

    struct State;

private:
    std::unique_ptr<State> state;
};

#ifndef _WIN32
// A folder that holds a copy of one program and has room for no other file, as on a full disk,
// for what Command starts: a small file system of two inodes (the folder and the copy) mounted
// over the folder in a mount namespace of the started program's own. Its permission bits still
// say the program may make files in it; only making one tells. (Windows has no such file system
// to make for a moment.)
class FullFolder {
public:
    explicit FullFolder(const QString& aFolder);

    // Why no such folder can be made here; empty when it can.
    QString Unavailable() const;
    // The program and its arguments that run a copy of aBuilt, called aName, from the full folder.
    QStringList Command(const QString& aBuilt, const QString& aName, const QStringList& aArguments) const;

private:
    QString folder;
    bool possible = false;
};
#endif

} // namespace testing_support
