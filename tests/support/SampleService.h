#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace testing_support {

// The sample photo service of tools/, run as a real process on a free loopback port for the
// lifetime of this object. Without a fixture it serves the built-in owner "primer-login".
class SampleService {
public:
    // aUsers: {"<user>": [albums]}, in the fixture format the service's help describes.
    // aKeepConnections: connections stay open between requests, as most servers keep them.
    // aPort: the loopback port to listen on; 0 picks a free one.
    explicit SampleService(const QJsonObject& aUsers = {}, bool aKeepConnections = false, int aPort = 0);
    ~SampleService();
    SampleService(const SampleService&) = delete;
    SampleService& operator=(const SampleService&) = delete;

    QString Base() const;  // "http://127.0.0.1:<port>"
    int Port() const { return port; }

    struct Stats {
        int current = 0;
        int maxConcurrent = 0;
        int done = 0;
        QStringList started;  // image transfers, in the order they began
        QStringList feeds;       // photo feeds requested
        QStringList albumFeeds;  // album feeds requested
        int connections = 0;     // accepted, the requests for these figures' included
    };
    Stats ReadStats() const;
    void ResetStats() const;
    void ReleaseGate(int aCount) const;

    // The running service, in each system's own way: a child process here, or one that a launcher on
    // the host started for a program that cannot start host processes (a Windows build under Wine).
    struct Process;
    struct ProcessEnd {
        void operator()(Process* aProcess) const noexcept;
    };
    using RunningProcess = std::unique_ptr<Process, ProcessEnd>;

private:
    RunningProcess process;
    int port = 0;
};

// Polls aCondition until it holds or aLimit (scaled for the build, see TimeScale.h) passes, running the Qt event loop meanwhile so that
// steps handed to the main thread are run. Returns whether it held.
bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit = std::chrono::seconds(20));

// Waits for a process to end, within aLimit scaled for the build. QProcess::waitForFinished alone answers false for one that the event
// loop has already seen end.
bool WaitForEnd(QProcess& aProcess, std::chrono::milliseconds aLimit = std::chrono::seconds(5));

} // namespace testing_support
