// The real window in a process of its own: loads <user>, ticks album <id>, and closes the window
// once the service reports ten transfers running. Prints "closing" just before it closes.
//   close_window_helper <base> <user> <album id> <folder> <slots name> [done]
// An empty <folder> leaves the window's own default. With "done" it closes instead once the
// album's "Загружено" cell is set, printing "done <cell>".
#include "gui/Application.h"
#include "gui/Form3.h"
#include "net/HttpClient.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 6 && !(argc == 7 && QByteArray(argv[6]) == "done"))
        return 2;
    application::TWindowProgram program(argc, argv);
    TFormSettings settings;
    settings.apiBase = QString::fromUtf8(argv[1]);
    settings.folder = QString::fromUtf8(argv[4]);  // empty: the program's own folder
    TDownloadEngine engine(QString::fromUtf8(argv[5]));
    TForm3 form(settings, engine);
    form.show();
    form.Edit1->setText(QString::fromUtf8(argv[2]));
    form.Button1Click();
    for (int row = 0; row < form.Albums->RowCount(); ++row)
        if (form.Albums->Album(row)->id == QString::fromUtf8(argv[3]).toInt())
            form.Albums->SetChecked(row, true);

    if (argc == 7) {
        QObject::connect(form.Albums, &QAbstractItemModel::dataChanged, [&](const QModelIndex& aFrom, const QModelIndex&) {
            if (aFrom.column() != TAlbumListModel::DownloadedColumn)
                return;
            std::printf("done %s\n", qPrintable(form.Albums->SubItem(aFrom.row(), 1)));
            std::fflush(stdout);
            form.close();
        });
        application::RunAndExit();
    }

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const QString stats = net::HttpClient().GetText(settings.apiBase + QStringLiteral("/stats"));
        if (!stats.contains(QStringLiteral("\"current\": 10,")))
            return;
        poll.stop();
        std::printf("closing\n");
        std::fflush(stdout);
        form.close();
    });
    poll.start(20);
    application::RunAndExit();
}
