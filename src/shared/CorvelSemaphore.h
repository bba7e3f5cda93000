// Auto-reset semaphore with a single signalled flag: any number of notify() calls before
// a wait() are consumed by that one wait(). Used for every hand-over between threads in
// TaskExecutor. Safe for concurrent use.
#pragma once

#include <condition_variable>

#include "shared/ThreadSafety.h"

class CorvelSemaphore {
public:
    CorvelSemaphore() = default;
    virtual ~CorvelSemaphore() = default;
    CorvelSemaphore(const CorvelSemaphore&) = delete;
    CorvelSemaphore& operator=(const CorvelSemaphore&) = delete;

    void notify();
    void wait();
    // Clears the flag without waiting (used when an executor is restarted).
    void reset();

private:
    Mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ GUARDED_BY(mutex_) = false;
};
