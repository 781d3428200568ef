// The real window in a process of its own: loads <user>, ticks every album, and ends once every
// album's "Загружено" cell shows its photo count, printing "done" and the cells. Exits 1 when
// that has not happened within a minute.
//   window_download_helper <base> <user> <folder> <slots name>
#include "gui/Application.h"
#include "gui/Form3.h"
#include "platform/Console.h"

#include <QApplication>
#include <QLineEdit>
#include <QStringList>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    application::TWindowProgram program(argc, argv);
    TFormSettings settings;
    settings.apiBase = QString::fromUtf8(argv[1]);
    settings.folder = QString::fromUtf8(argv[3]);
    TDownloadEngine engine(QString::fromUtf8(argv[4]));
    TForm3 form(settings, engine);
    form.show();
    form.Edit1->setText(QString::fromUtf8(argv[2]));
    form.Button1Click();
    std::printf("listed %d\n", form.Albums->RowCount());
    std::fflush(stdout);
    for (int row = 0; row < form.Albums->RowCount(); ++row)
        form.Albums->SetChecked(row, true);

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QStringList cells;
        for (int row = 0; row < form.Albums->RowCount(); ++row) {
            if (form.Albums->SubItem(row, 1) != QString::number(form.Albums->Album(row)->count))
                return;
            cells << form.Albums->SubItem(row, 1);
        }
        std::printf("done %s\n", qPrintable(cells.join(u' ')));
        std::fflush(stdout);
        platform::ExitNow(0);
    });
    poll.start(20);
    QTimer::singleShot(60000, [] {
        std::printf("timed out\n");
        std::fflush(stdout);
        platform::ExitNow(1);
    });
    application::RunAndExit();
}
