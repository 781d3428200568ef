#include "tests/support/Programs.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

namespace testing_support {

QProcessEnvironment ProgramEnvironment(const QString&)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

QString ProgramName(const QString& aName, const QString&)
{
    return aName;
}

namespace {

// unshare's arguments for a mount namespace of our own: as root that alone; otherwise inside a
// user namespace, where this user counts as root for the mounts.
QStringList NewMountNamespace()
{
    return ::geteuid() == 0 ? QStringList{"--mount"} : QStringList{"--map-root-user", "--mount"};
}

// A shell that mounts the folder "$1" read-only over itself, makes sure that nobody, root
// included, can now make a file in it, and runs the rest of its arguments there.
const QString kReadOnlyThenRun = QStringLiteral(
    "mount --bind -o ro \"$1\" \"$1\" 2>/dev/null || exit 97\n"
    "touch \"$1/.writable\" 2>/dev/null && exit 98\n"
    "shift\n"
    "[ $# -eq 0 ] || exec \"$@\"\n");

// A shell that mounts over the folder "$1" a file system with room for one file, puts there a
// copy of the program "$2" called "$3", makes sure that the folder's bits say it may be written
// while no further file fits, and runs the copy with the rest of its arguments.
const QString kFullThenRun = QStringLiteral(
    "folder=$1 program=$1/$3\n"
    "size=$(( $(stat -c %s \"$2\") + 1048576 ))\n"
    "mount -t tmpfs -o size=$size,nr_inodes=2,mode=0755 kadrovoz-full \"$folder\" 2>/dev/null || exit 97\n"
    "cp \"$2\" \"$program\" || exit 96\n"
    "[ -w \"$folder\" ] || exit 95\n"
    "touch \"$folder/.room\" 2>/dev/null && exit 98\n"
    "shift 3\n"
    "exec \"$program\" \"$@\"\n");

} // namespace

FullFolder::FullFolder(const QString& aFolder) : folder(aFolder)
{
    // tried on a folder of its own, so the folder itself is never left mounted
    QTemporaryDir probe;
    possible = QProcess::execute(QStringLiteral("unshare"), NewMountNamespace() + QStringList{"sh", "-c", kFullThenRun, "sh", probe.path(),
                                                                                              QStringLiteral("/bin/true"), "true"}) == 0;
}

QString FullFolder::Unavailable() const
{
    return possible ? QString() : QStringLiteral("no full file system can be mounted here (needs mount rights: root, or user namespaces)");
}

QStringList FullFolder::Command(const QString& aBuilt, const QString& aName, const QStringList& aArguments) const
{
    return QStringList{QStringLiteral("unshare")} + NewMountNamespace() + QStringList{"sh", "-c", kFullThenRun, "sh", folder, aBuilt, aName}
           + aArguments;
}

struct ReadOnlyFolder::State {
    QString folder;
    bool possible = false;
};

ReadOnlyFolder::ReadOnlyFolder(const QString& aFolder) : state(std::make_unique<State>())
{
    state->folder = aFolder;
    // tried on a folder of its own, so the folder itself is never left mounted
    QTemporaryDir probe;
    state->possible = QProcess::execute(QStringLiteral("unshare"),
                                        NewMountNamespace() + QStringList{"sh", "-c", kReadOnlyThenRun, "sh", probe.path()}) == 0;
}

ReadOnlyFolder::~ReadOnlyFolder() = default;

QString ReadOnlyFolder::Unavailable() const
{
    return state->possible ? QString() : QStringLiteral("no read-only mount can be made here (needs mount rights: root, or user namespaces)");
}

QStringList ReadOnlyFolder::Command(const QString& aProgram, const QStringList& aArguments) const
{
    return QStringList{QStringLiteral("unshare")} + NewMountNamespace()
           + QStringList{"sh", "-c", kReadOnlyThenRun, "sh", state->folder, aProgram} + aArguments;
}

} // namespace testing_support
