/*
 * Starts and stops sample services through a launcher reached over HTTP at the address in
 * KADROVOZ_SAMPLE_LAUNCHER. LaunchService posts its options as JSON to /start and reads back an id
 * and a port, which a Process then holds. The id is used to ask for /stop when the Process is
 * destroyed, and PortOf hands out the port. A failed start is thrown as a runtime_error, while an
 * exception during the stop is swallowed.
 */
#include "tests/support/ServiceProcess.h"

#include "net/HttpClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

namespace {

// A Windows program under Wine cannot start the host's python3, so a launcher on the host starts
// the services (tools/sample_launcher.py); its address comes from the test script.
QString LauncherBase()
{
    const char* base = std::getenv("KADROVOZ_SAMPLE_LAUNCHER");
    if (!base || !*base)
        throw std::runtime_error("KADROVOZ_SAMPLE_LAUNCHER does not name the sample services' launcher");
    return QString::fromUtf8(base);
}

struct CurlDeleter {
    void operator()(CURL* aHandle) const { curl_easy_cleanup(aHandle); }
};

// libcurl may hand over an answer in several pieces, so each is appended. The returned size must
// equal what was given, or libcurl aborts the transfer with a write error.
size_t Collect(char* aData, size_t aSize, size_t aCount, void* aBody)
{
    static_cast<std::string*>(aBody)->append(aData, aSize * aCount);
    return aSize * aCount;
}

// Our HTTP client only reads; the launcher's start takes a body.
QJsonObject Post(const QString& aUrl, const QByteArray& aBody)
{
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        throw std::runtime_error("no curl handle for the launcher");
    const std::string url = aUrl.toStdString();
    std::string answer;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_PROXY, "");
    // libcurl keeps only the pointer to the body, so aBody must live until curl_easy_perform
    // returns.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, aBody.constData());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, long(aBody.size()));
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode code = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200)
        throw std::runtime_error("the launcher did not start the sample service: " +
                                 (code != CURLE_OK ? std::string(curl_easy_strerror(code)) : answer));
    // An answer that is not a JSON object becomes an empty object here, whose missing id and port
    // LaunchService reads as 0 and refuses.
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
}

} // namespace

struct SampleService::Process {
    int id = 0;
    int port = 0;

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        if (id <= 0)
            return;
        // LauncherBase can throw as well as the request, and no exception may leave a destructor.
        try {
            net::HttpClient().GetText(LauncherBase() + QStringLiteral("/stop?id=%1").arg(id));
        } catch (const std::exception&) {
            // the launcher ends every service it started when it ends itself
        }
    }
};

SampleService::RunningProcess LaunchService(bool aKeepConnections, int aPort, const QByteArray& aFixture)
{
    QJsonObject asked{{QStringLiteral("keep_alive"), aKeepConnections}, {QStringLiteral("port"), aPort}};
    if (!aFixture.isEmpty())
        asked.insert(QStringLiteral("fixture"), QJsonDocument::fromJson(aFixture).object());
    const QJsonObject answer = Post(LauncherBase() + QStringLiteral("/start"), QJsonDocument(asked).toJson(QJsonDocument::Compact));
    // Owned before the checks below: for an answer with id 7 and port 0, the throw destroys the
    // Process, which still asks the launcher to stop service 7.
    SampleService::RunningProcess process(new SampleService::Process);
    process->id = answer.value(QStringLiteral("id")).toInt();
    process->port = answer.value(QStringLiteral("port")).toInt();
    if (process->id <= 0 || process->port <= 0)
        throw std::runtime_error("the launcher gave no service");
    return process;
}

void SampleService::ProcessEnd::operator()(Process* aProcess) const noexcept
{
    delete aProcess;
}

int PortOf(const SampleService::Process& aProcess)
{
    return aProcess.port;
}

} // namespace testing_support
