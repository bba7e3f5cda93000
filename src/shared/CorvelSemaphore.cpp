/*
 * A flag under a mutex with a condition variable; wait() clears it, so notifies before one wait
 * count once.
 */
#include "shared/CorvelSemaphore.h"

void CorvelSemaphore::notify() {
    MutexLock lock(mutex_);
    signalled_ = true;
    cond_.notify_one();
}

void CorvelSemaphore::wait() {
    UniqueMutexLock lock(mutex_);
    cond_.wait(lock.native(), [this]() REQUIRES(mutex_) { return signalled_; });
    signalled_ = false;
}

void CorvelSemaphore::reset() {
    MutexLock lock(mutex_);
    signalled_ = false;
}
