// One epoll loop on a thread of its own: descriptors with a handler each, tasks posted from
// any thread (woken through an eventfd), one-shot timers, a periodic tick and end-of-turn
// hooks. Handlers, timers, ticks, posted tasks and hooks run on the loop's thread, one at a
// time, with the thread acting as eventLoopRole (shared/ThreadSafety.h), and must never
// block; a std::exception one of them throws is logged and that call is dropped, the loop
// goes on (owners catch first where they can end what failed). Created and owned by whoever drives the loop; post() is safe from any thread,
// everything else (watch, change, forget, the timers, the hooks) only from the loop's own
// thread once it has started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "shared/ThreadSafety.h"

class EventLoop {
public:
    // Called with the epoll event bits of a ready descriptor.
    class Handler {
    public:
        virtual void onEvents(uint32_t events) = 0;

    protected:
        ~Handler() = default;
    };

    // name becomes the thread's name; tick runs every tickMs (0: never).
    EventLoop(std::string name, int tickMs, std::function<void()> tick);
    ~EventLoop();  // stop()
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Creates the epoll set and the thread. False (nothing started) when either fails.
    bool start();
    // Ends the thread after the handler or task in progress; tasks still queued are
    // destroyed unrun. Must not be called from the loop's own thread.
    void stop() EXCLUDES(mutex_);
    // Queues task for the loop's thread. False, and the task is destroyed unrun, when the
    // loop is not running.
    bool post(std::function<void()> task) EXCLUDES(mutex_);
    // Waits until the loop's thread runs nothing any more (it has ended, or never started):
    // true, or false after timeoutMs. For an owner that finds the loop stopping (post
    // refused) and is about to free what the loop's last turn may still be using. Never from
    // the loop's own thread.
    bool waitUntilEnded(int64_t timeoutMs) EXCLUDES(mutex_);
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Loop thread only. The handler must stay alive until forget() has been called.
    bool watch(int fd, uint32_t events, Handler* handler);
    bool change(int fd, uint32_t events, Handler* handler);
    void forget(int fd);

    // Loop thread only. Runs task once, on the loop's thread, no sooner than delayMs from now
    // (milliseconds, as epoll waits); timers due at the same time run in the order they were
    // set. The id is never 0 and never reused.
    using TimerId = uint64_t;
    TimerId runAfter(int64_t delayMs, std::function<void()> task);
    // Loop thread only. The timer's task is destroyed unrun; nothing happens when it has
    // already run or been cancelled, or for id 0.
    void cancelTimer(TimerId id);
    // Loop thread only: timers set and not yet run.
    size_t pendingTimers() const { return timers_.size(); }

    // Something that wants to act once after everything of the current turn (the handlers,
    // the posted tasks, the timers and the tick), before the loop waits again: output
    // gathered during the turn goes out in one write. Its owner cancels it before it goes.
    class TurnEnd {
    public:
        virtual void onTurnEnd() = 0;

    protected:
        ~TurnEnd() = default;

    private:
        friend class EventLoop;
        bool turnEndQueued_ = false;  // loop only
    };
    // Loop thread only. hook->onTurnEnd() runs once at the end of this turn, however often
    // it is asked for; asked for by a hook at the end of a turn, it runs in that same end.
    void atTurnEnd(TurnEnd* hook);
    // Loop thread only. The hook will not run (it may be going away); nothing when not asked for.
    void cancelTurnEnd(TurnEnd* hook);

private:
    void run();
    void runTurns();
    void runPosted();
    void runDueTimers();
    void runTurnEnd();
    // Milliseconds until the earliest timer or tick (-1: none).
    int waitTimeout(int64_t nextTick) const;

    const std::string name_;
    const int tickMs_;
    const std::function<void()> tick_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd
    std::thread thread_;

    // Loop thread only: by (due time, id), so equal due times keep the order they were set.
    std::map<std::pair<int64_t, TimerId>, std::function<void()>> timers_;
    std::unordered_map<TimerId, int64_t> timerDue_;
    TimerId lastTimer_ = 0;
    // Loop thread only: the hooks asked for in this turn (null: cancelled), and the list
    // being run, kept so that their storage is reused from turn to turn.
    std::vector<TurnEnd*> turnEnd_;
    std::vector<TurnEnd*> turnEndRunning_;

    Mutex mutex_;
    std::vector<std::function<void()>> posted_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;
    bool wakePending_ GUARDED_BY(mutex_) = false;  // the eventfd holds a count
    bool threadActive_ GUARDED_BY(mutex_) = false;  // the thread was started and has not ended
    std::condition_variable threadEnded_;
};
