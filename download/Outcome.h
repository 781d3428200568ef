#pragma once

#include <QString>

#include <exception>

// What one image came to, or one read of a page of an album's photo list. The window's tool tip,
// the backup's summary and its exit status all read this value; the words a user reads are made
// from it in one place, Words().
struct TOutcome {
    enum class Kind {
        OnDiskAlready,     // found whole under its name: nothing was fetched
        Fetched,           // fetched and put under its name
        Failed,            // failed for good: another try would fail the same way
        FailedForAMoment,  // failed as a busy server or a bad network fails; no try was left
        CalledOff,         // the run was called off while it was on its way
        NotStarted,        // the run was called off before it started
    };

    Kind kind = Kind::NotStarted;
    QString reason;  // of a failure: the status line as received, the network's or the file's error
    int tries = 0;   // requests made for it

    static TOutcome Of(Kind aKind, int aTries = 0, QString aReason = {}) { return {aKind, std::move(aReason), aTries}; }
    // A failure from what was thrown: a call-off, a transient failure of the server or the
    // network, or anything else, which another try would not mend.
    static TOutcome OfError(const std::exception_ptr& aError, int aTries);

    bool OnDisk() const { return kind == Kind::OnDiskAlready || kind == Kind::Fetched; }
    // It failed of its own accord: a call-off is no failure of the image.
    bool Failure() const { return kind == Kind::Failed || kind == Kind::FailedForAMoment; }
    bool Interrupted() const { return kind == Kind::CalledOff || kind == Kind::NotStarted; }
    // Why it is not on disk, as the user reads it; empty when it is.
    QString Words() const;
};
