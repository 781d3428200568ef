// The operating-system layer's cases, the same on every system it is built for (on Windows, run
// under Wine). A plain program: each case prints its verdict, and the exit code is the number of
// failed cases.
//   os_test                                 runs every case
//   os_test --hold <name> <count> <file>    takes <count> slots of semaphore <name>, holds them
//                                           until <file> exists, gives them back and ends
//   os_test --close <name> <count> <file> <end>
//                                           takes <count> slots, closes the semaphore once <file>
//                                           exists, gives <count> back (which must do nothing),
//                                           writes <file>.closed and ends once <end> exists
//   os_test --interrupt-while-ending       sends itself a Ctrl-C and ends its watch while the
//                                           callback runs; exits 0 when the end waited for it
#include "platform/os/DiskFlusher.h"
#include "platform/os/InterruptWatch.h"
#include "platform/os/NamedSemaphore.h"
#include "platform/os/PartialFiles.h"
#include "platform/os/SharedMutex.h"
#include "platform/os/System.h"
#include "platform/os/TaskThreads.h"
#include "platform/os/TextConversion.h"
#include "platform/os/WholeFile.h"
#include "tests/support/TimeScale.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
extern char** environ;
#endif

// The program's allocations, which a case may have fail as a system out of memory fails them.
namespace allocations {

// Allocations of this thread still to succeed before the next one fails; -1: none fails.
thread_local int leftBeforeFailure = -1;

} // namespace allocations

void* operator new(std::size_t aSize)
{
    if (allocations::leftBeforeFailure == 0) {
        allocations::leftBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocations::leftBeforeFailure > 0)
        --allocations::leftBeforeFailure;
    if (void* memory = std::malloc(aSize == 0 ? 1 : aSize))
        return memory;
    throw std::bad_alloc();
}

// never inlined: the compiler would take the free of what operator new returned for a mismatch
[[gnu::noinline]] void operator delete(void* aMemory) noexcept
{
    std::free(aMemory);
}

