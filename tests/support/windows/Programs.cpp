#include "tests/support/Programs.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

#include <windows.h>
#include <sddl.h>

namespace testing_support {

QProcessEnvironment ProgramEnvironment(const QString& aBuilt)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // a copy in another folder still loads the DLLs and Qt's plugins that stand beside the build
    const QString beside = QDir::toNativeSeparators(QFileInfo(aBuilt).absolutePath());
    environment.insert(QStringLiteral("PATH"), beside + u';' + environment.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), beside);
    return environment;
}

QString ProgramName(const QString& aName, const QString& aBuilt)
{
    const QString suffix = QFileInfo(aBuilt).suffix();
    return suffix.isEmpty() ? aName : aName + u'.' + suffix;
}

namespace {

std::wstring Native(const QString& aPath)
{
    return QDir::toNativeSeparators(aPath).toStdWString();
}

// Whether a file can be made in aFolder now; the probe goes with its handle.
bool FilesCanBeMadeIn(const QString& aFolder)
{
    const std::wstring probe = Native(aFolder + QStringLiteral("/.kadrovoz-probe"));
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

struct LocalDeleter {
    void operator()(void* aMemory) const { LocalFree(aMemory); }
};

} // namespace

struct ReadOnlyFolder::State {
    std::wstring folder;
    std::vector<char> previous;  // the folder's own access list, put back at the end
    bool applied = false;
    QString unavailable;
};

ReadOnlyFolder::ReadOnlyFolder(const QString& aFolder) : state(std::make_unique<State>())
{
    state->folder = Native(aFolder);
    DWORD needed = 0;
    GetFileSecurityW(state->folder.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    state->previous.resize(needed);
    if (needed == 0
        || !GetFileSecurityW(state->folder.c_str(), DACL_SECURITY_INFORMATION, state->previous.data(), needed, &needed)) {
        state->unavailable = QStringLiteral("the folder's access list cannot be read (error %1)").arg(GetLastError());
        return;
    }
    // everyone may do all but add files and folders (0x2 | 0x4); the denial comes first
    PSECURITY_DESCRIPTOR denying = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(D;;0x6;;;WD)(A;;FA;;;WD)", SDDL_REVISION_1, &denying, nullptr)) {
        state->unavailable = QStringLiteral("no access list could be made (error %1)").arg(GetLastError());
        return;
    }
    const std::unique_ptr<void, LocalDeleter> owned(denying);
    if (!SetFileSecurityW(state->folder.c_str(), DACL_SECURITY_INFORMATION, denying)) {
        state->unavailable = QStringLiteral("the folder's access list cannot be set (error %1)").arg(GetLastError());
        return;
    }
    state->applied = true;
    // Wine keeps the list as the file's mode bits, which root does not heed
    if (FilesCanBeMadeIn(aFolder))
        state->unavailable = QStringLiteral("a folder whose access list denies adding files still takes them here "
                                            "(under Wine as root: Wine turns the list into mode bits, which root ignores)");
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    if (state->applied)
        SetFileSecurityW(state->folder.c_str(), DACL_SECURITY_INFORMATION, state->previous.data());
}

QString ReadOnlyFolder::Unavailable() const
{
    return state->unavailable;
}

QStringList ReadOnlyFolder::Command(const QString& aProgram, const QStringList& aArguments) const
{
    return QStringList{aProgram} + aArguments;
}

} // namespace testing_support
