/*
 * Builds outcome values: one function fills the common fields, the other sorts a caught exception
 * into kind and cause through it, then adds the numbers that only some exception types carry.
 */
#include "download/Outcome.h"

#include "net/HttpClient.h"
#include "platform/Files.h"

TOutcome TOutcome::Of(Kind aKind, int aTries, Cause aCause, QString aDetail)
{
    TOutcome outcome;
    outcome.kind = aKind;
    outcome.cause = aCause;
    outcome.detail = std::move(aDetail);
    outcome.tries = aTries;
    return outcome;
}

// aError must not be null, since rethrowing a null pointer is undefined. aTries is stored as
// given; TImageDownload passes 1 and puts its real count in later.
TOutcome TOutcome::OfError(const std::exception_ptr& aError, int aTries)
{
    try {
        // The first matching handler wins, so one for a base class must stay below those for its
        // derived classes, or their codes would be lost.
        std::rethrow_exception(aError);
    } catch (const net::HttpCancelled&) {
        return Of(Kind::CalledOff, aTries);
    } catch (const net::HttpStatusError& error) {
        TOutcome outcome = Of(error.Transient() ? Kind::FailedForAMoment : Kind::Failed, aTries, Cause::HttpStatus,
                              QString::fromStdString(error.what()));
        outcome.httpStatus = error.code;
        return outcome;
    } catch (const net::NetworkError& error) {
        TOutcome outcome = Of(error.Transient() ? Kind::FailedForAMoment : Kind::Failed, aTries, Cause::Network,
                              QString::fromStdString(error.what()));
        outcome.network = error.kind;
        outcome.systemError = error.systemError;
        return outcome;
    } catch (const net::HttpError& error) {
        return Of(error.Transient() ? Kind::FailedForAMoment : Kind::Failed, aTries, Cause::Other, QString::fromStdString(error.what()));
    } catch (const platform::SystemError& error) {
        // Failed whatever the code is: no system error counts as momentary here.
        TOutcome outcome = Of(Kind::Failed, aTries, Cause::System, QString::fromStdString(error.what()));
        outcome.systemError = error.code;
        return outcome;
    } catch (const std::exception& error) {
        return Of(Kind::Failed, aTries, Cause::Other, QString::fromStdString(error.what()));
    } catch (...) {
        return Of(Kind::Failed, aTries, Cause::Unknown);
    }
}
