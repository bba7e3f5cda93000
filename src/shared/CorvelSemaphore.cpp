#include "shared/CorvelSemaphore.h"

void CorvelSemaphore::notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    cond_.notify_one();
}

void CorvelSemaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

void CorvelSemaphore::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}
