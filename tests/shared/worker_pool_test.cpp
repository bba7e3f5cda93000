// The worker pool started on demand: no thread until work comes, one more for each task that
// finds none idle, never more than the bound (tasks beyond it wait their turn), threads
// that ended after sitting idle replaced when work comes again, and a stop that joins all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/WorkerPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tasks that hold their thread until opened.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    bool waitForWaiting(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(WorkerPoolOnDemand, GrowsWithTheWorkUpToItsBoundAndEndsIdleThreads) {
    WorkerPool pool("ondemand", 3);
    pool.startOnDemand();
    EXPECT_EQ(pool.threadCount(), 0u);
    Gate gate;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.post([&] {
            gate.wait();
            ++ran;
        }));
    }
    ASSERT_TRUE(gate.waitForWaiting(3));
    EXPECT_EQ(pool.threadCount(), 3u);  // two tasks wait for a thread of the three
    gate.open();
    ASSERT_TRUE(pool.waitIdle(10000));
    EXPECT_EQ(ran.load(), 5);

    // Idle threads end; work coming again starts one anew.
    const auto deadline = Clock::now() + WorkerPool::kIdleExit + std::chrono::seconds(5);
    while (pool.threadCount() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.threadCount(), 0u);
    ASSERT_TRUE(pool.post([&] { ++ran; }));
    ASSERT_TRUE(pool.waitIdle(10000));
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(pool.threadCount(), 1u);
    pool.stop();
    EXPECT_EQ(pool.threadCount(), 0u);
    EXPECT_FALSE(pool.post([] {}));
}

// The idle task runs once a burst is over, not between its tasks: a worker that finds more
// queued goes on with it.
TEST(WorkerPoolIdleTask, RunsWhenAWorkerFindsNothingQueued) {
    WorkerPool pool("idle", 1);
    std::atomic<int> idleRuns{0};
    std::atomic<int> ran{0};
    pool.setIdleTask([&] { ++idleRuns; });
    ASSERT_EQ(pool.start(), 1u);
    Gate gate;
    ASSERT_TRUE(pool.post([&] { gate.wait(); }));
    ASSERT_TRUE(gate.waitForWaiting(1));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    gate.open();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (idleRuns.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(idleRuns.load(), 1);
    pool.stop();
}

}  // namespace
