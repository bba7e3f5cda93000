#include "speech/ReplyQueue.h"

#include <algorithm>
#include <exception>
#include <new>

#include "shared/EventLoop.h"
#include "shared/WorkerPool.h"
#include "speech/ServiceState.h"

namespace AwsServices {
namespace {

std::atomic<size_t> gInFlight{0};

void runGuarded(const std::function<void()>& step) {
    // Nothing may escape into a pool thread or the loop: the step's own failures are logged
    // where they happen.
    try {
        step();
    } catch (const std::exception& failure) {
        speechLog().e("replies", "a reply step failed: %s", failure.what());
    } catch (...) {
        speechLog().e("replies", "a reply step failed");
    }
}

// The messages of the step this thread runs for a queue: emit() collects them here.
struct Collecting {
    const ReplyQueue* queue = nullptr;
    std::vector<ReplyQueue::Output>* outbox = nullptr;
};
thread_local Collecting tCollecting;

class CollectingScope {
public:
    CollectingScope(const ReplyQueue* queue, std::vector<ReplyQueue::Output>* outbox) : previous_(tCollecting) {
        tCollecting = {queue, outbox};
    }
    ~CollectingScope() { tCollecting = previous_; }
    CollectingScope(const CollectingScope&) = delete;
    CollectingScope& operator=(const CollectingScope&) = delete;

private:
    const Collecting previous_;
};

}  // namespace

// Counted while a step or a resumption is under way (workInFlight).
struct ReplyQueue::InFlight {
    InFlight() { gInFlight.fetch_add(1); }
    ~InFlight() { gInFlight.fetch_sub(1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

size_t ReplyQueue::workInFlight() { return gInFlight.load(); }

ReplyQueue::ReplyQueue(ReferenceCountedObject& owner, WorkerPool* pool, EventLoop* loop, Sink sink)
    : owner_(owner), pool_(pool), loop_(loop), sink_(std::move(sink)), activity_(std::make_shared<Activity>()) {}

bool ReplyQueue::onLoop() const { return loop_ == nullptr || loop_->onLoopThread(); }

bool ReplyQueue::post(std::function<void()> task) {
    if (loop_ == nullptr) {
        task();
        return true;
    }
    owner_.addReference();
    // Run or dropped unrun by a stopping loop, the task gives the reference back.
    std::shared_ptr<ReferenceCountedObject> hold(&owner_, [](ReferenceCountedObject* o) { o->releaseReference(); });
    try {
        // The reference goes as the task ends, not with the batch of tasks it came in.
        return loop_->post([hold, task = std::move(task)]() mutable {
            task();
            task = nullptr;
            hold.reset();
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool ReplyQueue::push(std::function<void()> step, bool gated, std::function<void()> failed) {
    {
        MutexLock lock(mutex_);
        if (stopped_) return false;
        steps_.push_back(Step{std::move(step), std::move(failed), gated, false});
    }
    advanceOnLoop();
    return true;
}

void ReplyQueue::runInOrder(std::function<void()> step) {
    {
        MutexLock lock(mutex_);
        if (stopped_) return;
        if (running_ || !steps_.empty()) {
            steps_.push_back(Step{std::move(step), nullptr, false, true});
            return;
        }
    }
    runGuarded(step);
}

void ReplyQueue::emit(Output output) {
    if (tCollecting.queue == this) {
        tCollecting.outbox->push_back(std::move(output));
        return;
    }
    auto message = std::make_shared<Output>(std::move(output));
    auto inOrder = [this, message] { runInOrder([this, message] { sink_(*message); }); };
    if (onLoop()) {
        inOrder();
    } else {
        // Made beside the steps (a voice listing): in order from the loop's point of view.
        post(inOrder);
    }
}

void ReplyQueue::setGate(bool open) {
    {
        MutexLock lock(mutex_);
        gateOpen_ = open;
    }
    if (open) advanceOnLoop();
}

void ReplyQueue::setOutputBusy(bool busy) {
    {
        MutexLock lock(mutex_);
        outputBusy_ = busy;
    }
    if (!busy) advanceOnLoop();
}

void ReplyQueue::advanceOnLoop() {
    if (onLoop()) {
        advance();
        return;
    }
    auto inFlight = std::make_shared<InFlight>();
    post([this, inFlight] { advance(); });
}

void ReplyQueue::advance() {
    for (;;) {
        Step step;
        {
            MutexLock lock(mutex_);
            if (running_ || stopped_ || steps_.empty()) return;
            Step& front = steps_.front();
            if (!front.onLoop && ((front.gated && !gateOpen_) || outputBusy_)) return;
            step = std::move(front);
            steps_.pop_front();
            if (!step.onLoop) {
                running_ = true;
                if (launchStepLocked(step)) return;
                running_ = false;
            }
        }
        if (step.onLoop) {
            runGuarded(step.run);
        } else {
            failOnLoop(step);
        }
    }
}

bool ReplyQueue::launchStepLocked(Step& step) {
    auto inFlight = std::make_shared<InFlight>();
    return launchLocked([this, run = std::move(step.run), inFlight]() mutable {
        std::vector<Output> outbox;
        {
            const CollectingScope collecting(this, &outbox);
            runGuarded(run);
        }
        run = nullptr;  // what it captured goes before the next step can run
        const bool posted = post([this, outbox = std::move(outbox), inFlight]() mutable { finish(std::move(outbox)); });
        if (!posted) {
            MutexLock lock(mutex_);
            running_ = false;
        }
    });
}

void ReplyQueue::finish(std::vector<Output> outbox) {
    for (const Output& output : outbox) {
        if (stopped()) break;
        sink_(output);
    }
    {
        MutexLock lock(mutex_);
        running_ = false;
    }
    advance();
}

void ReplyQueue::failOnLoop(Step& step) {
    std::vector<Output> outbox;
    if (step.fail) {
        const CollectingScope collecting(this, &outbox);
        runGuarded(step.fail);
    }
    for (const Output& output : outbox) sink_(output);
}

bool ReplyQueue::launchLocked(std::function<void()> task, bool beside) {
    if (pool_ == nullptr) return false;
    {
        MutexLock lock(activity_->mutex);
        ++activity_->tasks;
    }
    owner_.addReference();
    auto ticket = std::make_shared<Ticket>();
    ticket->beside = beside;
    std::shared_ptr<Activity> activity = activity_;
    ReferenceCountedObject* owner = &owner_;
    ReplyQueue* queue = this;
    bool posted = false;
    try {
        tickets_.push_back(ticket);
        // A task taken back (by a stop, or for want of a thread) touches nothing when it
        // runs after all; else the owner's reference goes last but one: after it the task
        // touches only the counter.
        posted = pool_->post([task = std::move(task), owner, activity, ticket, queue] {
            if (ticket->taken.exchange(true)) return;
            {
                MutexLock lock(queue->mutex_);
                auto& tickets = queue->tickets_;
                tickets.erase(std::remove(tickets.begin(), tickets.end(), ticket), tickets.end());
            }
            task();
            owner->releaseReference();
            MutexLock lock(activity->mutex);
            if (--activity->tasks == 0) activity->idle.notify_all();
        });
    } catch (const std::bad_alloc&) {
    }
    // A pool without a thread, which the system refused to start: the task would wait for
    // one that may never come, and a stop would wait for it.
    const bool runnable = posted && pool_->threadCount() > 0;
    if (runnable || ticket->taken.exchange(true)) return true;
    tickets_.erase(std::remove(tickets_.begin(), tickets_.end(), ticket), tickets_.end());
    owner_.releaseReference();
    MutexLock lock(activity_->mutex);
    if (--activity_->tasks == 0) activity_->idle.notify_all();
    return false;
}

void ReplyQueue::giveBack(const std::shared_ptr<Ticket>& ticket) {
    if (ticket->taken.exchange(true)) return;  // it has begun: the stop waits for it
    owner_.releaseReference();
    MutexLock lock(activity_->mutex);
    if (--activity_->tasks == 0) activity_->idle.notify_all();
}

bool ReplyQueue::runBeside(std::function<void()> task) {
    MutexLock lock(mutex_);
    if (stopped_) return false;
    auto inFlight = std::make_shared<InFlight>();
    return launchLocked([task = std::move(task), inFlight] { runGuarded(task); }, true);
}

void ReplyQueue::stopAndWait() {
    std::deque<Step> dropped;
    std::vector<std::shared_ptr<Ticket>> notBegun;
    {
        MutexLock lock(mutex_);
        stopped_ = true;
        dropped.swap(steps_);
        for (auto& ticket : tickets_) {
            if (!ticket->beside) notBegun.push_back(std::move(ticket));
        }
        std::erase(tickets_, nullptr);
    }
    dropped.clear();
    for (const auto& ticket : notBegun) giveBack(ticket);
    UniqueMutexLock lock(activity_->mutex);
    activity_->idle.wait(lock.native(), [this]() REQUIRES(activity_->mutex) { return activity_->tasks == 0; });
}

bool ReplyQueue::stopped() const {
    MutexLock lock(mutex_);
    return stopped_;
}

bool ReplyQueue::idle() const {
    MutexLock lock(mutex_);
    return steps_.empty() && !running_;
}

}  // namespace AwsServices
