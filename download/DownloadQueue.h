#pragma once

#include "download/DownloadSlots.h"
#include "net/Retries.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Everything the engine's downloads wait for, in one place. Each entry is a request on its way
// (an image to fetch, a page of an album's photo list to read) and waits for something named: a
// download slot (images alone), the time of its next try, its host's turn while the host refuses
// connections, the images its round listed before it (a page), or the call-off. One scheduler
// thread starts an entry on a task thread once what it waits for has come: a slot comes free, a
// time comes, a host answers. A task thread whose image is done with its slot starts the next
// image due itself, with that slot, while no other copy waits for one. No task thread sleeps
// through any of these waits, a call-off ends all of them at once, and entries start in the
// order they came, as their waits allow.
class TDownloadQueue : public std::enable_shared_from_this<TDownloadQueue> {
public:
    using Clock = std::chrono::steady_clock;

    // What an entry that has run waits for before it runs again.
    struct Next {
        std::chrono::milliseconds wait{};
        bool untilAnswer = false;  // the host refused it: the wait ends at the host's first answer
        bool retry = false;        // it failed and is tried again: the run counts its retries
        static Next Now() { return {}; }
        static Next After(const net::RetryDecision& aDecision) { return {aDecision.wait, aDecision.refused, true}; }
    };

    // What the entries of one round (an album's photo list and the images it lists) share.
    struct Round {
        // Images listed that have not started yet: the round's next page waits for them.
        std::atomic<int> unstarted = 0;
        // Its listing, and each image listed that has not reported yet: the round is over at none.
        std::atomic<int> out = 1;
        // It has had its turn among the rounds at once, and holds it until it is over.
        std::atomic<bool> open = false;
    };

    class Entry {
    public:
        virtual ~Entry() = default;
        // Where an image takes a download slot for each try; none for a page of a photo list.
        virtual TDownloadSlots* SlotsOf() const = 0;
        // Besides its time and its host: whether it may run now (a page waits until the images
        // of its round before it have started). Looked at again whenever an entry starts.
        virtual bool Ready() const { return true; }
        // A round's first page, which waits for the round's turn while as many rounds as the
        // queue runs at once are open.
        virtual Round* Opens() const { return nullptr; }
        // Its tries, for the host they go to, the run's pauses and its call-off.
        virtual const net::Tries& TriesOf() const = 0;
        // On the scheduler's thread, just before it runs: aRetry when it runs again after a
        // failure. Must not throw.
        virtual void Starting(bool aRetry) = 0;
        // One try, on a task thread, with aSlot when it needs one: what it waits for before it
        // runs again, or nothing when it has ended and reported, or when it goes on elsewhere
        // and hands what follows to Continue. A slot it leaves in aSlot goes on to the next
        // image due, or back to the set.
        virtual std::optional<Next> Run(TDownloadQueue& aQueue, TDownloadSlots::Lease& aSlot) = 0;
        // It waited when the run was called off: it reports so.
        virtual void CalledOff() = 0;
        // What escaped Run, or why it could not run (no slot or thread could be had): reported
        // as its failure.
        virtual void Failed(const std::exception_ptr& aError) = 0;
    };

    // aCallOff: the engine's flag, which ends every wait; an entry's own tries may name another.
    // aRoundsAtOnce: how many rounds read their photo lists and fetch their images at once, the
    // later ones waiting for their turn in the order they came; 0: every round at once.
    TDownloadQueue(std::shared_ptr<platform::TaskThreads> aThreads, const std::atomic<bool>* aCallOff, int aRoundsAtOnce = 0);
    ~TDownloadQueue();
    TDownloadQueue(const TDownloadQueue&) = delete;
    TDownloadQueue& operator=(const TDownloadQueue&) = delete;

    // From any thread: aEntry waits from now on, behind every entry added before it. Once called
    // off, it reports so at once. Throws, and aEntry is not kept, when the scheduler's thread
    // could not be made.
    void Add(std::shared_ptr<Entry> aEntry);
    // Wakes the scheduler, so that it sees the call-off now rather than within its next look.
    void Wake();
    // One part of aRound is over (its listing, or an image's report): once every part is, the
    // round gives its turn to the next.
    void Over(Round& aRound);

