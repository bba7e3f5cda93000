// A fixed set of worker threads that run queued tasks, any task on any worker, for work that
// may wait (a pipeline's stop, a join) and so must stay off event loops. The thread count is
// set at start and never grows with the work, or (started on demand) grows as work comes,
// one thread per task that finds no idle one, up to the count. Created and owned by one
// object; post() and waitIdle() are safe from any thread, start(), startOnDemand() and
// stop() from the owner only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/ThreadSafety.h"

class WorkerPool {
public:
    WorkerPool(std::string name, size_t threads);
    ~WorkerPool();  // stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs on a worker each time it has finished a task and finds nothing queued; set before
    // start(). (The reply threads give back what a burst of large replies left in their
    // allocator arenas.)
    void setIdleTask(std::function<void()> task) { idleTask_ = std::move(task); }
    // Starts the threads; returns how many could be created (fewer than asked when the
    // system refuses more threads, 0 when it refuses all).
    size_t start();
    // Starts no thread now: post() starts one whenever a task finds none idle, up to the
    // count, and a thread left idle for kIdleExit ends. A thread the system refuses is tried
    // again at the next post; the task waits.
    void startOnDemand();
    // Starts up to count more threads for a burst of work (a shutdown); returns how many
    // could be created.
    size_t addThreads(size_t count);
    // Destroys the queued tasks unrun and returns how many there were; running ones go on.
    size_t dropQueued();
    // Queues the task. False, and the task is destroyed unrun, once stop() has begun.
    bool post(std::function<void()> task) EXCLUDES(mutex_);
    // True once nothing is queued or running, false if that did not happen within timeoutMs.
    bool waitIdle(int timeoutMs);
    // Lets the running tasks finish, destroys the queued ones unrun and joins the threads.
    void stop() EXCLUDES(mutex_);
    // On demand, a thread idle for this long ends (a burst's threads do not stay for good).
    static constexpr std::chrono::milliseconds kIdleExit{3000};
    // Threads running now; any thread may ask.
    size_t threadCount() const { return running_.load(); }

private:
    void work() EXCLUDES(mutex_);
    // Starts one more thread for a task that found none idle; false when refused.
    bool grow() EXCLUDES(mutex_);
    // A thread idle too long moves itself to exited_; false when it is not recorded yet.
    bool retireLocked() REQUIRES(mutex_);
    void joinExited() EXCLUDES(mutex_);

    const std::string name_;
    const size_t wanted_;
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
    std::atomic<size_t> running_{0};

    Mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
    size_t busy_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool onDemand_ = false;                     // set before any post
    std::function<void()> idleTask_;            // set before any post
    size_t starting_ GUARDED_BY(mutex_) = 0;  // threads being created on demand
    std::vector<std::thread> exited_ GUARDED_BY(mutex_);  // ended on demand, to be joined
};
