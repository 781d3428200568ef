#include "gui/Application.h"

#include "app/ErrorText.h"
#include "platform/Console.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QMessageBox>

#include <cstdio>

namespace application {

TWindowProgram::TWindowProgram(int argc, char** argv)
    : startUp(argc, argv), qt(startUp.QtArgc(), startUp.QtArgv())
{
    ProvideTahoma();
    QApplication::setApplicationName(kTitle);
}

void ProvideTahoma()
{
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
        return;
    const QString wine = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");
    if (QFile::exists(wine))
        QFontDatabase::addApplicationFont(wine);
}

void ShowError(QWidget* aParent, const QString& aMessage)
{
    QMessageBox box(QMessageBox::Critical, kTitle, ErrorBoxText(aMessage), QMessageBox::Ok, aParent);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

void RunHandler(QWidget* aParent, const std::function<void()>& aHandler)
{
    try {
        aHandler();
    } catch (const std::exception& error) {
        ShowError(aParent, QString::fromStdString(error.what()));
    } catch (...) {
        ShowError(aParent, QStringLiteral("Unknown error"));
    }
}

void RunAndExit()
{
    const int code = QApplication::exec();
    std::fflush(nullptr);
    // Not a normal return: destructors would free what running tasks still use. Slots held by
    // those tasks come back from the system as the process ends; a file being written is only
    // ever its partial copy, which the next download replaces.
    platform::ExitNow(code);
}

} // namespace application
