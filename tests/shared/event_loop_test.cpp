#include "shared/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "shared/Utilities.h"

namespace {

// Runs fn on the loop's thread and waits for it.
template <typename Fn>
void onLoop(EventLoop& loop, Fn fn) {
    std::promise<void> done;
    ASSERT_TRUE(loop.post([&] {
        fn();
        done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(EventLoopTimers, RunInDueOrderAndCancelledOnesNever) {
    EventLoop loop("timers", 0, nullptr);
    ASSERT_TRUE(loop.start());
    std::mutex mutex;
    std::vector<std::string> ran;
    std::promise<void> last;
    const auto record = [&](const char* name) {
        return [&, name] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.emplace_back(name);
        };
    };
    int64_t setAt = 0;
    int64_t lastAt = 0;
    onLoop(loop, [&] {
        setAt = steadyMilliseconds();
        loop.runAfter(60, record("c"));
        loop.runAfter(20, record("a"));
        loop.runAfter(20, record("b"));  // same due time: after a
        const EventLoop::TimerId gone = loop.runAfter(40, record("never"));
        loop.cancelTimer(gone);
        loop.cancelTimer(gone);  // twice is harmless
        loop.cancelTimer(0);
        loop.runAfter(100, [&] {
            lastAt = steadyMilliseconds();
            last.set_value();
        });
    });
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(lastAt - setAt, 100);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    onLoop(loop, [&] { EXPECT_EQ(loop.pendingTimers(), 0u); });
}

// A timer that sets another with no delay must not keep the loop from its posted tasks.
TEST(EventLoopTimers, ChainedZeroDelayTimersDoNotStarvePostedTasks) {
    EventLoop loop("timers", 0, nullptr);
    ASSERT_TRUE(loop.start());
    std::atomic<bool> stopChain{false};
    std::atomic<int> rounds{0};
    std::function<void()> again = [&] {
        rounds.fetch_add(1);
        if (!stopChain.load()) loop.runAfter(0, again);
    };
    onLoop(loop, [&] { loop.runAfter(0, again); });
    onLoop(loop, [&] { stopChain.store(true); });  // reached although the chain runs
    EXPECT_GT(rounds.load(), 0);
}

TEST(EventLoopTimers, UnrunTimersAreDestroyedWithTheLoop) {
    auto held = std::make_shared<int>(1);
    {
        EventLoop loop("timers", 0, nullptr);
        ASSERT_TRUE(loop.start());
        onLoop(loop, [&] { loop.runAfter(60000, [held] {}); });
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
