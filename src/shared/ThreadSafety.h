// Lock contracts the compiler checks: clang's thread-safety attributes and the lock types that
// carry them (libstdc++'s std::mutex has none). Members name their mutex with GUARDED_BY and
// functions state what they expect held with REQUIRES or EXCLUDES; a clang build with
// -Wthread-safety then refuses code that touches guarded state without its lock. Under other
// compilers the macros are empty and the types are plain std::mutex wrappers. The lock types
// are as thread-safe as std::mutex; a lock object belongs to the thread that made it.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VQX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VQX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VQX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VQX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VQX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VQX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VQX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VQX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VQX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VQX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VQX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VQX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VQX_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis can see. Lockable, so std::scoped_lock still works where two
// mutexes are taken together, though only MutexLock and UniqueMutexLock tell the analysis.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class UniqueMutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for the scope it lives in (a lock_guard the analysis understands).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds a Mutex for its scope and lends the underlying std::unique_lock to a
// std::condition_variable. A wait releases the mutex and takes it back before it returns, so
// to the analysis the mutex stays held across the wait, as it is at every line the caller
// can see. unlock() and lock() let a caller step out of the lock for a while (a callback, a
// join) and back in; the destructor releases only if held.
class SCOPED_CAPABILITY UniqueMutexLock {
public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueMutexLock() RELEASE() {}
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    // For std::condition_variable::wait, wait_for and wait_until only.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};
