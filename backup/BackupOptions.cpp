/*
 * Reads the command line of kadrovoz-backup into TBackupOptions and builds its usage and help
 * texts. ParseBackupOptions lets getopt_long split the arguments, checks values as they come, and
 * settles the action and the user once all options are read. Whatever is wrong goes through
 * Refuse, which throws TUsageError, so a caller gets either complete options or an exception. The
 * parse works through getopt's global variables, so two threads must not run it at once.
 */
#include "backup/BackupOptions.h"

#include <getopt.h>

#include <array>
#include <string>

namespace {

// Options without a short letter get codes from 1000 up, beyond any character, so they cannot
// collide with a letter in the switch.
enum LongOnly { kService = 1000, kSlots, kRetries };

// More would keep a run that a server refuses going for many minutes per image.
constexpr int kMostRetries = 100;

// Nine options and the all-zero entry that getopt_long needs to find the end. An option with a
// short letter must also stand in the short string given to getopt_long, with a ":" when it takes
// a value.
const std::array<option, 10> kOptions{{
    {"folder", required_argument, nullptr, 'f'},
    {"album", required_argument, nullptr, 'a'},
    {"list", no_argument, nullptr, 'l'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"service", required_argument, nullptr, kService},
    {"slots", required_argument, nullptr, kSlots},
    {"retries", required_argument, nullptr, kRetries},
    {nullptr, 0, nullptr, 0},
}};

// Being noreturn, it lets the callers go on without a break or a return after it.
[[noreturn]] void Refuse(const QString& aWhy)
{
    throw TUsageError((kBackupProgram + QStringLiteral(": ") + aWhy).toStdString());
}

// The option as the user wrote it, for a message: "--fol" of "--fol=x", or "-z".
QString Written(const char* aArgument, int aShort)
{
    const QString argument = QString::fromLocal8Bit(aArgument);
    if (argument.startsWith(QStringLiteral("--")))
        return argument.section(u'=', 0, 0);
    // For a short option the letter comes from getopt, not from the argument, so "-qz" is reported
    // as "-z" alone.
    return aShort > 0 ? QStringLiteral("-") + QChar(aShort) : argument;
}

// getopt_long tells an unknown long option from an ambiguous abbreviation only in its own
// English message, which is kept quiet here.
bool Ambiguous(const QString& aWritten)
{
    if (!aWritten.startsWith(QStringLiteral("--")))
        return false;
    const QString name = aWritten.mid(2);
    int matches = 0;
    // Counts the options that begin with the typed name: "--s" fits service and slots, so it is
    // ambiguous, while "--x" fits none and is unknown. The closing entry has a null name and is
    // skipped.
    for (const option& known : kOptions)
        if (known.name && QString::fromLatin1(known.name).startsWith(name))
            ++matches;
    return matches > 1;
}

std::int32_t AlbumNumber(const QString& aText)
{
    bool ok = false;
    const int number = aText.toInt(&ok, 10);
    // toInt fails on empty text, on letters and on numbers beyond int such as 3000000000, but
    // accepts a leading "+" and surrounding spaces; the other two tests refuse those, leaving
    // plain digits with at most a minus.
    if (!ok || aText.startsWith(u'+') || aText.trimmed() != aText)
        Refuse(QStringLiteral("«%1» — не номер альбома").arg(aText));
    return number;
}

int Retries(const QString& aText)
{
    bool ok = false;
    const int number = aText.toInt(&ok, 10);
    // As for an album number, but with both ends of the range allowed: 0 turns repeats off and 100
    // is the most.
    if (!ok || number < 0 || number > kMostRetries || aText.startsWith(u'+') || aText.trimmed() != aText)
        Refuse(QStringLiteral("«%1» — не число повторов от 0 до %2").arg(aText).arg(kMostRetries));
    return number;
}

} // namespace

TBackupOptions ParseBackupOptions(int aArgc, char** aArgv, const QString& aDefaultService, const QString& aDefaultSlots)
{
    TBackupOptions options;
    options.service = aDefaultService;
    options.slotsName = aDefaultSlots;
    bool list = false;
    bool help = false;
    bool version = false;
    // 0 starts getopt afresh, so the parse can be run more than once in a process
    optind = 0;
    // Silences getopt's own messages; the refusals below replace them.
    opterr = 0;
    for (;;) {
        // Remembers where this call starts reading, for the message about an unknown option. On
        // the first pass optind is still 0, though getopt begins with argument 1.
        const int previous = optind == 0 ? 1 : optind;
        // The leading ":" makes a missing value come back as ":" instead of "?", so the two
        // mistakes get different messages. GNU getopt may also move plain arguments behind the
        // options, changing the order of aArgv, so the user's name can stand before them.
        const int got = getopt_long(aArgc, aArgv, ":f:a:lqhV", kOptions.data(), nullptr);
        if (got == -1)
            break;
        // optarg is null for an option that takes no value.
        const QString value = optarg ? QString::fromLocal8Bit(optarg) : QString();
        switch (got) {
        case 'f':
            // An empty value can still arrive, as in "--folder=", which getopt does not count as
            // missing.
            if (value.isEmpty())
                Refuse(QStringLiteral("параметру «--folder» нужна папка"));
            options.folder = value;
            break;
        case 'a': {
            const std::int32_t number = AlbumNumber(value);
            // A repeated number is kept once, at its first place, so "-a 5 -a 7 -a 5" gives 5 and
            // 7.
            if (!options.albums.contains(number))
                options.albums.append(number);
            break;
        }
        case 'l': list = true; break;
        case 'q': options.quiet = true; break;
        case 'h': help = true; break;
        case 'V': version = true; break;
        case kService: options.service = value; break;
        case kSlots:
            if (value.isEmpty())
                Refuse(QStringLiteral("параметру «--slots» нужно имя"));
            options.slotsName = value;
            break;
        case kRetries: options.retries = Retries(value); break;
        // The option lacking its value was the last argument, and getopt has already stepped past
        // it, hence optind - 1.
        case ':': Refuse(QStringLiteral("параметру «%1» нужно значение").arg(Written(aArgv[optind - 1], optopt)));
        // With "-zq" as argument 1, getopt reports z while optind is still 1, equal to previous,
        // so index 1 is used. With "-z" alone optind has moved on to 2, and 2 - 1 leads to the
        // same argument.
        default: {
            // the unknown option stands in the argument just read, or, for a short one in a
            // cluster such as "-qz", in the one getopt is still reading
            const char* argument = aArgv[optind > previous ? optind - 1 : previous];
            const QString written = Written(argument, optopt);
            if (Ambiguous(written))
                Refuse(QStringLiteral("неоднозначный параметр «%1»").arg(written));
            Refuse(QStringLiteral("неизвестный параметр «%1»").arg(written));
        }
        }
    }
    // Looked at only after the loop, so a bad option is refused even beside "--help", but no user
    // is needed. Help wins when both help and version are asked for.
    if (help) {
        options.action = TBackupOptions::Action::Help;
        return options;
    }
    if (version) {
        options.action = TBackupOptions::Action::Version;
        return options;
    }
    // What getopt left over starts at optind, and exactly one argument may remain there: the user.
    if (optind >= aArgc)
        Refuse(QStringLiteral("не указан пользователь"));
    if (optind + 1 < aArgc)
        Refuse(QStringLiteral("лишний аргумент «%1»: пользователь указывается один").arg(QString::fromLocal8Bit(aArgv[optind + 1])));
    options.user = QString::fromLocal8Bit(aArgv[optind]);
    options.action = list ? TBackupOptions::Action::List : TBackupOptions::Action::Backup;
    return options;
}

