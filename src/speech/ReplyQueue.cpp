#include "speech/ReplyQueue.h"

#include <exception>

#include "shared/WorkerPool.h"
#include "speech/ServiceState.h"

namespace AwsServices {
namespace {

void runGuarded(const std::function<void()>& step) {
    // Nothing may escape into a pool thread: the step's own failures are logged where they happen.
    try {
        step();
    } catch (const std::exception& failure) {
        speechLog().e("replies", "a reply step failed: %s", failure.what());
    } catch (...) {
        speechLog().e("replies", "a reply step failed");
    }
}

}  // namespace

ReplyQueue::ReplyQueue(ReferenceCountedObject& owner, WorkerPool* pool)
    : owner_(owner), pool_(pool), activity_(std::make_shared<Activity>()) {}

bool ReplyQueue::frontReadyLocked() const {
    return !stopped_ && !steps_.empty() && (gateOpen_ || !steps_.front().gated);
}

bool ReplyQueue::push(std::function<void()> step, bool gated) {
    MutexLock lock(mutex_);
    if (stopped_) return false;
    steps_.push_back(Step{std::move(step), gated});
    if (!running_ && frontReadyLocked()) launchLocked();
    return true;
}

void ReplyQueue::runInOrder(std::function<void()> step) {
    {
        MutexLock lock(mutex_);
        if (stopped_) return;
        if (running_ || !steps_.empty()) {
            steps_.push_back(Step{std::move(step), false});
            if (!running_ && frontReadyLocked()) launchLocked();
            return;
        }
    }
    runGuarded(step);
}

void ReplyQueue::setGate(bool open) {
    MutexLock lock(mutex_);
    gateOpen_ = open;
    if (!running_ && frontReadyLocked()) launchLocked();
}

void ReplyQueue::launchLocked() {
    running_ = true;
    if (!launch([this] { runNext(); }, false)) {
        // No pool thread takes it (the services are stopping): the steps are dropped.
        running_ = false;
        steps_.clear();
    }
}

namespace {

// What a pool task holds: a reference on the owner and, once counted, its place in the
// count stopAndWait waits on. Given back when the task has run or is dropped unrun. The
// owner's reference goes first: after it only the shared counter is touched.
template <typename Activity>
struct Held {
    Held(ReferenceCountedObject& owner, std::shared_ptr<Activity> activity) : owner(owner), activity(std::move(activity)) {
        owner.addReference();
    }
    ~Held() {
        owner.releaseReference();
        if (!counted) return;
        MutexLock lock(activity->mutex);
        if (--activity->tasks == 0) activity->idle.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ReferenceCountedObject& owner;
    const std::shared_ptr<Activity> activity;
    bool counted = false;
};

}  // namespace

bool ReplyQueue::launch(std::function<void()> task, bool waitedWhileQueued) {
    if (pool_ == nullptr) return false;
    bool posted = false;
    try {
        auto held = std::make_shared<Held<Activity>>(owner_, activity_);
        if (waitedWhileQueued) {
            MutexLock lock(activity_->mutex);
            ++activity_->tasks;
            held->counted = true;
        }
        posted = pool_->post([task = std::move(task), held] {
            if (!held->counted) {
                // A step begins only while the queue runs; one queued before a stop runs nothing.
                MutexLock lock(held->activity->mutex);
                if (held->activity->stopped) return;
                ++held->activity->tasks;
                held->counted = true;
            }
            task();
        });
    } catch (const std::bad_alloc&) {
    }
    return posted;
}

void ReplyQueue::runNext() {
    Step step;
    {
        MutexLock lock(mutex_);
        if (!frontReadyLocked()) {
            running_ = false;
            return;
        }
        step = std::move(steps_.front());
        steps_.pop_front();
    }
    runGuarded(step.run);
    step.run = nullptr;  // what it captured goes before the next step can run
    MutexLock lock(mutex_);
    // One step per pool task: other pipelines' steps get their turn in between.
    if (frontReadyLocked()) {
        launchLocked();
    } else {
        running_ = false;
    }
}

bool ReplyQueue::runBeside(std::function<void()> task) {
    {
        MutexLock lock(mutex_);
        if (stopped_) return false;
    }
    return launch([task = std::move(task)] { runGuarded(task); }, true);
}

void ReplyQueue::stopAndWait() {
    std::deque<Step> dropped;
    {
        MutexLock lock(mutex_);
        stopped_ = true;
        dropped.swap(steps_);
    }
    dropped.clear();
    UniqueMutexLock lock(activity_->mutex);
    activity_->stopped = true;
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
