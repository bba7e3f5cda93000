#include "shared/TaskExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/Utilities.h"

namespace {

// Holds the worker inside a task until released, so that queue states can be set up.
class WorkerGate {
public:
    std::function<void()> task() {
        return [this] {
            entered_.notify();
            release_.wait();
        };
    }
    void awaitEntered() { entered_.wait(); }
    void release() { release_.notify(); }

private:
    CorvelSemaphore entered_;
    CorvelSemaphore release_;
};

// Records the order in which tasks ran; only the worker appends, the test reads after a join.
class RunLog {
public:
    std::function<void()> entry(int id) {
        return [this, id] {
            std::lock_guard<std::mutex> lock(mutex_);
            ids_.push_back(id);
        };
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::vector<int> ids_;  // guarded by mutex_
};

class TaskExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        executor_.setName("testQ");
        executor_.start(0);
    }
    // Blocks the worker in a task so that everything submitted afterwards stays queued.
    void blockWorker() {
        ASSERT_TRUE(executor_.submit("gate", gate_.task()));
        gate_.awaitEntered();
    }
    // Waits (without a lock on the test side) until the worker has seen stop().
    void stopWhileBlocked(std::thread& stopper) {
        stopper = std::thread([this] { executor_.stop(); });
        while (executor_.isRunning()) {
            std::this_thread::yield();
        }
        gate_.release();
        stopper.join();
    }

    TaskExecutor executor_;
    WorkerGate gate_;
    RunLog log_;
};

TEST(TaskExecutorLifecycleTest, RefusesWorkBeforeStartAndAfterStop) {
    TaskExecutor executor;
    bool ran = false;
    EXPECT_FALSE(executor.submit("early", [&ran] { ran = true; }));
    EXPECT_FALSE(executor.submitAndWait("early", [&ran] { ran = true; }));
    executor.start(0);
    executor.stop();
    EXPECT_FALSE(executor.submit("late", [&ran] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(executor.isRunning());
}

TEST(TaskExecutorLifecycleTest, StartTwiceKeepsOneWorkerAndRestartGivesAFreshOne) {
    TaskExecutor executor;
    executor.setName("twiceQ");
    executor.start(0);
    executor.start(0);
    std::thread::id first;
    std::thread::id second;
    char name[32];
    ASSERT_TRUE(executor.submitAndWait("id", [&] { first = std::this_thread::get_id(); }));
    ASSERT_TRUE(executor.submitAndWait("id", [&] {
        second = std::this_thread::get_id();
        getThreadName(name, sizeof name);
    }));
    EXPECT_EQ(first, second);
    EXPECT_STREQ(name, "twiceQ");

    executor.stop();
    EXPECT_EQ(executor.pendingCount(), 0u);
    executor.start(0);
    EXPECT_TRUE(executor.isRunning());
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("again", [&ran] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST_F(TaskExecutorTest, BoundedSubmissionsAreRefusedOnlyWhenTheQueueIsFull) {
    executor_.setMaxQueueSize(8192);
    blockWorker();
    for (int i = 0; i < 8192; ++i) {
        ASSERT_TRUE(executor_.submit("fill", [] {}, TaskExecutor::kBounded)) << i;
    }
    bool refusedRan = false;
    EXPECT_FALSE(executor_.submit("over", [&refusedRan] { refusedRan = true; }, TaskExecutor::kBounded));
    EXPECT_TRUE(executor_.submit("unbounded", [] {}, 0));
    // The low-priority queue has its own bound.
    EXPECT_TRUE(executor_.submit("low", [] {}, TaskExecutor::kBounded | TaskExecutor::kLowPriority));
    EXPECT_EQ(executor_.pendingCount(), 8194u);
    gate_.release();
    EXPECT_TRUE(executor_.submitAndWait("drain", [] {}));
    EXPECT_FALSE(refusedRan);
}

TEST_F(TaskExecutorTest, BoundedSubmitAndWaitNeedsTwoPlaces) {
    executor_.setMaxQueueSize(2);
    blockWorker();
    ASSERT_TRUE(executor_.submit("one", [] {}));
    bool ran = false;
    EXPECT_FALSE(executor_.submitAndWait("wait", [&ran] { ran = true; }, TaskExecutor::kBounded));
    gate_.release();
    ASSERT_TRUE(executor_.submitAndWait("drain", [] {}));
    // With the queue empty again there is room.
    EXPECT_TRUE(executor_.submitAndWait("wait", [&ran] { ran = true; }, TaskExecutor::kBounded));
    EXPECT_TRUE(ran);
}

TEST_F(TaskExecutorTest, StopFinishesTheRunningTaskAndDestroysQueuedOnesUnrun) {
    blockWorker();
    auto owned = std::make_shared<int>(0);
    bool ran = false;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(executor_.submit("queued", [owned, &ran] { ran = true; }, i == 2 ? TaskExecutor::kLowPriority : 0));
    }
    EXPECT_EQ(owned.use_count(), 4);
    std::thread stopper;
    stopWhileBlocked(stopper);
    EXPECT_FALSE(ran);
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(executor_.pendingCount(), 0u);
}

TEST_F(TaskExecutorTest, StopWakesASubmitAndWaitCallerWhoseTaskIsDiscarded) {
    blockWorker();
    bool ran = false;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = executor_.submitAndWait("discarded", [&ran] { ran = true; }) ? 1 : 0; });
    while (executor_.pendingCount() == 0) {
        std::this_thread::yield();
    }
    std::thread stopper;
    stopWhileBlocked(stopper);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran);
}

