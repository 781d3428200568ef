#include "download/DownloadSlots.h"

bool TDownloadSlots::Take()
{
    if (closed)
        return false;
    semaphore.Take();
    if (closed) {
        // closed while we waited: the slot goes back to the other copies
        semaphore.Give();
        return false;
    }
    return true;
}

void TDownloadSlots::Give()
{
    // after closing, the system gives every slot of this process back at its end
    if (!closed)
        semaphore.Give();
}