namespace {

// Within 80 columns, as a console window is wide by default: its last column wraps by itself,
// so no line takes it.
const QString kUsageLines = QStringLiteral(
    "Использование: %1 [--folder DIR] [--album NUMBER]... [--list]\n"
    "                               [--quiet] [--retries N] USER\n");

#ifdef _WIN32
// Windows users know no signals: what ends the run as SIGTERM does elsewhere.
const QString kStoppedOtherwise = QStringLiteral("143 — прервано\n"
                                                 "Ctrl-Break, закрытием консоли, выходом из системы или её выключением");
#else
// 143 is 128 + 15, the number of SIGTERM, as TBackupSummary::ExitStatus works it out.
const QString kStoppedOtherwise = QStringLiteral("143 — прервано сигналом SIGTERM");
#endif

} // namespace

QString BackupUsage()
{
    // The parts are joined before arg is called because %1 stands in both, and one call replaces
    // each occurrence.
    return (kUsageLines + QStringLiteral("Подробнее: %1 --help\n")).arg(kBackupProgram);
}

QString BackupHelp(const QString& aDefaultService)
{
    // All three values go into a single arg call, which fills the places in one pass. Chained
    // calls would search the inserted text again, and an escape such as "%20" in the service's
    // address could be taken for a place to fill.
    return (kUsageLines + QStringLiteral(
               "Сохраняет альбомы пользователя USER фотосервиса\n"
               "в DIR/USER/<номер альбома>/<изображение>.jpg. Изображения, которые уже лежат\n"
               "на диске, снова не загружаются; одновременно идут не больше десяти загрузок\n"
               "на всех запущенных копиях Kadrovoz и kadrovoz-backup.\n"
               "\n"
               "  -f, --folder DIR      куда сохранять (по умолчанию текущая папка)\n"
               "  -a, --album NUMBER    только альбом с этим номером; можно указать несколько\n"
               "                        раз (без него — все альбомы пользователя)\n"
               "  -l, --list            ничего не загружать, а вывести альбомы через\n"
               "                        табуляцию: номер, название, число фотографий, сколько\n"
               "                        изображений уже в DIR\n"
               "  -q, --quiet           без строки хода загрузки (её и так нет, когда вывод\n"
               "                        не терминал)\n"
               "      --retries N       сколько раз повторять запрос, который не удался\n"
               "                        на время (по умолчанию 3, то есть четыре попытки;\n"
               "                        0 — без повторов)\n"
               "      --service URL     адрес API фотосервиса\n"
               "                        (по умолчанию %2)\n"
               "      --slots NAME      имя общих слотов загрузки (по умолчанию общие\n"
               "                        с окном Kadrovoz)\n"
               "  -h, --help            эта справка\n"
               "  -V, --version         версия программы\n"
               "\n"
               "Повторяются изображения, страницы списков фотографий и страницы списка\n"
               "альбомов, если соединение отклонено, сброшено или оборвано, сервер не ответил\n"
               "вовремя, имя сервера временно не нашлось, или сервер ответил 408, 429, 500,\n"
               "502, 503 или 504. Перед повтором программа ждёт всё дольше (около 1, 2, 4 с,\n"
               "не больше 30 с), а сколько просит Retry-After ответа 429 или 503, — не больше\n"
               "60 с; ждущее изображение слот не занимает. Другие ответы 4xx, перенаправления\n"
               "и ошибки диска не повторяются.\n"
               "\n"
               "Код выхода: 0 — все изображения выбранных альбомов на диске; 1 — что-то\n"
               "не загрузилось; 2 — ошибка в командной строке, или не получен список\n"
               "альбомов; 130 — прервано Ctrl-C; %3.\n"
               "Второе Ctrl-C завершает программу сразу.\n"))
        .arg(kBackupProgram, aDefaultService, kStoppedOtherwise);
}
