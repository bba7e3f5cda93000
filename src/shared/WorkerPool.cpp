#include "shared/WorkerPool.h"

#include <chrono>
#include <system_error>

#include "shared/Utilities.h"

WorkerPool::WorkerPool(std::string name, size_t threads) : name_(std::move(name)), wanted_(threads) {}

WorkerPool::~WorkerPool() { stop(); }

size_t WorkerPool::start() {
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
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queue_);
    }
    changed_.notify_all();
    return dropped.size();
}

bool WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    changed_.notify_all();
    return true;
}

bool WorkerPool::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    changed_.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    running_.store(0);
}

void WorkerPool::work() {
    setThreadName(name_.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        task();
        task = nullptr;  // whatever it captured goes before the pool counts it done
        lock.lock();
        --busy_;
        changed_.notify_all();
    }
}
