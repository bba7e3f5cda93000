#include "shared/TaskExecutor.h"

#include <memory>
#include <system_error>
#include <utility>

#include "shared/Utilities.h"

struct TaskExecutor::TaskRecord {
    std::function<void()> task;
    const char* name = "?";  // not copied: the text must outlive the task
    uint64_t value = 0;
    int index = -1;
};

namespace {

constexpr size_t kMaxSpareRecords = 100;

// Where a submitAndWait caller waits. Lives on the caller's stack until the caller wakes.
struct CompletionState {
    CorvelSemaphore done;
    bool ran = false;  // written before done is notified, read after the caller wakes
};

// Held by the queued callable. Wakes the caller once: right after the task has run, or
// when the callable is destroyed unrun (discarded by stop), so no caller waits forever.
class CompletionNotice {
public:
    explicit CompletionNotice(CompletionState* state) : state_(state) {}
    ~CompletionNotice() { finish(false); }
    CompletionNotice(const CompletionNotice&) = delete;
    CompletionNotice& operator=(const CompletionNotice&) = delete;

    void finish(bool ran) {
        if (state_ == nullptr) {
            return;
        }
        CompletionState* state = std::exchange(state_, nullptr);
        state->ran = ran;
        state->done.notify();  // the caller may return at once: state is not touched again
    }

private:
    CompletionState* state_;
};

}  // namespace

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor() {
    stop();
}

void TaskExecutor::setName(const char* name) {
    name_ = name != nullptr ? name : "";
}

void TaskExecutor::setMaxQueueSize(uint64_t size) {
    maxQueueSize_.store(size);
}

void TaskExecutor::start(int mode) {
    MutexLock lifecycle(lifecycleMutex_);
    if (running_.load()) {
        return;
    }
    // Cleared before running is set, so no submission's wake-up can be wiped out.
    workSemaphore_.reset();
    startedSemaphore_.reset();
    stoppedSemaphore_.reset();
    mode_ = mode;
    running_.store(true);
    try {
        worker_ = std::thread(&TaskExecutor::workerMain, this);
    } catch (const std::system_error&) {
        // No thread for it: the executor stays stopped and refuses tasks (isRunning says so).
        running_.store(false);
        return;
    }
    startedSemaphore_.wait();
}

bool TaskExecutor::submit(const char* name, std::function<void()> task, int flags, uint64_t value, int index) {
    // A refused task's callable is destroyed with the parameter, after the lock is released.
    return enqueue(name, std::move(task), flags, value, index, 0) != Admission::kRefused;
}

TaskExecutor::Admission TaskExecutor::enqueue(const char* name, std::function<void()>&& task, int flags, uint64_t value, int index,
                           uint64_t roomNeeded) {
    if (!running_.load()) {
        return Admission::kRefused;
    }
    {
        MutexLock lock(queueMutex_);
        // Checked again under the lock: stop() clears running before it empties the queues,
        // so a task is either refused here or discarded by stop(), never left behind.
        if (!running_.load()) {
            return Admission::kRefused;
        }
        if (!accepting_) {
            return Admission::kDropped;
        }
        std::deque<TaskRecord*>& queue = (flags & kLowPriority) ? lowQueue_ : normalQueue_;
        uint64_t limit = maxQueueSize_.load();
        if ((flags & kBounded) && limit != 0 && queue.size() + roomNeeded >= limit) {
            return Admission::kRefused;
        }
        TaskRecord* record = takeRecordLocked();
        record->task = std::move(task);
        record->name = name != nullptr ? name : "?";
        record->value = value;
        record->index = index;
        if (flags & kAtFront) {
            queue.push_front(record);
        } else {
            queue.push_back(record);
        }
    }
    workSemaphore_.notify();
    return Admission::kQueued;
}

