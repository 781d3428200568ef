#include "download/DownloadQueue.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// How long the scheduler looks away at most: the call-off is a flag that wakes nobody, and a
// slot another copy gives back is seen only by a wait in the system's semaphore.
constexpr auto kLookAgain = 50ms;

void Safely(const std::function<void()>& aReport)
{
    // a report that cannot be made (no memory for its step) must not end the scheduler
    try {
        aReport();
    } catch (...) {
    }
}

} // namespace

struct TDownloadQueue::Job {
    std::shared_ptr<TDownloadQueue> queue;
    std::shared_ptr<Entry> entry;
    TDownloadSlots::Lease slot;
    bool page = false;
};

TDownloadQueue::TDownloadQueue(std::shared_ptr<platform::TaskThreads> aThreads, const std::atomic<bool>* aCallOff, int aRoundsAtOnce)
    : threads(std::move(aThreads)), callOff(aCallOff), roundsAtOnce(aRoundsAtOnce)
{
}

TDownloadQueue::~TDownloadQueue() = default;

void TDownloadQueue::Add(std::shared_ptr<Entry> aEntry)
{
    Push(Item{std::move(aEntry)});
}

void TDownloadQueue::Wake()
{
    std::lock_guard guard(lock);
    woken = true;
    changed.notify_all();
}

void TDownloadQueue::Over(Round& aRound)
{
    if (--aRound.out > 0 || !aRound.open.exchange(false))
        return;
    std::lock_guard guard(lock);
    --roundsOpen;
    woken = true;
    changed.notify_all();
}

size_t TDownloadQueue::Waiting() const
{
    std::lock_guard guard(lock);
    return images.size() + pages.size() + held.size();
}

void TDownloadQueue::Again(std::shared_ptr<Entry> aEntry, const Next& aNext)
{
    Item item{std::move(aEntry)};
    item.notBefore = Clock::now() + aNext.wait;
    item.retry = aNext.retry;
    const net::Tries& tries = item.entry->TriesOf();
    const auto& pauses = tries.Policy().pauses;
    item.untilAnswer = aNext.untilAnswer && pauses;
    if (item.untilAnswer)
        item.answersSeen = pauses->Answers(tries.Origin());
    if (item.retry && tries.Policy().counts)
        ++tries.Policy().counts->waiting;
    Push(std::move(item));
}

void TDownloadQueue::Push(Item aItem)
{
    std::unique_lock guard(lock);
    if (CalledOff(aItem)) {
        guard.unlock();
        const auto& counts = aItem.entry->TriesOf().Policy().counts;
        if (aItem.retry && counts)
            --counts->waiting;
        Safely([&] { aItem.entry->CalledOff(); });
        return;
    }
    Listen(aItem.entry->TriesOf());
    std::deque<Item>& items = aItem.entry->SlotsOf() ? images : roundsAtOnce > 0 && aItem.entry->Opens() ? held : pages;
    items.push_back(std::move(aItem));
    woken = true;
    changed.notify_all();
    if (scheduling)
        return;
    auto self = std::make_unique<std::shared_ptr<TDownloadQueue>>(shared_from_this());
    try {
        threads->Start(&ScheduleBody, self.get());
    } catch (...) {
        items.pop_back();
        throw;
    }
    self.release();
    scheduling = true;
}

void TDownloadQueue::Listen(const net::Tries& aTries)
{
    const std::shared_ptr<net::HostPauses>& pauses = aTries.Policy().pauses;
    if (!pauses)
        return;
    for (const auto& known : heard)
        if (known.lock() == pauses)
            return;
    std::erase_if(heard, [](const std::weak_ptr<net::HostPauses>& aKnown) { return aKnown.expired(); });
    heard.push_back(pauses);
    pauses->OnAnswer([queue = weak_from_this()] {
        if (const auto alive = queue.lock())
            alive->Wake();
    });
}

void TDownloadQueue::ScheduleBody(void* aQueue)
{
    const std::unique_ptr<std::shared_ptr<TDownloadQueue>> queue(static_cast<std::shared_ptr<TDownloadQueue>*>(aQueue));
    (*queue)->Schedule();
}

void TDownloadQueue::PageOver()
{
    std::lock_guard guard(lock);
    --pagesRunning;
    woken = true;
    changed.notify_all();
}

void TDownloadQueue::JobBody(void* aJob)
{
    const std::unique_ptr<Job> job(static_cast<Job*>(aJob));
    // the next page may be read once this one is, whatever came of it
    struct PageRead {
        Job& job;
        ~PageRead()
        {
            if (job.page)
                job.queue->PageOver();
        }
    } pageRead{*job};
    job->queue->RunJob(*job);
}

