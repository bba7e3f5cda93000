/*
 * Runs posted tasks on worker threads that start lazily: post() queues a task under mutex_ and
 * starts a worker, up to threadCount_, when queued tasks outnumber idle workers. run() waits on
 * ready_, takes the front task and runs it unlocked. stop() drops queued tasks and joins the
 * swapped-out threads outside the lock, so waiting workers can wake and return.
 */
#include "localaws/WorkQueue.h"

namespace localaws {

// A count of 0 becomes 1, so posted tasks always get a worker.
WorkQueue::WorkQueue(size_t threads) : threadCount_(threads == 0 ? 1 : threads) {}

WorkQueue::~WorkQueue() { stop(); }

void WorkQueue::post(std::function<void()> task) {
    {
        MutexLock lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        // A new worker only when none is waiting for a task.
        if (tasks_.size() > idle_ && threads_.size() < threadCount_) threads_.emplace_back([this] { run(); });
    }
    ready_.notify_one();
}

void WorkQueue::stop() {
    std::vector<std::thread> threads;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        tasks_.clear();
        threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void WorkQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            UniqueMutexLock lock(mutex_);
            ++idle_;
            ready_.wait(lock.native(), [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace localaws