bool TaskExecutor::submitAndWait(const char* name, std::function<void()> task, int flags, uint64_t value,
                                 int index) {
    CompletionState state;
    {
        auto notice = std::make_shared<CompletionNotice>(&state);
        std::function<void()> wrapped = [task = std::move(task), notice]() {
            task();
            notice->finish(true);
        };
        notice.reset();  // from here the queued callable alone decides when the caller wakes
        // Bounded waits need room for the task and one more place, as the completion once took.
        Admission admission = enqueue(name, std::move(wrapped), flags & ~kAtFront, value, index, 1);
        if (admission != Admission::kQueued) {
            // The unqueued callable dies with this scope; its notice only sets state.
            return admission == Admission::kDropped;
        }
    }
    state.done.wait();
    return state.ran;
}

void TaskExecutor::stopAccepting() {
    MutexLock lock(queueMutex_);
    accepting_ = false;
}

bool TaskExecutor::isRunning() const {
    return running_.load();
}

size_t TaskExecutor::pendingCount() {
    MutexLock lock(queueMutex_);
    return normalQueue_.size() + lowQueue_.size();
}

void TaskExecutor::stop() {
    MutexLock lifecycle(lifecycleMutex_);
    if (running_.exchange(false) && worker_.joinable()) {
        workSemaphore_.notify();
        stoppedSemaphore_.wait();
        worker_.join();
    }
    clearQueues();
}

void TaskExecutor::workerMain() {
    setThreadName(name_.c_str());
    startedSemaphore_.notify();
    int countdown = lowPriorityInterval_;
    while (true) {
        workSemaphore_.wait();
        if (!running_.load() || !runQueuedTasks(countdown)) {
            break;
        }
    }
    stoppedSemaphore_.notify();
}

// Runs tasks until both queues are empty (true) or the executor is stopped (false).
bool TaskExecutor::runQueuedTasks(int& countdown) {
    while (true) {
        TaskRecord* record;
        {
            MutexLock lock(queueMutex_);
            record = selectLocked(countdown);
        }
        if (record == nullptr) {
            return running_.load();
        }
        record->task();
        recycle(record);
        if (!running_.load()) {
            return false;
        }
    }
}

TaskExecutor::TaskRecord* TaskExecutor::selectLocked(int& countdown) {
    if (!normalQueue_.empty() && (lowQueue_.empty() || countdown > 0)) {
        TaskRecord* record = normalQueue_.front();
        normalQueue_.pop_front();
        if (countdown > 0) {
            --countdown;
        }
        return record;
    }
    if (!lowQueue_.empty()) {
        TaskRecord* record = lowQueue_.front();
        lowQueue_.pop_front();
        countdown = lowPriorityInterval_;
        return record;
    }
    return nullptr;
}

TaskExecutor::TaskRecord* TaskExecutor::takeRecordLocked() {
    if (spareRecords_.empty()) {
        return new TaskRecord;
    }
    TaskRecord* record = spareRecords_.front();
    spareRecords_.pop_front();
    return record;
}

void TaskExecutor::recycle(TaskRecord* record) {
    // The callable's captures are released here, outside the lock: their destructors may
    // log or submit to this very executor.
    record->task = nullptr;
    record->value = 0;
    {
        MutexLock lock(queueMutex_);
        if (spareRecords_.size() < kMaxSpareRecords) {
            spareRecords_.push_front(record);
            return;
        }
    }
    delete record;
}

void TaskExecutor::clearQueues() {
    std::deque<TaskRecord*> doomed;
    {
        MutexLock lock(queueMutex_);
        doomed.insert(doomed.end(), normalQueue_.begin(), normalQueue_.end());
        doomed.insert(doomed.end(), lowQueue_.begin(), lowQueue_.end());
        doomed.insert(doomed.end(), spareRecords_.begin(), spareRecords_.end());
        normalQueue_.clear();
        lowQueue_.clear();
        spareRecords_.clear();
    }
    // Destroyed unrun and outside the lock; a discarded submitAndWait wakes its caller here.
    for (TaskRecord* record : doomed) {
        delete record;
    }
}
