#include "download/Outcome.h"

#include "net/HttpClient.h"

TOutcome TOutcome::OfError(const std::exception_ptr& aError, int aTries)
{
    try {
        std::rethrow_exception(aError);
    } catch (const net::HttpCancelled&) {
        return Of(Kind::CalledOff, aTries);
    } catch (const net::HttpError& error) {
        return Of(error.Transient() ? Kind::FailedForAMoment : Kind::Failed, aTries, QString::fromStdString(error.what()));
    } catch (const std::exception& error) {
        return Of(Kind::Failed, aTries, QString::fromStdString(error.what()));
    } catch (...) {
        return Of(Kind::Failed, aTries, QStringLiteral("Неизвестная ошибка"));
    }
}

QString TOutcome::Words() const
{
    switch (kind) {
    case Kind::OnDiskAlready:
    case Kind::Fetched: return {};
    case Kind::Failed:
    case Kind::FailedForAMoment:
        if (tries > 1)
            return QStringLiteral("%1 (попыток: %2)").arg(reason).arg(tries);
        return reason;
    case Kind::CalledOff: return QStringLiteral("Загрузка прервана");
    case Kind::NotStarted: return QStringLiteral("Не начата: загрузка прервана");
    }
    return reason;
}
