#pragma once

// How a run of kadrovoz-backup ended, as far as its exit status tells.
enum class TBackupEnd {
    Done,             // what was asked is done: help, the version, a list, or a backup with every
                      // image its albums' photo lists name on disk
    SomethingFailed,  // an image, or a page of an album's photo list
    UsageError,       // the command line, or an album number the owner does not have
    ListUnread,       // the album list could not be read
    NotSetUp,         // the slots or the signal handling could not be made: nothing was tried
};

// The exit status of a run that ended as aEnd: 0, 1 or 2, or 128 + aSignal when a signal called
// off the run while it read the album list or downloaded (a usage error stays 2: the signal
// changed nothing there). Every status the program exits with is decided here, so the statuses
// that the help, the manual page and a timer's SuccessExitStatus name are the ones it gives.
int BackupExitStatus(TBackupEnd aEnd, int aSignal = 0);
