#pragma once

#include "net/HttpClient.h"

#include <QString>

#include <exception>

// What one image came to, or one read of a page of an album's photo list, with the cause of a
// failure as the machine knows it. The window's tool tip, the backup's summary and its exit
// status all read this value; the words a user reads are made from it above this layer, once.
struct TOutcome {
    enum class Kind {
        OnDiskAlready,     // found whole under its name: nothing was fetched
        Fetched,           // fetched and put under its name
        Failed,            // failed for good: another try would fail the same way
        FailedForAMoment,  // failed as a busy server or a bad network fails; no try was left
        CalledOff,         // the run was called off while it was on its way
        NotStarted,        // the run was called off before it started
    };

    // Where a failure came from.
    enum class Cause {
        None,          // no failure, or a call-off
        HttpStatus,    // the server answered with httpStatus
        Network,       // no answer: network says how, systemError is the system's number when it gave one
        System,        // a call of the system failed (a file, a folder, a thread): systemError
        BadFileName,   // the image's name could leave its album's folder, or holds control characters
        PathNotUsable, // the system would not keep a file of that name at that path
        NotAFile,      // a folder, a link or a device stands under the image's name
        FeedPaging,    // the photo list names a next page that is not read
        Other,         // anything else that was thrown
        Unknown,       // something was thrown that is no exception
    };

    Kind kind = Kind::NotStarted;
    Cause cause = Cause::None;
    int httpStatus = 0;
    net::NetworkError::Kind network = net::NetworkError::Kind::Other;
    int systemError = 0;
    // The lower layers' own account of a failure, which the user reads as it stands: the status
    // line as received, the network's or the system's message, the feed's reason for stopping.
    QString detail;
    int tries = 0;   // requests made for it

    static TOutcome Of(Kind aKind, int aTries = 0, Cause aCause = Cause::None, QString aDetail = {});
    // A failure from what was thrown: a call-off, a transient failure of the server or the
    // network, or anything else, which another try would not mend.
    static TOutcome OfError(const std::exception_ptr& aError, int aTries);

    bool OnDisk() const { return kind == Kind::OnDiskAlready || kind == Kind::Fetched; }
    // It failed of its own accord: a call-off is no failure of the image.
    bool Failure() const { return kind == Kind::Failed || kind == Kind::FailedForAMoment; }
    bool Interrupted() const { return kind == Kind::CalledOff || kind == Kind::NotStarted; }
};