TEST_F(TaskExecutorTest, SubmissionsAfterStopAcceptingAreDroppedButReportedAccepted) {
    auto owned = std::make_shared<int>(0);
    bool ran = false;
    executor_.stopAccepting();
    EXPECT_TRUE(executor_.submit("dropped", [owned, &ran] { ran = true; }));
    EXPECT_TRUE(executor_.submitAndWait("dropped", [owned, &ran] { ran = true; }));
    EXPECT_EQ(executor_.pendingCount(), 0u);
    EXPECT_EQ(owned.use_count(), 1);
    executor_.stop();
    EXPECT_FALSE(ran);
}

TEST_F(TaskExecutorTest, QueuedTasksStillRunAfterStopAccepting) {
    blockWorker();
    ASSERT_TRUE(executor_.submit("queued", log_.entry(1)));
    executor_.stopAccepting();
    gate_.release();
    while (executor_.pendingCount() != 0) {
        std::this_thread::yield();
    }
    executor_.stop();  // the last task, if still running, finishes first
    EXPECT_EQ(log_.ids(), std::vector<int>{1});
}

TEST_F(TaskExecutorTest, LowPriorityTaskWaitsBehindAtMostFiftyNormalOnes) {
    blockWorker();  // the gate is the first of the normal tasks
    for (int i = 2; i <= 60; ++i) {
        ASSERT_TRUE(executor_.submit("normal", log_.entry(i)));
    }
    ASSERT_TRUE(executor_.submit("low", log_.entry(-1), TaskExecutor::kLowPriority));
    gate_.release();
    ASSERT_TRUE(executor_.submitAndWait("end", [] {}, TaskExecutor::kLowPriority));
    std::vector<int> order = log_.ids();
    ASSERT_EQ(order.size(), 60u);
    // The gate ran first, so the low-priority task is the 51st task run.
    EXPECT_EQ(order[49], -1);
    EXPECT_EQ(order[48], 50);
    EXPECT_EQ(order[50], 51);
    EXPECT_EQ(order.back(), 60);
}

TEST_F(TaskExecutorTest, LowPriorityTasksRunWhenNoNormalTaskWaits) {
    blockWorker();
    ASSERT_TRUE(executor_.submit("low", log_.entry(1), TaskExecutor::kLowPriority));
    ASSERT_TRUE(executor_.submit("normal", log_.entry(2)));
    gate_.release();
    ASSERT_TRUE(executor_.submitAndWait("end", [] {}, TaskExecutor::kLowPriority));
    EXPECT_EQ(log_.ids(), (std::vector<int>{2, 1}));
}

TEST_F(TaskExecutorTest, AtFrontRunsBeforeTasksAlreadyWaitingInTheSameQueue) {
    blockWorker();
    ASSERT_TRUE(executor_.submit("a", log_.entry(1)));
    ASSERT_TRUE(executor_.submit("b", log_.entry(2)));
    ASSERT_TRUE(executor_.submit("front", log_.entry(3), TaskExecutor::kAtFront));
    ASSERT_TRUE(executor_.submit("lowA", log_.entry(4), TaskExecutor::kLowPriority));
    ASSERT_TRUE(executor_.submit("lowFront", log_.entry(5), TaskExecutor::kLowPriority | TaskExecutor::kAtFront));
    gate_.release();
    ASSERT_TRUE(executor_.submitAndWait("end", [] {}, TaskExecutor::kLowPriority));
    EXPECT_EQ(log_.ids(), (std::vector<int>{3, 1, 2, 5, 4}));
}

TEST_F(TaskExecutorTest, ManySubmittersEachSeeTheirTasksRunOnceInOrder) {
    const int kThreads = 4;
    const int kTasks = 5000;
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the worker
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                if (i % 500 == 499) {
                    ASSERT_TRUE(executor_.submitAndWait("sync", [&seen, t, i] { seen[t].push_back(i); }));
                } else {
                    ASSERT_TRUE(executor_.submit("task", [&seen, t, i] { seen[t].push_back(i); }));
                }
            }
        });
    }
    for (std::thread& submitter : submitters) {
        submitter.join();
    }
    ASSERT_TRUE(executor_.submitAndWait("end", [] {}));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_EQ(seen[t][i], i);
        }
    }
}

TEST_F(TaskExecutorTest, TaskMaySubmitToItsOwnExecutorAndItsCapturesMaySubmitWhenReleased) {
    // A capture whose destructor submits to the same executor must not deadlock.
    struct SubmitsOnDestruction {
        SubmitsOnDestruction(TaskExecutor* e, std::atomic<int>* s) : executor(e), submitted(s) {}
        TaskExecutor* executor;
        std::atomic<int>* submitted;
        ~SubmitsOnDestruction() {
            if (executor->submit("fromDestructor", [] {})) {
                ++*submitted;
            }
        }
    };
    std::atomic<int> submitted{0};
    auto capture = std::make_shared<SubmitsOnDestruction>(&executor_, &submitted);
    bool inner = false;
    ASSERT_TRUE(executor_.submit("outer", [this, capture, &inner] {
        executor_.submit("inner", [&inner] { inner = true; });
    }));
    capture.reset();
    ASSERT_TRUE(executor_.submitAndWait("end", [] {}));
    ASSERT_TRUE(executor_.submitAndWait("end", [] {}));
    EXPECT_TRUE(inner);
    EXPECT_EQ(submitted.load(), 1);
}

}  // namespace
