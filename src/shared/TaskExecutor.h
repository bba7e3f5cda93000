// A named work queue served by one worker thread of its own. Callers on any thread hand
// it callables; the worker runs them one at a time, normal queue first, with a
// low-priority queue that never waits behind more than 50 consecutive normal tasks.
// The executor owns queued tasks and discards them unrun when stopped.
// submitAndWait and stop must not be called from the executor's own worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "shared/CorvelSemaphore.h"
#include "shared/ThreadSafety.h"

class TaskExecutor {
public:
    // Submission flags (combinable).
    static constexpr int kLowPriority = 1;
    static constexpr int kBounded = 2;
    static constexpr int kAtFront = 4;

    TaskExecutor();
    virtual ~TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    void setName(const char* name);
    void setMaxQueueSize(uint64_t size);
    // Starts the worker and returns once it runs; does nothing when already running. When
    // the system refuses the thread the executor stays stopped (isRunning() is false).
    void start(int mode) EXCLUDES(lifecycleMutex_);
    // Queues without waiting. False when not running or (bounded) when the queue is full;
    // true but dropped after stopAccepting().
    bool submit(const char* name, std::function<void()> task, int flags = 0, uint64_t value = 0, int index = -1);
    // Queues and blocks until the task has run on the worker. False (task not run) when not
    // running, when bounded and the queue is too full, or when stop() discards the task.
    bool submitAndWait(const char* name, std::function<void()> task, int flags = 0, uint64_t value = 0, int index = -1);
    void stopAccepting();
    bool isRunning() const;
    size_t pendingCount();
    // Ends the worker (the running task finishes first) and destroys everything queued.
    void stop() EXCLUDES(lifecycleMutex_);

private:
    struct TaskRecord;
    enum class Admission { kRefused, kDropped, kQueued };

    void workerMain();
    bool runQueuedTasks(int& countdown);
    Admission enqueue(const char* name, std::function<void()>&& task, int flags, uint64_t value, int index,
                      uint64_t roomNeeded);
    TaskRecord* takeRecordLocked() REQUIRES(queueMutex_);
    TaskRecord* selectLocked(int& countdown) REQUIRES(queueMutex_);
    void recycle(TaskRecord* record) EXCLUDES(queueMutex_);
    void clearQueues() EXCLUDES(queueMutex_);

    std::string name_;
    std::atomic<uint64_t> maxQueueSize_{512};
    std::atomic<bool> running_{false};
    int mode_ GUARDED_BY(lifecycleMutex_) = 0;
    int lowPriorityInterval_ = 50;

    Mutex lifecycleMutex_;  // serialises start() and stop()
    Mutex queueMutex_;
    bool accepting_ GUARDED_BY(queueMutex_) = true;
    std::deque<TaskRecord*> normalQueue_ GUARDED_BY(queueMutex_);
    std::deque<TaskRecord*> lowQueue_ GUARDED_BY(queueMutex_);
    std::deque<TaskRecord*> spareRecords_ GUARDED_BY(queueMutex_);  // at most 100

    std::thread worker_ GUARDED_BY(lifecycleMutex_);
    CorvelSemaphore workSemaphore_;
    CorvelSemaphore startedSemaphore_;
    CorvelSemaphore stoppedSemaphore_;
};
