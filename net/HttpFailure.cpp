#include "net/HttpFailure.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace net {

HttpStatusError::HttpStatusError(int aCode, const std::string& aStatusLine, std::optional<std::chrono::seconds> aRetryAfter)
    // only these two statuses ask the client to come back later; elsewhere the header means nothing
    : HttpError(aStatusLine), code(aCode), retryAfter(aCode == 429 || aCode == 503 ? aRetryAfter : std::nullopt)
{
}

bool HttpStatusError::Transient() const
{
    switch (code) {
    case 408:  // the server gave up waiting for the request
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

NetworkError::NetworkError(Kind aKind, int aSystemError, const std::string& aMessage)
    : HttpError(aMessage), kind(aKind), systemError(aSystemError)
{
}

bool NetworkError::Transient() const
{
    // a restarting server refuses for a while, a name server may answer the next time; a name
    // that is not there, or a request that cannot be made, stays so
    return kind != Kind::HostNotFound && kind != Kind::Other;
}

namespace {

using Kind = NetworkError::Kind;

// The form the users have always read for the system's reasons, kept as the system words them.
std::string SystemMessage(int aError, const std::string& aText)
{
    return "Socket Error # " + std::to_string(aError) + "\n" + aText + ".";
}

NetworkError SystemFailure(Kind aKind, int aError)
{
    return NetworkError(aKind, aError, SystemMessage(aError, os::ErrorText(aError)));
}

Kind KindOfSystemError(int aError, CURLcode aResult)
{
    switch (os::KindOfSocketError(aError)) {
    case os::SocketFailure::Refused:
        return Kind::Refused;
    case os::SocketFailure::Reset:
        return Kind::Reset;
    case os::SocketFailure::TimedOut:
        return Kind::TimedOut;
    case os::SocketFailure::Other:
        break;
    }
    return aResult == CURLE_PARTIAL_FILE || aResult == CURLE_GOT_NOTHING ? Kind::CutOff : Kind::Other;
}

std::string CutOffText(const CurlOutcome& aOutcome)
{
    const std::string text = "Соединение закрыто сервером до конца ответа";
    // a chunked body announces no length, so what is missing is not known
    if (aOutcome.announced < 0 || aOutcome.received >= aOutcome.announced)
        return text;
    return text + ": не получено " + std::to_string(aOutcome.announced - aOutcome.received) + " Б";
}

} // namespace

NetworkError TransferFailure(const CurlOutcome& aOutcome)
{
    // curl's own limit on the connection (a lookup included): the system's words for it
    if (aOutcome.result == CURLE_OPERATION_TIMEDOUT)
        return SystemFailure(Kind::TimedOut, os::TimedOutError());
    if (aOutcome.systemError != 0)
        return SystemFailure(KindOfSystemError(aOutcome.systemError, aOutcome.result), aOutcome.systemError);
    switch (aOutcome.result) {
    case CURLE_PARTIAL_FILE:
        return NetworkError(Kind::CutOff, 0, CutOffText(aOutcome));
    case CURLE_GOT_NOTHING:
        return NetworkError(Kind::CutOff, 0, "Сервер закрыл соединение, не прислав ответа");
    case CURLE_RECV_ERROR:
        // without the system's reason: the framing of a chunked body broke off or was garbled
        return NetworkError(Kind::CutOff, 0, "Ответ сервера оборвался или пришёл искажённым");
    case CURLE_UNSUPPORTED_PROTOCOL:
        // the address was checked to be http before: it is the answer that is no HTTP/1.x
        return NetworkError(Kind::Other, 0, "Сервер ответил не по протоколу HTTP/1.x");
    case CURLE_WEIRD_SERVER_REPLY:
        return NetworkError(Kind::Other, 0, "Ответ сервера не удалось разобрать");
    case CURLE_OUT_OF_MEMORY:
        // curl also says so for a header too long to hold
        return NetworkError(Kind::Other, 0, "Ответ сервера не поместился в память");
    case CURLE_URL_MALFORMAT:
        return NetworkError(Kind::Other, 0, "Адрес '" + aOutcome.address + "' записан с ошибкой");
    case CURLE_COULDNT_CONNECT:
        return NetworkError(Kind::Other, 0, "Не удалось соединиться с сервером");
    case CURLE_SEND_ERROR:
        return NetworkError(Kind::Other, 0, "Не удалось отправить запрос серверу");
    default:
        return NetworkError(Kind::Other, 0, "Сетевая библиотека не выполнила запрос (ошибка curl " + std::to_string(int(aOutcome.result)) + ")");
    }
}

NetworkError ServerSilent(std::chrono::milliseconds aIdle)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(aIdle);
    const std::string limit = seconds.count() > 0 ? std::to_string(seconds.count()) + " с" : std::to_string(aIdle.count()) + " мс";
    return NetworkError(Kind::TimedOut, os::TimedOutError(), "Сервер молчит дольше " + limit);
}

NetworkError HeadersCutOff()
{
    return NetworkError(Kind::CutOff, 0, "Соединение закрыто сервером посреди заголовков ответа");
}

NetworkError LookupFailure(const os::ResolverError& aReason)
{
    // "try again later" is also what a lookup that ran out of time answers
    const Kind kind = aReason.number == EAI_AGAIN ? Kind::LookupFailedForAMoment : Kind::HostNotFound;
    return NetworkError(kind, aReason.number, SystemMessage(aReason.number, aReason.text));
}

NetworkError NotMade(const std::string& aMessage)
{
    return NetworkError(Kind::Other, 0, aMessage);
}

std::optional<std::chrono::seconds> RetryAfterOf(std::string_view aValue, std::time_t aNow)
{
    while (!aValue.empty() && (aValue.front() == ' ' || aValue.front() == '\t'))
        aValue.remove_prefix(1);
    while (!aValue.empty() && (aValue.back() == ' ' || aValue.back() == '\t'))
        aValue.remove_suffix(1);
    if (aValue.empty())
        return std::nullopt;
    if (std::all_of(aValue.begin(), aValue.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long seconds = 0;
        const auto [end, error] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), seconds);
        if (error != std::errc() || end != aValue.data() + aValue.size())
            return std::nullopt;  // more seconds than a number holds is no wait anyone means
        return std::chrono::seconds(seconds);
    }
    const std::time_t when = curl_getdate(std::string(aValue).c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    return std::chrono::seconds(std::max<long long>(0, static_cast<long long>(when) - static_cast<long long>(aNow)));
}

} // namespace net
