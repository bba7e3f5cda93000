#include "shared/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "shared/ConsoleLogger.h"
#include "shared/Utilities.h"

namespace {

// A callback that throws (no memory for a buffer, no thread for a step) fails alone: the
// loop, and every other descriptor, task and timer on it, go on. The owners of the
// callbacks end their own connection or operation where they know it; this is the last
// boundary before the thread would end the process.
template <typename Callback>
void runGuarded(const std::string& loop, const char* kind, Callback&& callback) {
    try {
        callback();
    } catch (const std::exception& failure) {
        if (globalLogger != nullptr)
            globalLogger->e("T1", "event thread %s: a %s failed (%s) - dropped", loop.c_str(), kind, failure.what());
    }
}

}  // namespace

EventLoop::EventLoop(std::string name, int tickMs, std::function<void()> tick)
    : name_(std::move(name)), tickMs_(tickMs), tick_(std::move(tick)) {}

EventLoop::~EventLoop() {
    stop();
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
}

bool EventLoop::start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.ptr = nullptr;
    if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wakeEvent) != 0) return false;
    {
        MutexLock lock(mutex_);
        running_ = true;
        threadActive_ = true;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        MutexLock lock(mutex_);
        running_ = false;
        threadActive_ = false;
        return false;
    }
    return true;
}

void EventLoop::stop() {
    std::vector<std::function<void()>> dropped;
    {
        MutexLock lock(mutex_);
        running_ = false;
        dropped.swap(posted_);
    }
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mutex_);
    posted_.clear();  // anything posted between the swap and the end of the thread
}

bool EventLoop::post(std::function<void()> task) {
    bool wake = false;
    {
        MutexLock lock(mutex_);
        if (!running_) return false;
        posted_.push_back(std::move(task));
        wake = !wakePending_;
        wakePending_ = true;
    }
    // One eventfd write per batch: a busy loop is not woken again for every task.
    if (wake) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
    return true;
}

bool EventLoop::watch(int fd, uint32_t events, Handler* handler) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = handler;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::change(int fd, uint32_t events, Handler* handler) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = handler;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::forget(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::runPosted() {
    uint64_t count = 0;
    (void)!read(wake_, &count, sizeof count);
    std::vector<std::function<void()>> batch;
    {
        MutexLock lock(mutex_);
        batch.swap(posted_);
        wakePending_ = false;
    }
    for (auto& task : batch) runGuarded(name_, "posted task", task);
}

EventLoop::TimerId EventLoop::runAfter(int64_t delayMs, std::function<void()> task) {
    const TimerId id = ++lastTimer_;
    const int64_t due = steadyMilliseconds() + (delayMs > 0 ? delayMs : 0);
    timers_.emplace(std::make_pair(due, id), std::move(task));
    timerDue_.emplace(id, due);
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    const auto found = timerDue_.find(id);
    if (found == timerDue_.end()) return;
    timers_.erase(std::make_pair(found->second, id));
    timerDue_.erase(found);
}

void EventLoop::atTurnEnd(TurnEnd* hook) {
    if (hook->turnEndQueued_) return;
    hook->turnEndQueued_ = true;
    turnEnd_.push_back(hook);
}

void EventLoop::cancelTurnEnd(TurnEnd* hook) {
    if (!hook->turnEndQueued_) return;
    hook->turnEndQueued_ = false;
    for (auto* list : {&turnEnd_, &turnEndRunning_}) {
        for (TurnEnd*& queued : *list) {
            if (queued == hook) queued = nullptr;
        }
    }
}

void EventLoop::runTurnEnd() {
    // A hook may ask for others (a flush that ends a stream, whose last result goes to a
    // client): they run in this same end, or the loop would sleep on their output.
    while (!turnEnd_.empty()) {
        turnEndRunning_.swap(turnEnd_);
        for (size_t i = 0; i < turnEndRunning_.size(); ++i) {
            TurnEnd* hook = turnEndRunning_[i];
            if (hook == nullptr) continue;
            hook->turnEndQueued_ = false;
            runGuarded(name_, "end-of-turn hook", [hook] { hook->onTurnEnd(); });
        }
        turnEndRunning_.clear();
    }
}

void EventLoop::runDueTimers() {
    const int64_t now = steadyMilliseconds();
    // Only timers due now: one that a task sets with no delay waits for the next turn, so
    // sockets and posted tasks are never starved by a chain of timers.
    const TimerId newest = lastTimer_;
    while (!timers_.empty()) {
        auto first = timers_.begin();
        if (first->first.first > now || first->first.second > newest) break;
        std::function<void()> task = std::move(first->second);
        timerDue_.erase(first->first.second);
        timers_.erase(first);
        runGuarded(name_, "timer", task);
    }
}

int EventLoop::waitTimeout(int64_t nextTick) const {
    int64_t until = -1;
    if (tickMs_ > 0) until = nextTick;
    if (!timers_.empty()) {
        const int64_t due = timers_.begin()->first.first;
        until = until < 0 ? due : std::min(until, due);
    }
    if (until < 0) return -1;
    const int64_t left = until - steadyMilliseconds();
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, 60000)) : 0;
}

bool EventLoop::waitUntilEnded(int64_t timeoutMs) {
    UniqueMutexLock lock(mutex_);
    return threadEnded_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                                 [this]() REQUIRES(mutex_) { return !threadActive_; });
}

void EventLoop::run() {
    runTurns();
    MutexLock lock(mutex_);
    threadActive_ = false;
    threadEnded_.notify_all();
}

void EventLoop::runTurns() {
    setThreadName(name_.c_str());
    ActingAs acting(eventLoopRole);
    setLogMayWait(false);  // a loop never waits, not even for its own log lines
    constexpr int kBatch = 256;
    epoll_event events[kBatch];
    int64_t nextTick = steadyMilliseconds() + tickMs_;
    for (;;) {
        {
            MutexLock lock(mutex_);
            if (!running_) return;
        }
        const int timeout = waitTimeout(nextTick);
        const int ready = epoll_wait(epoll_, events, kBatch, timeout);
        if (ready < 0 && errno != EINTR) return;
        bool wake = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == nullptr) {
                wake = true;
            } else {
                auto* handler = static_cast<Handler*>(events[i].data.ptr);
                const uint32_t bits = events[i].events;
                runGuarded(name_, "descriptor handler", [handler, bits] { handler->onEvents(bits); });
            }
        }
        // Posted tasks after the socket events of this turn: a handler may have forgotten a
        // descriptor whose later event in this batch would otherwise reach a freed handler.
        if (wake) runPosted();
        runDueTimers();
        if (tickMs_ > 0 && steadyMilliseconds() >= nextTick) {
            nextTick = steadyMilliseconds() + tickMs_;
            if (tick_) runGuarded(name_, "tick", tick_);
        }
        runTurnEnd();
    }
}
