// Lock contracts the compiler checks: clang's thread-safety attributes and the lock types that
// carry them (libstdc++'s std::mutex has none). Members name their mutex with GUARDED_BY and
// functions state what they expect held with REQUIRES or EXCLUDES; a clang build with
// -Wthread-safety then refuses code that touches guarded state without its lock. Under other
// compilers the macros are empty and the types are plain std::mutex wrappers. The lock types
// are as thread-safe as std::mutex; a lock object belongs to the thread that made it.
// The same analysis checks state that has an owning thread instead of a lock: the event
// loop's role (eventLoopRole, below).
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
#define ASSERT_CAPABILITY(x) VQX_THREAD_ANNOTATION(assert_capability(x))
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

// A role a thread plays, for state that is never locked because only threads in that role
// touch it. Nothing happens at run time: the analysis sees the role taken (ActingAs, for the
// scope a thread plays it) or asserted (a callback that only such a thread makes), and
// refuses code elsewhere that touches state GUARDED_BY the role.
class CAPABILITY("role") ThreadRole {
public:
    ThreadRole() = default;
    ThreadRole(const ThreadRole&) = delete;
    ThreadRole& operator=(const ThreadRole&) = delete;

    // The caller knows it plays the role (its caller does, but cannot tell the analysis:
    // a virtual call, a function pointer, a task the loop runs).
    void assertActing() const ASSERT_CAPABILITY(this) {}
};

class SCOPED_CAPABILITY ActingAs {
public:
    explicit ActingAs(ThreadRole& role) ACQUIRE(role) { (void)role; }
    ~ActingAs() RELEASE() {}
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
};

// The thread of an event loop (shared/EventLoop.h), which takes the role for everything it
// runs. State that belongs to the loop owning it is LOOP_ONLY; functions that must run on
// that loop are ON_LOOP. One role for every loop: the analysis tells loop threads from the
// others (reply, teardown, listener threads), not one loop from another; which loop owns
// what is in the owners' headers.
inline ThreadRole eventLoopRole;
#define LOOP_ONLY GUARDED_BY(eventLoopRole)
#define ON_LOOP REQUIRES(eventLoopRole)
