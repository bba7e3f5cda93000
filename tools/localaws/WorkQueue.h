// A few worker threads for the work the event loop must not wait for: answers that an
// outside engine completes. The event loop owns it; post() is called from the loop thread,
// the tasks run on the workers. Threads start with the first task, so a server that never
// needs an engine runs none.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "shared/ThreadSafety.h"

namespace localaws {

class WorkQueue {
public:
    explicit WorkQueue(size_t threads);
    ~WorkQueue();  // stop()
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Ignored once stop() has begun.
    void post(std::function<void()> task);
    // Raises stopping() (running tasks should end early), drops the tasks not yet started,
    // and joins the workers. Called by the owner once it posts no more.
    void stop();
    // True once stop() has begun; tasks pass it to what they wait for.
    const std::atomic<bool>& stopping() const { return stopping_; }

private:
    void run();

    const size_t threadCount_;
    std::atomic<bool> stopping_{false};
    Mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    size_t idle_ GUARDED_BY(mutex_) = 0;  // workers waiting for a task
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);  // started in post(), joined by stop()
};

}  // namespace localaws