[[gnu::noinline]] void operator delete(void* aMemory, std::size_t) noexcept
{
    std::free(aMemory);
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Failure {
    std::string what;
};

void Check(bool aHolds, const std::string& aWhat)
{
    if (!aHolds)
        throw Failure{aWhat};
}

fs::path Utf8Path(const std::string& aUtf8)
{
    return fs::path(std::u8string(aUtf8.begin(), aUtf8.end()));
}

std::string Utf8Of(const fs::path& aPath)
{
    const std::u8string text = aPath.u8string();
    return std::string(text.begin(), text.end());
}

std::string ReadAll(const std::string& aPath)
{
    std::ifstream in(Utf8Path(aPath), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteAll(const std::string& aPath, const std::string& aBytes)
{
    std::ofstream out(Utf8Path(aPath), std::ios::binary);
    out << aBytes;
}

bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit = 20s)
{
    const auto until = std::chrono::steady_clock::now() + testing_support::Scaled(aLimit);
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

long ThisThreadsId()
{
#ifdef _WIN32
    return long(GetCurrentThreadId());
#else
    return long(::gettid());
#endif
}

#ifndef _WIN32
// Whether the thread is blocked in a sleep now, as the kernel shows it.
bool InASleep(long aThread)
{
    std::ifstream in("/proc/self/task/" + std::to_string(aThread) + "/syscall");
    long call = -1;
    in >> call;
    return in && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
}

// How often the thread has given up its core of its own accord: once per sleep, among others.
long VoluntarySwitches(long aThread)
{
    std::ifstream in("/proc/self/task/" + std::to_string(aThread) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}
#endif

// Whether a thread that polls with sleeps between its looks is seen in a sleep, and again in a
// sleep after it has woken from that one at least once: it has looked again, without a guess of
// how long a look takes. The system shows no thread's calls on Windows: there a pause of many
// looks stands in.
bool SleepsTwice(long aThread)
{
#ifdef _WIN32
    (void)aThread;
    std::this_thread::sleep_for(300ms);
    return true;
#else
    if (!WaitFor([&] { return InASleep(aThread); }))
        return false;
    const long first = VoluntarySwitches(aThread);
    return first >= 0 && WaitFor([&] { return VoluntarySwitches(aThread) >= first + 2 && InASleep(aThread); });
#endif
}

std::u16string Utf16(const std::string& aAscii)
{
    return std::u16string(aAscii.begin(), aAscii.end());
}

// A second process: this program again, with the given arguments; with aOwnConsole, on a console
// of its own on Windows, so that its console events reach no other program.
class Child {
public:
    explicit Child(const std::vector<std::string>& aArguments, bool aOwnConsole = false)
    {
#ifdef _WIN32
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\"";
        for (const std::string& argument : aArguments) {
            const std::wstring wide = Utf8Path(argument).wstring();
            line += L" \"" + wide + L"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        const DWORD flags = aOwnConsole ? CREATE_NEW_CONSOLE : 0;
        Check(CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info) != 0,
              "the second process starts");
        CloseHandle(info.hThread);
        process = info.hProcess;
#else
        std::vector<std::string> all{"/proc/self/exe"};
        all.insert(all.end(), aArguments.begin(), aArguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        Check(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0, "the second process starts");
        (void)aOwnConsole;
#endif
    }
    ~Child() { Wait(); }

    int Wait()
    {
#ifdef _WIN32
        if (!process)
            return code;
        WaitForSingleObject(process, INFINITE);
        DWORD exit = 0;
        GetExitCodeProcess(process, &exit);
        CloseHandle(process);
        process = nullptr;
        code = int(exit);
#else
        if (pid <= 0)
            return code;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
#endif
        return code;
    }

private:
#ifdef _WIN32
    HANDLE process = nullptr;
#else
    pid_t pid = -1;
#endif
    int code = -1;
};

// A folder of its own for a case, removed afterwards.
class Scratch {
public:
    explicit Scratch(const std::string& aName) : path(fs::temp_directory_path() / Utf8Path(aName))
    {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string operator/(const std::string& aName) const { return Utf8Of(path / Utf8Path(aName)); }
    fs::path path;
};

std::string UniqueName(const char* aWhat)
{
    return std::string("kadrovoz-os-test-") + aWhat + "-"
           + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

void TwoProcessesShareTheTenSlots()
{
    const std::string name = "{" + UniqueName("slots") + "}";
    Scratch scratch(UniqueName("release"));
    const std::string release = scratch / "release";
    os::NamedSemaphore slots(Utf16(name), 10, 10);
    Check(slots.Available() == 10, "a new semaphore has ten slots");
    {
        Child holder({"--hold", name, "4", release});
        Check(WaitFor([&] { return slots.Available() == 6; }), "the other process's four slots are missing here");
        int taken = 0;
        while (slots.TryTake())
            ++taken;
        Check(taken == 6, "six are left for this process, not ten: " + std::to_string(taken));
        WriteAll(release, "go");
        Check(holder.Wait() == 0, "the other process gives its slots back and ends");
        Check(slots.Available() == 4, "its four are free again");
        for (int i = 0; i < taken; ++i)
            slots.Give();
    }
    Check(slots.Available() == 10, "all ten are back");
    os::NamedSemaphore::Remove(Utf16(name));
}

void ASecondWriterIsRefusedWhileTheFirstHoldsTheImage()
{
    Scratch scratch(UniqueName("writers"));
    const std::string image = scratch / "image.jpg";
    os::WholeFile first(image);
    Check(first.Acquired(), "the first writer holds the image");
    {
        os::WholeFile second(image);
        Check(!second.Acquired(), "a second writer of the same image is refused");
    }
    // a writer that waits for the first one returns only once the first has put its file in place
    std::atomic<bool> waiting = false, returned = false, sawTheImage = false;
    std::atomic<long> waiterId = 0;
    std::thread waiter([&] {
        waiterId = ThisThreadsId();
        os::WholeFile third(image);
        waiting = true;
        third.AwaitOtherWriter();
        sawTheImage = os::LookAt(image) == os::NameHolds::File;
        returned = true;
    });
    first.Write("whole", 5);
    Check(WaitFor([&] { return waiting.load(); }), "the third writer is waiting");
    // the waiter has found the image held and gone to sleep before its next look, twice: it had
    // its chance to return early
    Check(WaitFor([&] { return returned || SleepsTwice(waiterId); }), "the third writer sleeps in its wait");
    const bool returnedEarly = returned;
    first.Commit();
    waiter.join();
    Check(!returnedEarly, "the waiting writer did not return while the first still held the image");
    Check(sawTheImage, "the waiting writer returned to find the image in place");
    Check(ReadAll(image) == "whole", "the first writer's file stands under the name");
    Check(os::LookAt(os::WholeFile::PartialPath(image)) == os::NameHolds::Nothing, "no partial file is left");
}

// A call-off ends a wait for another writer and a wait for a slot at once, however long the other
// writer or the slots' holders would take: they may be copies that trickle bytes or were stopped.
void WaitsForAnotherWriterAndForASlotEndOnACallOff()
{
    Scratch scratch(UniqueName("calloff"));
    const std::string image = scratch / "image.jpg";
    os::WholeFile holder(image);
    Check(holder.Acquired(), "the first writer holds the image");
    const std::string name = UniqueName("calloff-slots");
    os::NamedSemaphore slots(Utf16(name), 10, 10);
    for (int n = 0; n < 10; ++n)
        Check(slots.TryTake(), "the test holds every slot");
    std::atomic<bool> cancel = false;
    std::atomic<int> waiting = 0;
    std::atomic<bool> writerWaited = true, slotCame = true;
    std::chrono::steady_clock::time_point ended[2];
    std::thread writer([&] {
        os::WholeFile second(image);
        ++waiting;
        writerWaited = second.AwaitOtherWriter(&cancel);
        ended[0] = std::chrono::steady_clock::now();
    });
    std::thread taker([&] {
        os::NamedSemaphore mine(Utf16(name), 10, 10);
        ++waiting;
        slotCame = mine.Take(&cancel);
        ended[1] = std::chrono::steady_clock::now();
    });
    Check(WaitFor([&] { return waiting.load() == 2; }), "both are waiting");
    const auto calledOff = std::chrono::steady_clock::now();
    cancel = true;
    writer.join();
    taker.join();
    Check(!writerWaited, "the wait for the other writer says it was called off");
    Check(!slotCame, "the wait for a slot says it was called off");
    for (const auto& end : ended)
        Check(end - calledOff < 1s, "each wait ended within a second of the call-off");
    Check(holder.Acquired(), "the first writer still holds the image");
    for (int n = 0; n < 10; ++n)
        slots.Give();
    Check(slots.Available() == 10, "no slot was taken by the called-off wait");
    os::NamedSemaphore::Remove(Utf16(name));
}

void ARenameNeverReplacesAnExistingFile()
{
    Scratch scratch(UniqueName("replace"));
    const std::string image = scratch / "image.jpg";
    os::WholeFile writer(image);
    Check(writer.Acquired(), "the writer holds the image");
    writer.Write("new bytes", 9);
    WriteAll(image, "kept");
    bool refused = false;
    try {
        writer.Commit();
    } catch (const std::exception&) {
        refused = true;
    }
    Check(refused, "putting the file in place fails when a file has the name");
    Check(ReadAll(image) == "kept", "the existing file is left as it was");
    Check(os::LookAt(os::WholeFile::PartialPath(image)) == os::NameHolds::Nothing, "no partial file is left");
    os::WholeFile late(image);
    Check(!late.Acquired(), "a writer that finds the final name taken writes nothing");
}

// A commit that does not wait: its handler hears of the file once it stands whole under its name
// (on the flush's thread where small files share flushes), or of the failure, with the partial
// file gone; the handler may end the writer, and nothing of the writer is touched afterwards.
void ACommitThatDoesNotWaitTellsItsEndOnceTheFileStands()
{
    using namespace std::chrono_literals;
    Scratch scratch(UniqueName("commit-then"));
    os::DiskFlusher flusher;
    struct Case {
        std::string name;
        bool taken;  // a file stands under the name before the commit
    };
    const std::vector<Case> cases = {{"fresh.jpg", false}, {"taken.jpg", true}, {"second.jpg", false}};
    struct Heard {
        bool told = false;
        int calls = 0;
        std::exception_ptr error;
        std::string content;  // under the name when the handler ran
        bool partialLeft = true;
        std::thread::id thread;
        bool afterReturn = false;  // CommitThen had returned
    };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Heard> heard(cases.size());
    std::vector<bool> returned(cases.size(), false);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string image = scratch / cases[i].name;
        auto writer = std::make_shared<std::unique_ptr<os::WholeFile>>(std::make_unique<os::WholeFile>(image, &flusher));
        Check((*writer)->Acquired(), "the writer holds " + cases[i].name);
        (*writer)->Write(cases[i].name.data(), cases[i].name.size());
        if (cases[i].taken)
            WriteAll(image, "kept");
        (*writer)->CommitThen([&, i, image, writer](std::exception_ptr aError) {
            // the writer's end, here: whoever waits for the disk may own it
            writer->reset();
            const std::lock_guard guard(lock);
            Heard& mine = heard[i];
            const int calls = mine.calls + 1;
            mine = {true, calls, aError, ReadAll(image), os::LookAt(os::WholeFile::PartialPath(image)) != os::NameHolds::Nothing,
                    std::this_thread::get_id(), returned[i]};
            changed.notify_all();
        });
        const std::lock_guard guard(lock);
        returned[i] = true;
    }
    std::unique_lock guard(lock);
    const bool allTold = changed.wait_for(guard, testing_support::Scaled(20s), [&] {
        return std::all_of(heard.begin(), heard.end(), [](const Heard& aHeard) { return aHeard.told; });
    });
    Check(allTold, "every handler was called");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Heard& mine = heard[i];
        Check(mine.calls == 1, "a handler is called once");
        Check(!mine.partialLeft, "no partial file is left of " + cases[i].name);
        if (mine.thread == std::this_thread::get_id())
            Check(!mine.afterReturn, "a file settled on the writer's thread is told before the commit returns");
        if (cases[i].taken) {
            Check(mine.error != nullptr, "a name taken meanwhile reaches the handler as a failure");
            Check(mine.content == "kept", "the file under the taken name is left as it was");
        } else {
            Check(mine.error == nullptr, cases[i].name + " is put in place");
            Check(mine.content == cases[i].name, cases[i].name + " stands whole when its handler hears of it");
        }
#ifdef _WIN32
        Check(mine.thread == std::this_thread::get_id(), "every file flushes itself, on the writer's thread");
#else
        struct statfs info{};
        const bool shares = ::statfs(Utf8Of(scratch.path).c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == 0xEF53UL;
        if (shares)
            Check(mine.thread != std::this_thread::get_id(), "on ext4 a small file is put in place by the flush's thread");
#endif
    }
}

void AFailedWriteLeavesNothingUnderTheFinalName()
{
    Scratch scratch(UniqueName("failed"));
    const std::string image = scratch / "image.jpg";
    {
        os::WholeFile writer(image);
        Check(writer.Acquired(), "the writer holds the image");
        writer.Write("half", 4);
        // given up without Commit, as after a failed transfer
    }
    Check(os::LookAt(image) == os::NameHolds::Nothing, "nothing stands under the final name");
    Check(os::LookAt(os::WholeFile::PartialPath(image)) == os::NameHolds::Nothing, "the partial file is removed");
    // a partial file left behind is taken over and started afresh
    WriteAll(os::WholeFile::PartialPath(image), "left by a killed copy, longer");
    {
        os::WholeFile writer(image);
        Check(writer.Acquired(), "a leftover partial file is taken over");
        writer.Write("new", 3);
        writer.Commit();
    }
    Check(ReadAll(image) == "new", "nothing of the leftover is in the file");
}

// Pieces smaller and larger than what the writer gathers before writing, and of its size exactly.
// A program that closes while it downloads: the partial files of its set go, another writer's
// stays, and nothing of the set is made or put in place afterwards.
void AClosingProgramRemovesItsOwnPartialFilesAndNoOneElses()
{
    Scratch scratch(UniqueName("closing"));
    const std::string first = scratch / "first.jpg", second = scratch / "second.jpg";
    const std::string others = scratch / "others.jpg", later = scratch / "later.jpg";
    const auto partialThere = [](const std::string& aImage) { return os::LookAt(os::WholeFile::PartialPath(aImage)) != os::NameHolds::Nothing; };
    os::PartialFiles partials;
    // another copy's writer, which the set does not know
    os::WholeFile otherCopy(others);
    Check(otherCopy.Acquired(), "the other copy holds its image");
    {
        os::WholeFile a(first, nullptr, &partials);
        auto b = std::make_unique<os::WholeFile>(second, nullptr, &partials);
        os::WholeFile waiting(others, nullptr, &partials);
        Check(a.Acquired() && b->Acquired() && !waiting.Acquired(), "two images held, the third the other copy's");
        a.Write("half", 4);
#ifdef _WIN32
        Check(partialThere(first) && partialThere(second), "both partial files are there");
#else
        // files without names, which the program's end removes whatever else happens
        Check(!partialThere(first) && !partialThere(second), "no partial file has a name");
#endif
        partials.RemoveAll();
#ifndef _WIN32
        // Windows removes a file still open at its handle's close, which the program's end does
        Check(!partialThere(first) && !partialThere(second), "both partial files are gone at once");
        // the image is another writer's now: the removed one's end must not touch what it writes
        os::WholeFile newcomer(second);
        Check(newcomer.Acquired(), "another writer takes the image anew");
        b.reset();
        os::WholeFile third(second);
        Check(!third.Acquired(), "the newcomer still holds the image once the removed one's writer has ended");
#endif
        // the transfers go on where they stand, and none takes its image's name
        a.Write("more", 4);
        bool refused = false;
        try {
            a.Commit();
        } catch (const std::exception&) {
            refused = true;
        }
        Check(refused, "a removed partial file is not put in place");
        bool notMade = false;
        try {
            os::WholeFile late(later, nullptr, &partials);
        } catch (const std::exception&) {
            notMade = true;
        }
        Check(notMade, "no partial file is made after the removal");
        Check(!partialThere(later), "nothing stands at the later image's partial name");
    }
    for (const std::string& image : {first, second, later}) {
        Check(os::LookAt(image) == os::NameHolds::Nothing, "nothing under the name " + image);
        Check(!partialThere(image), "no partial file of " + image + " once its writer has ended");
    }
    Check(otherCopy.Acquired(), "the other copy's partial file stays its own");
    os::WholeFile again(others);
    Check(!again.Acquired(), "and the other copy still holds its image");
}

// Two writers of one image in one program keep apart as two programs' do, though the program
// opens the lock file they share once: the second waits for the first, and finds the image in
// place when it has waited. The lock file goes with the program's last writer.
void WritersOfOneImageInOneProgramKeepApart()
{
    Scratch scratch(UniqueName("one-program"));
    const std::string image = scratch / "one.jpg", beside = scratch / "two.jpg";
    os::PartialFiles partials;
    auto first = std::make_unique<os::WholeFile>(image, nullptr, &partials);
    os::WholeFile next(beside, nullptr, &partials);
    os::WholeFile second(image, nullptr, &partials);
    Check(first->Acquired() && next.Acquired() && !second.Acquired(), "the image is the first writer's, the one beside it its own");
    std::atomic<bool> waited = false;
    std::thread waiter([&] { waited = second.AwaitOtherWriter(); });
    first->Write("mine", 4);
    first->Commit();
    first.reset();
    waiter.join();
    Check(waited && ReadAll(image) == "mine", "the second writer waited until the first had put the image in place");
    os::WholeFile late(image, nullptr, &partials);
    Check(!late.Acquired(), "nobody writes an image that is in place");
    next.Write("next", 4);
    next.Commit();
    Check(ReadAll(beside) == "next", "the image beside it is in place");
    for (const auto& entry : fs::directory_iterator(scratch.path))
        Check(Utf8Of(entry.path().filename()).ends_with(".jpg"), "nothing but images is left: " + Utf8Of(entry.path().filename()));
}

// Writers of one set make, fill and put their files in place side by side while the program
// closes: none of them waits for another's rename, and still the close misses nothing. Every
// file either stands whole under its name or left nothing, and no partial file outlives it.
void AClosingProgramMissesNoPartialFileOfWritersSideBySide()
{
    Scratch scratch(UniqueName("closing-side-by-side"));
    os::PartialFiles partials;
    constexpr int kWriters = 8;
    const std::string body(3000, 'x');
    std::atomic<int> placed = 0;
    std::atomic<bool> closing = false, unforeseen = false;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer)
        writers.emplace_back([&, writer] {
            for (int n = 0;; ++n) {
                try {
                    os::WholeFile file(scratch / ("w" + std::to_string(writer) + "_" + std::to_string(n) + ".jpg"), nullptr, &partials);
                    file.Write(body.data(), body.size());
                    file.Commit();
                    ++placed;
                } catch (const std::exception&) {
                    // after the close, a file is refused when it is made or when it is put in place
                    if (!closing)
                        unforeseen = true;
                    return;
                }
            }
        });
    // some files in place and others on their way when the close comes
    while (placed < 20 * kWriters && !unforeseen)
        std::this_thread::yield();
    closing = true;
    partials.RemoveAll();
    for (std::thread& writer : writers)
        writer.join();
    Check(!unforeseen, "no writer failed before the close");
    int images = 0;
    for (const auto& entry : fs::directory_iterator(scratch.path)) {
        const std::string name = Utf8Of(entry.path().filename());
        Check(name.size() > 4 && name.substr(name.size() - 4) == ".jpg", "nothing but images is left: " + name);
        Check(ReadAll(Utf8Of(entry.path())) == body, "an image stands whole: " + name);
        ++images;
    }
    Check(images == placed.load(), "every image put in place stands, and no other");
}

// Readers and a writer that take a new lock for the first time all at once, round after round:
// the writer is alone each time it holds it, and nobody waits for ever. The lock of mingw-w64's
// C++ library failed both here under Wine, within a few hundred rounds.
void AWriterIsAloneInTheLockFromItsFirstUse()
{
    constexpr int kRounds = 200;
    constexpr int kReaders = 4;
    constexpr int kTurns = 50;
    int beside = 0;
    for (int round = 0; round < kRounds; ++round) {
        os::SharedMutex lock;
        std::atomic<int> ready = 0;
        std::atomic<int> reading = 0;
        std::atomic<bool> writing = false;
        std::atomic<int> seen = 0;  // times a reader and the writer were in the lock together
        const auto startTogether = [&] {
            ++ready;
            while (ready < kReaders + 1)
                std::this_thread::yield();
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < kReaders; ++i)
            threads.emplace_back([&] {
                startTogether();
                for (int turn = 0; turn < kTurns; ++turn) {
                    const std::shared_lock held(lock);
                    ++reading;
                    if (writing)
                        ++seen;
                    --reading;
                }
            });
        threads.emplace_back([&] {
            startTogether();
            for (int turn = 0; turn < kTurns; ++turn) {
                const std::unique_lock held(lock);
                writing = true;
                if (reading)
                    ++seen;
                writing = false;
            }
        });
        for (std::thread& thread : threads)
            thread.join();
        beside += seen;
    }
    Check(beside == 0, "a reader held the lock beside its writer " + std::to_string(beside) + " times");
}

void PiecesOfEverySizeArriveWholeAndInOrder()
{
    Scratch scratch(UniqueName("pieces"));
    const std::string image = scratch / "image.jpg";
    std::string bytes;
    for (size_t i = 0; bytes.size() < 3 * 1024 * 1024; ++i)
        bytes += char('a' + i % 23) + std::to_string(i);
    const size_t sizes[] = {1, 16384, 131071, 131072, 131073, 7, 600000, 100, 131072 - 100};
    {
        os::WholeFile writer(image);
        Check(writer.Acquired(), "the writer holds the image");
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); ++i) {
            const size_t piece = std::min(sizes[i % std::size(sizes)], bytes.size() - at);
            writer.Write(bytes.data() + at, piece);
            at += piece;
        }
        Check(os::LookAt(image) == os::NameHolds::Nothing, "nothing under the final name before Commit");
        writer.Commit();
    }
    Check(ReadAll(image) == bytes, "the file holds every byte in order");
}

void TheExecutablesFolder(const std::string& aProgramName)
{
    const std::string folder = os::ExecutableFolder();
#ifdef _WIN32
    const std::string self = folder + "\\" + aProgramName;
#else
    const std::string self = folder + "/" + aProgramName;
#endif
    Check(os::LookAt(self) == os::NameHolds::File, "the program stands in its folder: " + self);
}

void CyrillicNamesInPaths()
{
    Scratch scratch(UniqueName("names"));
    const std::string folder = scratch / "Пользователь/Альбом 1";
    os::ForceDirectories(folder);
    Check(os::LookAt(folder) == os::NameHolds::SomethingElse, "the folder chain is made");
    const std::string image = Utf8Of(Utf8Path(folder) / Utf8Path("Закат над морем.jpg"));
    {
        os::WholeFile writer(image);
        Check(writer.Acquired(), "the writer holds the image");
        writer.Write("фото", 8);
        writer.Commit();
    }
    Check(os::LookAt(image) == os::NameHolds::File, "the image stands under its Cyrillic name");
    Check(ReadAll(image) == "фото", "with its bytes");
    Check(fs::exists(Utf8Path(folder) / Utf8Path("Закат над морем.jpg")), "the system sees the same name");
}

void ACopyThatClosesDuringItsTransfersGivesItsSlotsBack()
{
    const std::string name = "{" + UniqueName("close") + "}";
    Scratch scratch(UniqueName("close-files"));
    const std::string close = scratch / "close";
    const std::string end = scratch / "end";
    os::NamedSemaphore slots(Utf16(name), 10, 10);
    {
        Child closer({"--close", name, "4", close, end});
        Check(WaitFor([&] { return slots.Available() == 6; }), "the other copy holds four slots");
        WriteAll(close, "go");
        Check(WaitFor([&] { return os::LookAt(close + ".closed") == os::NameHolds::File; }), "the other copy has closed");
        // still running, as a window whose transfers go on for a moment after it closed
        Check(slots.Available() == 10, "its four are back while it still runs: " + std::to_string(slots.Available()));
        int taken = 0;
        while (slots.TryTake())
            ++taken;
        Check(taken == 10, "this copy gets all ten: " + std::to_string(taken));
        WriteAll(end, "go");
        Check(closer.Wait() == 0, "the other copy ends well");
        for (int i = 0; i < taken; ++i)
            slots.Give();
    }
    Check(slots.Available() == 10, "ten, and not more, once it has ended");
    slots.Close();
    Check(!slots.Take() && !slots.TryTake(), "a closed semaphore gives no slot");
    os::NamedSemaphore::Remove(Utf16(name));
}

int CloseWhileHolding(const std::string& aName, int aCount, const std::string& aClose, const std::string& aEnd)
{
    os::NamedSemaphore slots(Utf16(aName), 10, 10);
    for (int i = 0; i < aCount; ++i)
        slots.Take();
    WaitFor([&] { return os::LookAt(aClose) == os::NameHolds::File; }, 60s);
    slots.Close();
    // the transfers that held them end after the close; their gives must not count twice
    for (int i = 0; i < aCount; ++i)
        slots.Give();
    WriteAll(aClose + ".closed", "closed");
    WaitFor([&] { return os::LookAt(aEnd) == os::NameHolds::File; }, 60s);
    return 0;
}

#ifndef _WIN32
void ALinkAtThePartialNameIsRefusedAtOnce()
{
    Scratch scratch(UniqueName("planted"));
    const std::string image = scratch / "image.jpg";
    const std::string victim = scratch / "victim";
    WriteAll(victim, "keep me");
    fs::create_symlink(Utf8Path(victim), Utf8Path(os::WholeFile::PartialPath(image)));
    std::string refusal;
    try {
        os::WholeFile writer(image);
        if (writer.Acquired())
            writer.Write("evil", 4);
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    Check(!refusal.empty(), "the writer refuses a link at the partial name");
    Check(ReadAll(victim) == "keep me", "the link's target is untouched");
    Check(os::LookAt(image) == os::NameHolds::Nothing, "nothing stands under the final name");
}
#endif

void NamesTheSystemCannotKeepAreRefused()
{
    const std::string folder = Utf8Of(fs::temp_directory_path() / "album");
#ifdef _WIN32
    const bool windows = true;
    const std::string separator = "\\";
#else
    const bool windows = false;
    const std::string separator = "/";
#endif
    const struct {
        std::string name;
        bool usableHere;
    } cases[] = {
        {"1001_01_XL.jpg", true},
        {"Закат над морем.jpg", true},
        {"x.jpg:y", !windows},
        {"a*b.jpg", !windows},
        {"a?b.jpg", !windows},
        {"a\"b.jpg", !windows},
        {"a<b>.jpg", !windows},
        {"a|b.jpg", !windows},
        {"CON", !windows},
        {"nul.jpg", !windows},
        {"Com1.jpg", !windows},
        {"LPT9.jpg", !windows},
        {"aux .jpg", !windows},
        {"console.jpg", true},
        {"COM10.jpg", true},
        {"trailing.", !windows},
        {"trailing ", !windows},
        // the longest name a POSIX file system takes; on Windows the folder leaves no room for it
        {std::string(251, 'a') + ".jpg", !windows},
        {std::string(252, 'a') + ".jpg", false},
        {"", false},
    };
    for (const auto& c : cases)
        Check(os::UsableFilePath(folder + separator + c.name) == c.usableHere, "the verdict on '" + c.name + "'");
    // the whole path counts too: deep enough, a short name no longer fits
    std::string deep = folder;
    while (deep.size() < (windows ? 250 : 4090))
        deep += separator + "folder";
    Check(!os::UsableFilePath(deep + separator + "1001_01_XL.jpg"), "a path over the system's limit is refused");
}

void TextInTheCharsetsOfFeeds()
{
    const struct {
        const char* charset;
        std::string bytes;
    } cases[] = {
        {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4"},
        {"ibm866", "\x8F\xE0\xA8\xA2\xA5\xE2"},
    };
    for (const auto& c : cases) {
        std::string text;
        Check(os::ConvertToUtf8(c.charset, c.bytes, text), std::string("the system knows ") + c.charset);
        Check(text == "Привет", std::string("the text of ") + c.charset + " reads: " + text);
    }
    std::string untouched = "as it was";
    Check(!os::ConvertToUtf8("x-no-such-charset", "abc", untouched) && untouched == "as it was", "an unknown charset is said to be unknown");
}

int Hold(const std::string& aName, int aCount, const std::string& aRelease)
{
    os::NamedSemaphore slots(Utf16(aName), 10, 10);
    for (int i = 0; i < aCount; ++i)
        slots.Take();
    WaitFor([&] { return os::LookAt(aRelease) == os::NameHolds::File; }, 60s);
    for (int i = 0; i < aCount; ++i)
        slots.Give();
    return 0;
}

} // namespace

// Bodies that only end together: a thread kept for the next body must never leave a body
// waiting for another one to end, not even when more bodies come at once than threads wait. Such
// a later round runs partly on the threads of the first, and once the threads have waited long
// enough for more they end.
namespace task_threads {

struct Round {
    explicit Round(int aBodies) : bodies(aBodies) {}
    const int bodies;
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int ended = 0;
    std::set<std::thread::id> threads;
    std::vector<long> systemIds;  // for seeing a thread end, where the system shows them
};

void Together(void* aRound)
{
    auto& round = *static_cast<Round*>(aRound);
    std::unique_lock guard(round.lock);
    round.threads.insert(std::this_thread::get_id());
#ifndef _WIN32
    round.systemIds.push_back(long(::gettid()));
#endif
    ++round.started;
    round.changed.notify_all();
    // no body ends before every one of its round has started
    round.changed.wait_for(guard, testing_support::Scaled(10s), [&] { return round.started >= round.bodies; });
    ++round.ended;
    round.changed.notify_all();
}

void RunTogether(os::TaskThreads& aThreads, Round& aRound)
{
    for (int i = 0; i < aRound.bodies; ++i)
        aThreads.Start(&Together, &aRound);
    std::unique_lock guard(aRound.lock);
    const bool allEnded = aRound.changed.wait_for(guard, testing_support::Scaled(20s), [&] { return aRound.ended == aRound.bodies; });
    Check(allEnded, std::to_string(aRound.started) + " of " + std::to_string(aRound.bodies) + " bodies started; none may wait for another");
    Check(aRound.threads.size() == size_t(aRound.bodies), "each body of a round had a thread of its own");
}

} // namespace task_threads

void TaskThreadsRunEveryBodyAtOnceAndAreKeptForTheNext()
{
    using namespace task_threads;
    os::TaskThreads threads;
    Round first(12);
    RunTogether(threads, first);
    // their threads are back in waiting a moment after their bodies ended
    Check(WaitFor([&] { return threads.Waiting() == 12; }), "the first round's threads wait for the next bodies");
    Round second(30);
    RunTogether(threads, second);
    std::vector<std::thread::id> reused;
    std::set_intersection(first.threads.begin(), first.threads.end(), second.threads.begin(), second.threads.end(),
                          std::back_inserter(reused));
    Check(!reused.empty(), "a later round ran on threads that had waited for it");
#ifndef _WIN32
    // every kept thread ends once it has waited long enough for a body
    const auto stillRunning = [&] {
        int running = 0;
        for (const Round* round : {&first, &second})
            for (long id : round->systemIds)
                running += fs::exists("/proc/self/task/" + std::to_string(id)) ? 1 : 0;
        return running;
    };
    const auto until = std::chrono::steady_clock::now() + testing_support::Scaled(10s);
    while (stillRunning() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    Check(stillRunning() == 0, std::to_string(stillRunning()) + " kept threads still run");
#endif
    Check(WaitFor([&] { return threads.Alive() == 0; }, 10s), "kept threads end once they have waited long enough");

    // a join waits for the bodies still running and the threads still waiting, then starts nothing
    Round third(5);
    RunTogether(threads, third);
    Check(threads.Alive() > 0, "the third round's threads wait for more");
    const auto joining = std::chrono::steady_clock::now();
    threads.Join();
    Check(threads.Alive() == 0, "no thread is left after the join");
    Check(std::chrono::steady_clock::now() - joining < 1s, "the join did not wait out the threads' two seconds");
    bool refused = false;
    try {
        threads.Start(&Together, &third);
    } catch (const std::runtime_error&) {
        refused = true;
    }
    Check(refused, "no task starts after the join");
}

// Bodies that come one after another all run on the thread that waited least, and the threads
// they leave unused end once they have waited long enough: the set keeps what it uses, however
// many threads an earlier rush made.
void BodiesOneAfterAnotherRunOnOneThreadAndTheRestEnd()
{
    using namespace task_threads;
    os::TaskThreads threads;
    Round rush(5);
    RunTogether(threads, rush);
    Check(WaitFor([&] { return threads.Waiting() == 5; }), "the rush's threads wait for the next bodies");
    std::set<std::thread::id> ranOn;
    const auto until = std::chrono::steady_clock::now() + testing_support::Scaled(20s);
    while (threads.Alive() > 1 && std::chrono::steady_clock::now() < until) {
        Round one(1);
        RunTogether(threads, one);
        ranOn.insert(one.threads.begin(), one.threads.end());
        Check(WaitFor([&] { return threads.Waiting() == threads.Alive(); }), "the body's thread waits for the next");
    }
    Check(threads.Alive() == 1, std::to_string(threads.Alive()) + " threads are still kept for single bodies");
    Check(ranOn.size() == 1, "the single bodies ran on " + std::to_string(ranOn.size()) + " threads");
}

// A task that cannot start, for want of memory at any step of its start, leaves no thread counted
// that never came: the set ends, and takes further tasks, as if it had never been asked.
void ATaskThatCannotStartLeavesNothingCounted()
{
    const struct {
        const char* question;
        int allocationsBeforeFailure;
    } cases[] = {
        {"the set's own record of the new thread cannot be made", 0},
        {"the system implementation's record of it cannot be made", 1},
    };
    for (const auto& c : cases) {
        auto threads = std::make_unique<os::TaskThreads>();
        std::atomic<bool> ran = false;
        const auto run = [](void* aRan) { static_cast<std::atomic<bool>*>(aRan)->store(true); };
        bool refused = false;
        allocations::leftBeforeFailure = c.allocationsBeforeFailure;
        try {
            threads->Start(run, &ran);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        allocations::leftBeforeFailure = -1;
        Check(refused, std::string(c.question) + ": the start fails");
        Check(!ran, std::string(c.question) + ": no body runs");
        if (threads->Alive() != 0) {
            // a set that counts a thread it never made would wait for it at its end for ever
            threads.release();
            Check(false, std::string(c.question) + ": a thread that never came is counted");
        }
        threads->Start(run, &ran);
        Check(WaitFor([&] { return ran.load(); }), std::string(c.question) + ": the next task starts and runs");
        threads->Join();
        Check(threads->Alive() == 0, std::string(c.question) + ": the join ends");
    }
}

// The system's number for a connection to a port of 127.0.0.1 that was just given up, which
// nothing listens on any more.
int RefusedConnectionError()
{
#ifdef _WIN32
    WSADATA data;
    Check(WSAStartup(MAKEWORD(2, 2), &data) == 0, "the sockets start");
    using Socket = SOCKET;
    using Length = int;
    const auto closeSocket = [](Socket aSocket) { closesocket(aSocket); };
    const auto lastError = [] { return WSAGetLastError(); };
#else
    using Socket = int;
    using Length = socklen_t;
    const auto closeSocket = [](Socket aSocket) { close(aSocket); };
    const auto lastError = [] { return errno; };
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Socket listener = socket(AF_INET, SOCK_STREAM, 0);
    Length length = sizeof address;
    Check(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "a free port of 127.0.0.1 is found");
    closeSocket(listener);
    const Socket client = socket(AF_INET, SOCK_STREAM, 0);
    const int result = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = result == 0 ? 0 : lastError();
    closeSocket(client);
    return error;
}

void ARefusedConnectionReadsAsRefused()
{
    const int error = RefusedConnectionError();
    Check(error != 0, "nothing answers on the given-up port");
    Check(os::KindOfSocketError(error) == os::SocketFailure::Refused,
          "the system's number " + std::to_string(error) + " reads as refused");
    Check(os::KindOfSocketError(os::TimedOutError()) == os::SocketFailure::TimedOut,
          "the system's own time-out number reads as timed out");
    Check(os::KindOfSocketError(0) == os::SocketFailure::Other, "no number is no known failure");
}

// In a process of its own, as only the first request of a process counts: a request to end whose
// callback is still running as the watch ends. The end waits for it, and nothing of the watch is
// used after the end. Exit 0 when it holds, else what went wrong on the standard output.
int RequestWhileTheWatchEnds()
{
    std::atomic<bool> cancel = false, entered = false, release = false, ended = false;
    std::atomic<bool> endedWhileRunning = false;
    auto watch = std::make_unique<os::InterruptWatch>(cancel, [&](int) {
        entered = true;
        WaitFor([&] { return release.load(); }, 60s);
        endedWhileRunning = ended.load();
    });
#ifdef _WIN32
    // the console's Ctrl-C, as a key press sends it, to this program alone on its console
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        std::printf("no Ctrl-C could be sent: error %lu\n", GetLastError());
        return 3;
    }
#else
    ::kill(::getpid(), SIGINT);
#endif
    if (!WaitFor([&] { return entered.load(); })) {
        std::printf("the request's callback was not called\n");
        return 3;
    }
    std::thread ender([&] {
        watch.reset();
        ended = true;
    });
    // given time to end before the callback does, it must not
    std::this_thread::sleep_for(300ms);
    const bool endedEarly = ended;
    release = true;
    ender.join();
    if (endedEarly || endedWhileRunning) {
        std::printf("the watch ended while its callback still ran\n");
        return 1;
    }
    if (!cancel || os::InterruptWatch::Received() != SIGINT) {
        std::printf("the request was not seen as Ctrl-C\n");
        return 1;
    }
    return 0;
}

void TheWatchEndsOnlyOnceARunningCallbackHasReturned()
{
    Child child({"--interrupt-while-ending"}, true);
    const int code = child.Wait();
    Check(code != 3, "the child's own Ctrl-C reached its watch");
    Check(code == 0, "the watch ended while its callback still ran, or saw no Ctrl-C: " + std::to_string(code));
}

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--hold")
        return Hold(argv[2], std::stoi(argv[3]), argv[4]);
    if (argc == 6 && std::string(argv[1]) == "--close")
        return CloseWhileHolding(argv[2], std::stoi(argv[3]), argv[4], argv[5]);
    if (argc == 2 && std::string(argv[1]) == "--interrupt-while-ending")
        return RequestWhileTheWatchEnds();
    const std::string programName = Utf8Of(fs::path(argv[0]).filename());
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"two processes share the ten slots", TwoProcessesShareTheTenSlots},
        {"a second writer is refused while the first holds the image", ASecondWriterIsRefusedWhileTheFirstHoldsTheImage},
        {"waits for another writer and for a slot end on a call-off", WaitsForAnotherWriterAndForASlotEndOnACallOff},
        {"a rename never replaces an existing file", ARenameNeverReplacesAnExistingFile},
        {"a commit that does not wait tells its end once the file stands", ACommitThatDoesNotWaitTellsItsEndOnceTheFileStands},
        {"a failed write leaves nothing under the final name", AFailedWriteLeavesNothingUnderTheFinalName},
        {"a closing program removes its own partial files and no one else's", AClosingProgramRemovesItsOwnPartialFilesAndNoOneElses},
        {"writers of one image in one program keep apart", WritersOfOneImageInOneProgramKeepApart},
        {"a closing program misses no partial file of writers side by side", AClosingProgramMissesNoPartialFileOfWritersSideBySide},
        {"a writer is alone in the lock from its first use", AWriterIsAloneInTheLockFromItsFirstUse},
        {"pieces of every size arrive whole and in order", PiecesOfEverySizeArriveWholeAndInOrder},
        {"the executable's folder", [&] { TheExecutablesFolder(programName); }},
        {"Cyrillic names in paths", CyrillicNamesInPaths},
        {"a copy that closes during its transfers gives its slots back", ACopyThatClosesDuringItsTransfersGivesItsSlotsBack},
#ifndef _WIN32
        {"a link at the partial name is refused at once", ALinkAtThePartialNameIsRefusedAtOnce},
#endif
        {"names the system cannot keep are refused", NamesTheSystemCannotKeepAreRefused},
        {"text in the charsets of feeds", TextInTheCharsetsOfFeeds},
        {"a refused connection reads as refused", ARefusedConnectionReadsAsRefused},
        {"the watch ends only once a running callback has returned", TheWatchEndsOnlyOnceARunningCallbackHasReturned},
        {"task threads run every body at once and are kept for the next", TaskThreadsRunEveryBodyAtOnceAndAreKeptForTheNext},
        {"bodies one after another run on one thread and the rest end", BodiesOneAfterAnotherRunOnOneThreadAndTheRestEnd},
        {"a task that cannot start leaves nothing counted", ATaskThatCannotStartLeavesNothingCounted},
    };
    int failed = 0;
    for (const auto& [name, run] : cases) {
        try {
            run();
            std::printf("ok      %s\n", name);
        } catch (const Failure& failure) {
            std::printf("FAILED  %s: %s\n", name, failure.what.c_str());
            ++failed;
        } catch (const std::exception& error) {
            std::printf("FAILED  %s: %s\n", name, error.what());
            ++failed;
        }
    }
    std::printf("%d of %zu cases failed\n", failed, std::size(cases));
    return failed;
}
