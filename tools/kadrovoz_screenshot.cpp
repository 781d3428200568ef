// Takes the README's picture of the window: lists the sample owner's albums, ticks one, waits for
// its "Загружено" cell and saves the window as PNG.
//   kadrovoz-screenshot <service base> <album caption> <download folder> <output.png>
#include "gui/Application.h"
#include "gui/Form3.h"
#include "platform/Console.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>
#include <QTreeView>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    application::TWindowProgram program(argc, argv);
    TFormSettings settings;
    settings.apiBase = QString::fromUtf8(argv[1]);
    settings.folder = QString::fromUtf8(argv[3]);
    TDownloadEngine engine;
    TForm3 form(settings, engine);
    form.show();
    form.Button1Click();
    const QString caption = QString::fromUtf8(argv[2]);
    int row = -1;
    for (int i = 0; i < form.Albums->RowCount(); ++i)
        if (form.Albums->Caption(i) == caption)
            row = i;
    if (row < 0) {
        std::fprintf(stderr, "no album named %s\n", argv[2]);
        return 1;
    }
    form.ListView1->setCurrentIndex(form.Albums->index(row, 0));
    form.Albums->SetChecked(row, true);

    int code = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (form.Albums->SubItem(row, 1) == QStringLiteral("0"))
            return;
        poll.stop();
        // one more turn of the loop, so the cell is painted before the grab
        QTimer::singleShot(200, [&] {
            code = form.grab().save(QString::fromUtf8(argv[4]), "PNG") ? 0 : 1;
            QApplication::exit(code);
        });
    });
    poll.start(20);
    QTimer::singleShot(30000, [] { QApplication::exit(1); });
    code = QApplication::exec();
    std::fflush(nullptr);
    platform::ExitNow(code);
}