void TDownloadQueue::RunJob(Job& aJob)
{
    for (;;) {
        const std::shared_ptr<Entry> ran = aJob.entry;
        std::optional<Next> next;
        try {
            next = ran->Run(*this, aJob.slot);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            Safely([&] { ran->Failed(error); });
        }
        // The slot goes on to the next image, or back, before this one waits again: an entry
        // that waits holds no slot.
        const bool handedOn = aJob.slot && HandOn(aJob, ran->SlotsOf());
        if (!handedOn)
            aJob.slot = {};
        Continue(ran, next);
        if (!handedOn)
            return;
    }
}

void TDownloadQueue::HandOnHere(TDownloadSlots* aFrom, TDownloadSlots::Lease aSlot)
{
    Job job{shared_from_this(), nullptr, std::move(aSlot), false};
    // a slot that goes on to no image goes back with the job
    if (aFrom && HandOn(job, aFrom))
        RunJob(job);
}

bool TDownloadQueue::HandOn(Job& aJob, TDownloadSlots* aFrom)
{
    TDownloadSlots* const from = aFrom;
    // a system call, asked before the lock that every task thread and the scheduler take
    const int waiting = from ? from->WaitingBeside(aJob.slot) : -1;
    if (waiting < 0)
        return false;
    std::unique_lock guard(lock);
    // Another copy waiting for a slot has its turn: the slot goes back to the set, where the
    // system hands it to the first waiter.
    if (CalledOffNow() || waiting > slotWaits)
        return false;
    const auto now = Clock::now();
    auto next = now + kLookAgain;
    const auto image = FirstDue(images, now, next);
    if (image == images.end() || image->entry->SlotsOf() != from || CalledOff(*image))
        return false;
    Item item = std::move(*image);
    images.erase(image);
    Prepare(item);
    aJob.entry = std::move(item.entry);
    // a round's next page waits until few of its images are left to start, and this one may
    // have been the last of those
    DispatchListing(guard, now, next);
    return true;
}

void TDownloadQueue::Continue(std::shared_ptr<Entry> aEntry, const std::optional<Next>& aNext)
{
    if (!aNext)
        return;
    try {
        Again(aEntry, *aNext);
    } catch (...) {
        // no thread for the scheduler: the entry ends here, for that reason
        const std::exception_ptr error = std::current_exception();
        Safely([&] { aEntry->Failed(error); });
    }
}

bool TDownloadQueue::Due(const Item& aItem, Clock::time_point aNow, Clock::time_point& aNext) const
{
    if (!aItem.entry->Ready())
        return false;
    const net::Tries& tries = aItem.entry->TriesOf();
    const auto& pauses = tries.Policy().pauses;
    if (aItem.notBefore > aNow) {
        // a refused try waits for its time or for the host's first answer, whichever comes first
        const bool answered = aItem.untilAnswer && pauses->Answers(tries.Origin()) != aItem.answersSeen;
        if (!answered) {
            aNext = std::min(aNext, aItem.notBefore);
            return false;
        }
    }
    return !pauses || pauses->MayTry(tries.Origin(), aNow, aNext);
}

std::deque<TDownloadQueue::Item>::iterator TDownloadQueue::FirstDue(std::deque<Item>& aItems, Clock::time_point aNow,
                                                                   Clock::time_point& aNext)
{
    return std::find_if(aItems.begin(), aItems.end(), [&](const Item& aItem) { return Due(aItem, aNow, aNext); });
}

void TDownloadQueue::Prepare(const Item& aItem)
{
    const net::Tries& tries = aItem.entry->TriesOf();
    const net::RetryPolicy& policy = tries.Policy();
    if (policy.pauses)
        policy.pauses->TakeTurn(tries.Origin(), Clock::now());
    if (aItem.retry && policy.counts) {
        --policy.counts->waiting;
        ++policy.counts->made;
    }
    if (Round* round = aItem.entry->Opens(); round && !round->open.exchange(true))
        ++roundsOpen;
    aItem.entry->Starting(aItem.retry);
}

bool TDownloadQueue::DispatchListing(std::unique_lock<std::mutex>& aGuard, Clock::time_point aNow, Clock::time_point& aNext)
{
    if (pagesRunning > 0)
        return false;
    if (const auto page = FirstDue(pages, aNow, aNext); page != pages.end()) {
        Item item = std::move(*page);
        pages.erase(page);
        Dispatch(aGuard, std::move(item), {});
        return true;
    }
    // the next round in line, once a round's turn is free
    if (!held.empty() && roundsOpen < roundsAtOnce && Due(held.front(), aNow, aNext)) {
        Item item = std::move(held.front());
        held.pop_front();
        Dispatch(aGuard, std::move(item), {});
        return true;
    }
    return false;
}

