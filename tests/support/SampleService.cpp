#include "tests/support/SampleService.h"

#include "platform/HttpClient.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

SampleService::SampleService(const QJsonObject& aUsers, bool aKeepConnections, int aPort)
{
    QStringList arguments{QStringLiteral(KADROVOZ_SAMPLE_SERVICE), QStringLiteral("--port"), QString::number(aPort)};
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
    Spawn(arguments);
}

// Started with posix_spawn rather than QProcess: Qt starts its children with a clone that shares
// the parent's memory until exec, and the thread checker, told to look away from Qt's own calls,
// is left looking away from every later call of the thread that started it. The tests' own
// locks would then be invisible to it.
void SampleService::Spawn(const QStringList& aArguments)
{
    std::vector<std::string> words{"python3"};
    for (const QString& argument : aArguments)
        words.push_back(argument.toStdString());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // the service needs no locale of the tests' own, and its shell would warn of a missing one
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "LC_ALL=", 7) != 0)
            environment.push_back(*variable);
    environment.push_back(nullptr);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the sample service");
    output = pipeEnds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    const int error = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (error != 0) {
        pid = -1;
        throw std::runtime_error("the sample service did not start");
    }
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd ready{output, POLLIN, 0};
        char bytes[256];
        const ssize_t got = ::poll(&ready, 1, 10000) == 1 ? ::read(output, bytes, sizeof bytes) : -1;
        if (got <= 0)
            throw std::runtime_error("the sample service did not say its port");
        line.append(bytes, size_t(got));
    }
    const QString first = QString::fromStdString(line.substr(0, line.find('\n'))).trimmed();
    port = first.section(u' ', 1).toInt();
    if (!first.startsWith(QStringLiteral("PORT ")) || port <= 0)
        throw std::runtime_error("the sample service said no port: " + first.toStdString());
}

SampleService::~SampleService()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (output >= 0)
        ::close(output);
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
