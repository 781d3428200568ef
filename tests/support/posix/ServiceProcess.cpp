#include "tests/support/ServiceProcess.h"
#include "tests/support/TimeScale.h"

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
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

struct SampleService::Process {
    QTemporaryDir folder;  // the fixture's file
    pid_t pid = -1;
    int output = -1;  // the service's standard output, read for its port
    int port = 0;

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            ::close(output);
    }
};

// Started with posix_spawn rather than QProcess: Qt starts its children with a clone that shares
// the parent's memory until exec, and the thread checker, told to look away from Qt's own calls,
// is left looking away from every later call of the thread that started it. The tests' own
// locks would then be invisible to it.
SampleService::RunningProcess LaunchService(bool aKeepConnections, int aPort, const QByteArray& aFixture)
{
    SampleService::RunningProcess process(new SampleService::Process);
    std::vector<std::string> words{KADROVOZ_PYTHON, KADROVOZ_SAMPLE_SERVICE, "--port", std::to_string(aPort)};
    if (aKeepConnections)
        words.push_back("--keep-alive");
    if (!aFixture.isEmpty()) {
        const QString fixture = process->folder.filePath(QStringLiteral("fixture.json"));
        QFile file(fixture);
        if (!file.open(QIODevice::WriteOnly) || file.write(aFixture) != aFixture.size())
            throw std::runtime_error("the fixture could not be written");
        file.close();
        words.push_back("--fixture");
        words.push_back(fixture.toStdString());
    }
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
    process->output = pipeEnds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    const int error = ::posix_spawn(&process->pid, KADROVOZ_PYTHON, &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (error != 0) {
        process->pid = -1;
        throw std::runtime_error("the sample service did not start");
    }
    // Python's start reads hundreds of files: on a loaded machine, seconds
    const int startLimit = int(std::chrono::milliseconds(Scaled(std::chrono::seconds(30))).count());
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd ready{process->output, POLLIN, 0};
        char bytes[256];
        const ssize_t got = ::poll(&ready, 1, startLimit) == 1 ? ::read(process->output, bytes, sizeof bytes) : -1;
        if (got <= 0)
            throw std::runtime_error("the sample service did not say its port");
        line.append(bytes, size_t(got));
    }
    const QString first = QString::fromStdString(line.substr(0, line.find('\n'))).trimmed();
    process->port = first.section(u' ', 1).toInt();
    if (!first.startsWith(QStringLiteral("PORT ")) || process->port <= 0)
        throw std::runtime_error("the sample service said no port: " + first.toStdString());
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
