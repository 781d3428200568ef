// The real window with the folder it chooses itself: loads <user>, ticks album <id>, and once the
// album's "Загружено" cell is set prints "done <cell>" and then the cell's tool tip on one line
// ("tooltip <lines joined by |>"), and ends.
//   image_folder_helper <base> <user> <album id> <slots name>
#include "gui/Application.h"
#include "gui/Form3.h"

#include <QApplication>
#include <QLineEdit>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    application::TWindowProgram program(argc, argv);
    TFormSettings settings;
    settings.apiBase = QString::fromUtf8(argv[1]);
    TDownloadEngine engine(QString::fromUtf8(argv[4]));
    TForm3 form(settings, engine);
    form.show();
    form.Edit1->setText(QString::fromUtf8(argv[2]));
    form.Button1Click();
    int row = -1;
    for (int i = 0; i < form.Albums->RowCount(); ++i)
        if (form.Albums->Album(i)->id == QString::fromUtf8(argv[3]).toInt())
            row = i;
    if (row < 0) {
        std::printf("no album %s\n", argv[3]);
        return 1;
    }
    QObject::connect(form.Albums, &QAbstractItemModel::dataChanged, [&](const QModelIndex& aFrom, const QModelIndex&) {
        if (aFrom.column() != TAlbumListModel::DownloadedColumn || aFrom.row() != row)
            return;
        const QString tip = form.Albums->index(row, TAlbumListModel::DownloadedColumn).data(Qt::ToolTipRole).toString();
        // UTF-8 on every system: the ANSI code page of Windows has no room for the tool tip's words
        std::printf("done %s\ntooltip %s\n", form.Albums->SubItem(row, 1).toUtf8().constData(),
                    tip.split(u'\n').join(u'|').toUtf8().constData());
        std::fflush(stdout);
        form.close();
    });
    form.Albums->SetChecked(row, true);
    application::RunAndExit();
}
