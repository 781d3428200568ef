#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <stdexcept>

inline const QString kBackupProgram = QStringLiteral("kadrovoz-backup");

// What the command line asks of kadrovoz-backup.
struct TBackupOptions {
    enum class Action { Backup, List, Help, Version };
    Action action = Action::Backup;
    QString user;                  // as given; the album-list load trims it
    QString folder;                // empty: the current folder
    QList<std::int32_t> albums;    // album numbers in the order given, each once; empty: every album
    bool quiet = false;
    int retries = 3;               // tries after the first of a request that failed for a moment
    QString service;               // the photo service's API base address
    QString slotsName;             // the download slots shared with every window and backup
};

// A command line that cannot be followed; what() says why, in the user's words.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the command line the getopt way: long options with "=" or a separate value, unique
// abbreviations, "--" ends the options, options and USER in any order. Throws TUsageError.
TBackupOptions ParseBackupOptions(int aArgc, char** aArgv, const QString& aDefaultService, const QString& aDefaultSlots);

// The short usage shown after a usage error, and the whole help of --help.
QString BackupUsage();
QString BackupHelp(const QString& aDefaultService);
