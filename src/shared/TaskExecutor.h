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
#include <mutex>
#include <string>
#include <thread>

#include "shared/CorvelSemaphore.h"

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
    // Starts the worker and returns once it runs; does nothing when already running.
    void start(int mode);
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
    void stop();

private:
    struct TaskRecord;
    enum class Admission { kRefused, kDropped, kQueued };

    void workerMain();
    bool runQueuedTasks(int& countdown);
    Admission enqueue(const char* name, std::function<void()>&& task, int flags, uint64_t value, int index,
                      uint64_t roomNeeded);
    TaskRecord* takeRecordLocked();
    TaskRecord* selectLocked(int& countdown);
    void recycle(TaskRecord* record);
    void clearQueues();

    std::string name_;
    std::atomic<uint64_t> maxQueueSize_{512};
    std::atomic<bool> running_{false};
    int mode_ = 0;
    int lowPriorityInterval_ = 50;

    std::mutex lifecycleMutex_;  // serialises start() and stop(); guards worker_ and mode_
    std::mutex queueMutex_;
    bool accepting_ = true;                // guarded by queueMutex_
    std::deque<TaskRecord*> normalQueue_;  // guarded by queueMutex_
    std::deque<TaskRecord*> lowQueue_;     // guarded by queueMutex_
    std::deque<TaskRecord*> spareRecords_; // guarded by queueMutex_, at most 100

    std::thread worker_;
    CorvelSemaphore workSemaphore_;
    CorvelSemaphore startedSemaphore_;
    CorvelSemaphore stoppedSemaphore_;
};
