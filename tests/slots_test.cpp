#include "platform/NamedSemaphore.h"
#include "tests/support/SampleService.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#ifndef _WIN32
#include <csignal>
#endif

using testing_support::WaitFor;

namespace {

QString TestName(const char* aWhat)
{
    return QStringLiteral("{kadrovoz-test-%1-%2}").arg(QString::fromUtf8(aWhat)).arg(QCoreApplication::applicationPid());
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
        // a Windows program's standard output ends its lines with CR LF
        output += QString::fromUtf8(process.readAllStandardOutput()).remove(u'\r');
        return output.split(u'\n', Qt::SkipEmptyParts);
    }
    bool WaitForLine(const QString& aLine)
    {
        return WaitFor([&] { process.waitForReadyRead(10); return Lines().contains(aLine); });
    }
    void Release() { process.write("go\n"); }
    // Its input ends: it ends as the program ends, without giving its slots back one by one.
    void EndInput() { process.closeWriteChannel(); }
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
    // the fifth waits while the first process holds its six: seen blocked in its wait where the
    // system counts waiters; on Windows, which does not, given a while to take it
    if (here.Waiters() >= 0)
        ASSERT_TRUE(WaitFor([&] { return here.Waiters() == 1 || second.Lines().contains(QStringLiteral("took 5")); }));
    else
        WaitFor([&] { return second.Lines().contains(QStringLiteral("took 5")); }, std::chrono::milliseconds(500));
    EXPECT_FALSE(second.Lines().contains(QStringLiteral("took 5")));
    EXPECT_FALSE(here.TryTake());

    first.Release();
    ASSERT_TRUE(second.WaitForLine(QStringLiteral("holding")));
    EXPECT_TRUE(first.Ended());
    EXPECT_EQ(here.Available(), 4);
    second.Release();
    EXPECT_TRUE(second.Ended());
    EXPECT_EQ(here.Available(), 10);
}

// Windows has no undo for a killed process's slots; the case below tests what it promises instead.
#ifndef _WIN32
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
#else
TEST(DownloadSlots, AClosingProcessGivesItsSlotsBackAndAKilledOnesComeBackWithANewSet)
{
    const QString name = TestName("kill");
    std::optional<platform::NamedSemaphore> here(std::in_place, name, 10, 10);
    Holder staying(name, QStringLiteral("4"));
    ASSERT_TRUE(staying.WaitForLine(QStringLiteral("holding")));
    {
        Holder closing(name, QStringLiteral("6"));
        ASSERT_TRUE(closing.WaitForLine(QStringLiteral("holding")));
        EXPECT_EQ(here->Available(), 0);
        closing.EndInput();
        ASSERT_TRUE(closing.Ended());
        EXPECT_EQ(closing.process.exitCode(), 0);
        EXPECT_TRUE(closing.Lines().contains(QStringLiteral("closing")));
        // back while the other process still holds its own
        EXPECT_EQ(here->Available(), 6);
    }
    staying.process.kill();
    ASSERT_TRUE(staying.Ended());
    // no undo: the four stay taken for as long as anyone has the set open
    EXPECT_EQ(here->Available(), 6);
    here.reset();
    EXPECT_EQ(platform::NamedSemaphore(name, 10, 10).Available(), 10);
}
#endif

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
