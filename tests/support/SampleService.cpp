/*
 * Runs the sample service as a process and talks to it over HTTP: the constructor launches it and
 * learns its port, and the other calls build their URLs from that port. The figures live in the
 * service, so each ReadStats is a fresh snapshot. Two free functions wait for a condition or for a
 * process to end, with limits stretched for slower builds.
 */
#include "tests/support/SampleService.h"

#include "tests/support/ServiceProcess.h"
#include "tests/support/TimeScale.h"

#include "net/HttpClient.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

namespace testing_support {

SampleService::SampleService(const QJsonObject& aUsers, bool aKeepConnections, int aPort)
{
    // Users {"ann": []} become {"users": {"ann": []}}; no users give empty bytes, which
    // LaunchService takes as no fixture.
    const QByteArray fixture =
        aUsers.isEmpty() ? QByteArray() : QJsonDocument(QJsonObject{{QStringLiteral("users"), aUsers}}).toJson();
    process = LaunchService(aKeepConnections, aPort, fixture);
    port = PortOf(*process);
}

// The process member's deleter ends the service; it is defined beside Process, which is an
// incomplete type here.
SampleService::~SampleService() = default;

QString SampleService::Base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

SampleService::Stats SampleService::ReadStats() const
{
    // A reply that does not parse gives an empty object, whose missing keys read as 0 and empty
    // lists.
    const QJsonObject json = QJsonDocument::fromJson(net::HttpClient().GetText(Base() + QStringLiteral("/stats")).toUtf8()).object();
    Stats stats;
    stats.current = json.value(QStringLiteral("current")).toInt();
    stats.maxConcurrent = json.value(QStringLiteral("max_concurrent")).toInt();
    stats.done = json.value(QStringLiteral("done")).toInt();
    stats.connections = json.value(QStringLiteral("connections")).toInt();
    for (const QJsonValue& path : json.value(QStringLiteral("started")).toArray())
        stats.started << path.toString();
    for (const QJsonValue& path : json.value(QStringLiteral("feeds")).toArray())
        stats.feeds << path.toString();
    for (const QJsonValue& path : json.value(QStringLiteral("album_feeds")).toArray())
        stats.albumFeeds << path.toString();
    return stats;
}

void SampleService::ResetStats() const
{
    net::HttpClient().GetText(Base() + QStringLiteral("/stats/reset"));
}

void SampleService::ReleaseGate(int aCount) const
{
    net::HttpClient().GetText(Base() + QStringLiteral("/gate/release?n=%1").arg(aCount));
}

bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit)
{
    const auto until = std::chrono::steady_clock::now() + Scaled(aLimit);
    // Tested before the clock, so even a limit of zero tests the condition once.
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

bool WaitForEnd(QProcess& aProcess, std::chrono::milliseconds aLimit)
{
    return aProcess.state() == QProcess::NotRunning || aProcess.waitForFinished(int(Scaled(aLimit).count()));
}

} // namespace testing_support
