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

} // namespace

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
