#include "tests/support/SampleService.h"

#include "platform/HttpClient.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <stdexcept>

namespace testing_support {

SampleService::SampleService(const QJsonObject& aUsers, bool aKeepConnections)
{
    QStringList arguments{QStringLiteral(KADROVOZ_SAMPLE_SERVICE), QStringLiteral("--port"), QStringLiteral("0")};
    if (aKeepConnections)
        arguments << QStringLiteral("--keep-alive");
    if (!aUsers.isEmpty()) {
        const QString fixture = folder.filePath(QStringLiteral("fixture.json"));
        QFile file(fixture);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("the fixture could not be written");
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("users"), aUsers}}).toJson());
        file.close();
        arguments << QStringLiteral("--fixture") << fixture;
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // the service needs no locale of the tests' own, and its shell would warn of a missing one
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LC_ALL"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("python3"), arguments);
    if (!process.waitForStarted(10000))
        throw std::runtime_error("the sample service did not start");
    while (!process.canReadLine())
        if (!process.waitForReadyRead(10000))
            throw std::runtime_error("the sample service did not say its port");
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    port = line.section(u' ', 1).toInt();
    if (!line.startsWith(QStringLiteral("PORT ")) || port <= 0)
        throw std::runtime_error("the sample service said no port: " + line.toStdString());
}

SampleService::~SampleService()
{
    process.kill();
    process.waitForFinished(5000);
}

QString SampleService::Base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

SampleService::Stats SampleService::ReadStats() const
{
    const QJsonObject json = QJsonDocument::fromJson(platform::HttpClient().GetText(Base() + QStringLiteral("/stats")).toUtf8()).object();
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
    platform::HttpClient().GetText(Base() + QStringLiteral("/stats/reset"));
}

void SampleService::ReleaseGate(int aCount) const
{
    platform::HttpClient().GetText(Base() + QStringLiteral("/gate/release?n=%1").arg(aCount));
}

bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit)
{
    const auto until = std::chrono::steady_clock::now() + aLimit;
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

} // namespace testing_support

namespace testing_support {

bool WaitForEnd(QProcess& aProcess, std::chrono::milliseconds aLimit)
{
    return aProcess.state() == QProcess::NotRunning || aProcess.waitForFinished(int(aLimit.count()));
}

} // namespace testing_support
