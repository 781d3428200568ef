#include "platform/NamedSemaphore.h"
#include "tests/support/SampleService.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <unistd.h>

using testing_support::WaitFor;

namespace {

QString TestName(const char* aWhat)
{
    return QStringLiteral("{kadrovoz-test-%1-%2}").arg(QString::fromUtf8(aWhat)).arg(::getpid());
}

// A helper process holding slots; killed at the end if still running.
class Holder {
public:
    Holder(const QString& aName, const QString& aWhat)
    {
        process.start(QStringLiteral(SLOTS_HELPER), {aName, aWhat});
        EXPECT_TRUE(process.waitForStarted(5000));
    }
    ~Holder()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Lines printed so far.
    QStringList Lines()
    {
        output += QString::fromUtf8(process.readAllStandardOutput());
        return output.split(u'\n', Qt::SkipEmptyParts);
    }
    bool WaitForLine(const QString& aLine)
    {
        return WaitFor([&] { process.waitForReadyRead(10); return Lines().contains(aLine); });
    }
    void Release() { process.write("go\n"); }
    bool Ended() { return testing_support::WaitForEnd(process); }
    QProcess process;

private:
    QString output;
};

// Removes a test's semaphore however the test ends.
struct Cleanup {
    QString name;
    ~Cleanup() { platform::NamedSemaphore::Remove(name); }
};

} // namespace

TEST(DownloadSlots, TwoProcessesShareOneSetOfTen)
{
    const Cleanup cleanup{TestName("share")};
    platform::NamedSemaphore here(cleanup.name, 10, 10);
    Holder first(cleanup.name, QStringLiteral("6"));
    ASSERT_TRUE(first.WaitForLine(QStringLiteral("holding")));
    EXPECT_EQ(here.Available(), 4);

    Holder second(cleanup.name, QStringLiteral("6"));
    ASSERT_TRUE(second.WaitForLine(QStringLiteral("took 4")));
    // the fifth waits while the first process holds its six
    EXPECT_FALSE(WaitFor([&] { return second.Lines().contains(QStringLiteral("took 5")); }, std::chrono::milliseconds(500)));
    EXPECT_FALSE(here.TryTake());

    first.Release();
    ASSERT_TRUE(second.WaitForLine(QStringLiteral("holding")));
    EXPECT_TRUE(first.Ended());
    EXPECT_EQ(here.Available(), 4);
    second.Release();
    EXPECT_TRUE(second.Ended());
    EXPECT_EQ(here.Available(), 10);
}

TEST(DownloadSlots, KilledProcessesGiveTheirSlotsBack)
{
    const Cleanup cleanup{TestName("kill")};
    platform::NamedSemaphore here(cleanup.name, 10, 10);
    for (int round = 0; round < 3; ++round) {
        Holder holder(cleanup.name, QStringLiteral("10"));
        ASSERT_TRUE(holder.WaitForLine(QStringLiteral("holding")));
        EXPECT_EQ(here.Available(), 0);
        ::kill(pid_t(holder.process.processId()), SIGKILL);
        ASSERT_TRUE(holder.Ended());
        EXPECT_EQ(here.Available(), 10) << "round " << round;
    }
}

TEST(DownloadSlots, CopiesStartingAtOnceSetTheCountOnce)
{
    const Cleanup cleanup{TestName("race")};
    platform::NamedSemaphore::Remove(cleanup.name);
    std::vector<std::unique_ptr<QProcess>> copies;
    for (int i = 0; i < 8; ++i) {
        copies.push_back(std::make_unique<QProcess>());
        copies.back()->start(QStringLiteral(SLOTS_HELPER), {cleanup.name, QStringLiteral("open")});
    }
    for (auto& copy : copies) {
        ASSERT_TRUE(copy->waitForFinished(10000));
        EXPECT_EQ(copy->exitCode(), 0);
        EXPECT_EQ(QString::fromUtf8(copy->readAllStandardOutput()).trimmed(), QStringLiteral("open 10"));
    }
    EXPECT_EQ(platform::NamedSemaphore(cleanup.name, 10, 10).Available(), 10);
}