    // From any thread, for an entry whose Run returned nothing and went on elsewhere: with aNext,
    // it waits again as an entry does whose Run returned it; without, it has ended and reported.
    void Continue(std::shared_ptr<Entry> aEntry, const std::optional<Next>& aNext);

    // For a thread done with aSlot, a slot of aFrom, that an image's try held while its bytes
    // travelled: the next image due takes it and runs here, as a task thread hands a slot on;
    // else it goes back.
    void HandOnHere(TDownloadSlots* aFrom, TDownloadSlots::Lease aSlot);

    // Entries waiting now, of both kinds; for tests and displays.
    size_t Waiting() const;

private:
    struct Item {
        std::shared_ptr<Entry> entry;
        Clock::time_point notBefore{};
        bool untilAnswer = false;
        bool retry = false;
        std::uint64_t answersSeen = 0;
    };
    struct Job;

    void Again(std::shared_ptr<Entry> aEntry, const Next& aNext);
    void Push(Item aItem);
    static void ScheduleBody(void* aQueue);
    static void JobBody(void* aJob);
    void Schedule();
    // Whether aItem may run at aNow; if not, aNext is brought forward to when it may at the latest.
    bool Due(const Item& aItem, Clock::time_point aNow, Clock::time_point& aNext) const;
    // The first item of aItems that may run now, or end.
    std::deque<Item>::iterator FirstDue(std::deque<Item>& aItems, Clock::time_point aNow, Clock::time_point& aNext);
    // Takes aItem out and runs it on a task thread; with the lock held, which it lets go and
    // takes again when the start fails.
    void Dispatch(std::unique_lock<std::mutex>& aGuard, Item aItem, TDownloadSlots::Lease aSlot);
    // What the scheduler does for aItem before it runs, on whichever thread runs it.
    void Prepare(const Item& aItem);
    // The next page of a photo list, or the next round's first, started when its time has come;
    // with the lock held. Whether one was.
    bool DispatchListing(std::unique_lock<std::mutex>& aGuard, Clock::time_point aNow, Clock::time_point& aNext);
    // For a task thread whose image is done with its slot: the next image due takes the slot
    // and runs on this thread, with no hand-over to the scheduler and back. Whether aJob holds
    // that image now; else its slot is to go back.
    bool HandOn(Job& aJob, TDownloadSlots* aFrom);
    // Runs aJob's entry, and the next image due after it with its slot, and so on, for as long as
    // the slot is handed on.
    void RunJob(Job& aJob);
    // The waiting entries called off (every one, once the engine's call-off has come), called
    // off; with the lock held, which it lets go meanwhile.
    void CallOff(std::unique_lock<std::mutex>& aGuard);
    bool CalledOff(const Item& aItem) const;
    // The same, for a pass over many entries: aLook keeps what the last set of slots said.
    struct SlotsLook {
        const TDownloadSlots* set = nullptr;
        bool closed = false;
    };
    bool CalledOff(const Item& aItem, SlotsLook& aLook) const;
    void Listen(const net::Tries& aTries);
    void PageOver();
    bool CalledOffNow() const { return callOff && callOff->load(); }

    const std::shared_ptr<platform::TaskThreads> threads;
    const std::atomic<bool>* const callOff;
    const int roundsAtOnce;
    int roundsOpen = 0;
    // Pages read now: one at a time, so that the transfers' connections and one more for the
    // photo lists are all the service sees.
    int pagesRunning = 0;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<Item> images;  // entries that take a slot
    std::deque<Item> pages;   // entries that take none
    // Rounds' first pages waiting for their turn, when only so many rounds run at once: only the
    // first is looked at, so that a thousand albums waiting cost nothing.
    std::deque<Item> held;
    bool scheduling = false;  // the scheduler's thread runs
    // The scheduler waits in the slots' semaphore now: a slot given back goes to it, so a task
    // thread that sees no other waiter may hand its slot straight on instead.
    int slotWaits = 0;
    bool woken = false;       // something changed since the scheduler last looked
    std::vector<std::weak_ptr<net::HostPauses>> heard;  // pauses that tell this queue of answers
};
