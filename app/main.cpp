#include "app/Application.h"
#include "app/Form3.h"

#include <QApplication>

#include <curl/curl.h>

int main(int argc, char* argv[])
{
    // before any thread: curl's global set-up is not thread-safe
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The program reads no command line: Qt is shown only the program's own name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    application::ProvideTahoma();
    QApplication::setApplicationName(application::kTitle);

    TFormSettings settings;
    settings.apiBase = QStringLiteral(KADROVOZ_API_BASE);
    // Never shut down: closing the window ends the program at once, downloads included.
    std::unique_ptr<TDownloadEngine> engine;
    std::unique_ptr<TForm3> form;
    application::RunHandler(nullptr, [&] {
        engine = std::make_unique<TDownloadEngine>();
        form = std::make_unique<TForm3>(settings, *engine);
    });
    if (!form)
        return 1;
    form->show();
    application::RunAndExit();
}
