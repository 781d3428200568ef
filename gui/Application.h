#pragma once

#include "app/StartUp.h"

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>

class QWidget;

namespace application {

inline const QString kTitle = QStringLiteral("Kadrovoz");

// The start of every program that shows the window, made first thing in main and kept for the
// program's whole life: the start-up that the programs share, the Qt application, the window's
// font (ProvideTahoma) and the application's name.
class TWindowProgram {
public:
    TWindowProgram(int argc, char** argv);

private:
    app::TStartUp startUp;
    QApplication qt;
};

// The window is laid out for Tahoma. Where the system has no Tahoma, Wine's metric-compatible
// one (Debian's fonts-wine) is used when present, so captions fit their places; else Qt's nearest.
void ProvideTahoma();

// The standard error box: the message (see ErrorBoxText), the application title as caption, an
// error icon and OK. Returns once the user has closed it.
void ShowError(QWidget* aParent, const QString& aMessage);

// Runs an event handler; an error escaping it abandons the rest of the handler and is shown in
// the error box, and the window stays usable.
void RunHandler(QWidget* aParent, const std::function<void()>& aHandler);

// Runs the message loop until the main window closes, then ends the program at once: download
// tasks still running are ended by the system where they stand, and nobody waits for them.
[[noreturn]] void RunAndExit();

} // namespace application
