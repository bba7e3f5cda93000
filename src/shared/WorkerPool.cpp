/*
 * Runs queued tasks on threads that share one mutex, condition variable and queue. In fixed mode,
 * start() creates every thread up front. In on-demand mode, post() decides under the lock whether
 * another thread is needed and counts it in starting_, and grow() creates it outside the lock. A
 * worker left idle for kIdleExit moves its own thread object into exited_, because a thread cannot
 * join itself, and post() or stop() joins it later.
 */
#include "shared/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "shared/Utilities.h"

WorkerPool::WorkerPool(std::string name, size_t threads) : name_(std::move(name)), wanted_(threads) {}

WorkerPool::~WorkerPool() { stop(); }

size_t WorkerPool::start() {
    // Held while the threads are made (they wait for it to begin), so that the list is
    // guarded in both modes.
    MutexLock lock(mutex_);
    // Counting from the current size means a repeated call only adds the threads an earlier
    // refused call could not create.
    for (size_t i = threads_.size(); i < wanted_; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    running_.store(threads_.size());
    return threads_.size();
}

size_t WorkerPool::addThreads(size_t count) {
    size_t added = 0;
    MutexLock lock(mutex_);
    for (; added < count; ++added) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    running_.store(threads_.size());
    return added;
}

size_t WorkerPool::dropQueued() {
    std::deque<std::function<void()>> dropped;
    {
        MutexLock lock(mutex_);
        // The swapped-out tasks are destroyed when dropped leaves scope, after the lock is
        // released, so their captures are never destroyed under the mutex.
        dropped.swap(queue_);
    }
    changed_.notify_all();
    return dropped.size();
}

void WorkerPool::startOnDemand() { onDemand_ = true; }

bool WorkerPool::post(std::function<void()> task) {
    bool more = false;
    {
        MutexLock lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
        if (onDemand_) {
            const size_t idle = threads_.size() - busy_;
            // Suppose wanted is 4 and two threads are both busy, with none starting. The new task
            // makes the queue size 1, which exceeds 0 idle + 0 starting, and 2 + 0 < 4, so one
            // thread is started. Counting starting_ keeps a burst of posts from each starting a
            // thread for the same tasks.
            more = queue_.size() > idle + starting_ && threads_.size() + starting_ < wanted_;
            if (more) ++starting_;
        }
    }
    changed_.notify_all();
    if (more) {
        joinExited();
        grow();
    }
    return true;
}

bool WorkerPool::grow() {
    std::thread thread;
    try {
        thread = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
    const bool started = thread.joinable();
    MutexLock lock(mutex_);
    // The counter drops even when the system refused the thread, so stop() is never left waiting
    // for it.
    --starting_;
    if (started) threads_.push_back(std::move(thread));
    running_.store(threads_.size());
    changed_.notify_all();  // stop() may be waiting for the start to finish
    return started;
}

bool WorkerPool::waitIdle(int timeoutMs) {
    UniqueMutexLock lock(mutex_);
    return changed_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                             [this]() REQUIRES(mutex_) { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        UniqueMutexLock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        // This waits for every grow() under way, so a thread being created is in threads_ before
        // the list is swapped out and joined.
        changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return starting_ == 0; });
        threads.swap(threads_);
    }
    changed_.notify_all();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    joinExited();
    running_.store(0);
}

void WorkerPool::work() {
    setThreadName(name_.c_str());
    UniqueMutexLock lock(mutex_);
    auto idleUntil = std::chrono::steady_clock::now() + kIdleExit;
    for (;;) {
        if (onDemand_) {
            changed_.wait_until(lock.native(), idleUntil,
                                [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
            // Retiring is only tried when the wait ended with nothing queued and no stop. A thread
            // that grow() has not recorded yet stays in the loop.
            if (!stopping_ && queue_.empty() && retireLocked()) return;
        } else {
            changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
        }
        if (stopping_) return;
        if (queue_.empty()) continue;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        // The task is counted busy before the lock is released, so waitIdle never sees an empty
        // queue and busy_ == 0 while it runs.
        ++busy_;
        lock.unlock();
        task();
        task = nullptr;  // whatever it captured goes before the pool counts it done
        lock.lock();
        if (idleTask_ && queue_.empty()) {
            // Still counted busy, so that waitIdle() does not return before it has run.
            lock.unlock();
            idleTask_();
            lock.lock();
        }
        --busy_;
        idleUntil = std::chrono::steady_clock::now() + kIdleExit;
        changed_.notify_all();
    }
}

bool WorkerPool::retireLocked() {
    const auto self = std::find_if(threads_.begin(), threads_.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self == threads_.end()) return false;  // not yet recorded by grow(): stays a while longer
    exited_.push_back(std::move(*self));
    threads_.erase(self);
    running_.store(threads_.size());
    return true;
}

void WorkerPool::joinExited() {
    std::vector<std::thread> exited;
    {
        MutexLock lock(mutex_);
        exited.swap(exited_);
    }
    for (auto& thread : exited)
        if (thread.joinable()) thread.join();
}
