#include "backup/ExitStatus.h"

int BackupExitStatus(TBackupEnd aEnd, int aSignal)
{
    if (aEnd == TBackupEnd::UsageError || aEnd == TBackupEnd::NotSetUp)
        return 2;
    // a call-off is told apart from what it left undone, so that a timer can take a stop as no
    // failure of the backup
    if (aSignal != 0)
        return 128 + aSignal;
    switch (aEnd) {
    case TBackupEnd::Done: return 0;
    case TBackupEnd::SomethingFailed: return 1;
    default: return 2;
    }
}
