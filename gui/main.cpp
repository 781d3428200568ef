#include "gui/Application.h"
#include "gui/Form3.h"

int main(int argc, char* argv[])
{
    application::TWindowProgram program(argc, argv);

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