void TDownloadQueue::Dispatch(std::unique_lock<std::mutex>& aGuard, Item aItem, TDownloadSlots::Lease aSlot)
{
    Prepare(aItem);
    const bool page = !aItem.entry->SlotsOf();
    auto job = std::make_unique<Job>(Job{shared_from_this(), aItem.entry, std::move(aSlot), page});
    try {
        threads->Start(&JobBody, job.get());
        job.release();
        pagesRunning += page ? 1 : 0;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        aGuard.unlock();
        job.reset();
        Safely([&] { aItem.entry->Failed(error); });
        aGuard.lock();
    }
}

bool TDownloadQueue::CalledOff(const Item& aItem) const
{
    SlotsLook look;
    return CalledOff(aItem, look);
}

bool TDownloadQueue::CalledOff(const Item& aItem, SlotsLook& aLook) const
{
    const std::atomic<bool>* own = aItem.entry->TriesOf().CallOff();
    const TDownloadSlots* takeFrom = aItem.entry->SlotsOf();
    if (CalledOffNow() || (own && own->load()))
        return true;
    if (!takeFrom)
        return false;
    if (takeFrom != aLook.set) {
        aLook.set = takeFrom;
        aLook.closed = takeFrom->Closed();
    }
    return aLook.closed;
}

void TDownloadQueue::CallOff(std::unique_lock<std::mutex>& aGuard)
{
    // a page's images are told before the page, so its round ends after what it listed
    std::deque<Item> calledOff;
    // The waiting images share their slots: whether those are closed is asked once a pass, not
    // once an image, since a pass comes at every look of the scheduler.
    SlotsLook look;
    for (std::deque<Item>* items : {&images, &pages, &held}) {
        for (auto item = items->begin(); item != items->end();) {
            if (CalledOff(*item, look)) {
                calledOff.push_back(std::move(*item));
                item = items->erase(item);
            } else {
                ++item;
            }
        }
    }
    if (calledOff.empty())
        return;
    aGuard.unlock();
    for (Item& item : calledOff) {
        const auto& counts = item.entry->TriesOf().Policy().counts;
        if (item.retry && counts)
            --counts->waiting;
        Safely([&] { item.entry->CalledOff(); });
    }
    calledOff.clear();
    aGuard.lock();
}

void TDownloadQueue::Schedule()
{
    std::unique_lock guard(lock);
    for (;;) {
        // a run of the engine's calls off everything; a round of its own, only its entries
        CallOff(guard);
        if (CalledOffNow()) {
            // what comes from now on is called off as it comes
            scheduling = false;
            return;
        }
        if (images.empty() && pages.empty() && held.empty()) {
            // the next entry starts the scheduler again
            scheduling = false;
            return;
        }
        woken = false;
        auto now = Clock::now();
        auto next = now + kLookAgain;
        if (DispatchListing(guard, now, next))
            continue;
        const auto first = FirstDue(images, now, next);
        if (first == images.end()) {
            if (!woken)
                changed.wait_until(guard, next);
            continue;
        }
        TDownloadSlots* const takeFrom = first->entry->SlotsOf();
        // A slot, waited for in the system's semaphore: a slot of this copy or of another one
        // that comes back wakes the wait at once. Whatever else comes meanwhile waits for the
        // next look, which is soon.
        const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - now), 0ms,
                                     std::chrono::milliseconds(kLookAgain));
        TDownloadSlots::Lease slot;
        std::exception_ptr error;
        ++slotWaits;
        guard.unlock();
        try {
            slot = takeFrom->TakeWithin(wait);
        } catch (...) {
            error = std::current_exception();
        }
        guard.lock();
        --slotWaits;
        if (!slot && !error)
            continue;
        // the first image whose time has come, as things are now: the call-off, say, may have
        // come meanwhile, and then the slot goes straight back
        now = Clock::now();
        next = now + kLookAgain;
        const auto image = CalledOffNow() ? images.end() : FirstDue(images, now, next);
        if (image == images.end() || image->entry->SlotsOf() != takeFrom || CalledOff(*image))
            continue;
        Item item = std::move(*image);
        images.erase(image);
        if (error) {
            // no slot to be had (the system has no room for a new set, say): this image fails
            // for that reason, and the next tries again
            guard.unlock();
            const auto& counts = item.entry->TriesOf().Policy().counts;
            if (item.retry && counts)
                --counts->waiting;
            Safely([&] { item.entry->Failed(error); });
            item = {};
            guard.lock();
            continue;
        }
        Dispatch(guard, std::move(item), std::move(slot));
    }
}
