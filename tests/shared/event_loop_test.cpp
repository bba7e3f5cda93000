#include "shared/EventLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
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

// Records each run of the hook, and what the turn had done by then.
struct Flusher : EventLoop::TurnEnd {
    std::vector<std::string>* log = nullptr;
    std::string name;
    std::function<void()> then;
    void onTurnEnd() override {
        log->push_back(name);
        if (then) then();
    }
};

// Asked for many times in one turn (as by every frame of a burst), the hook runs once, after
// the turn's posted tasks and timers; asked for again, it runs again in a later turn.
TEST(EventLoopTurnEnd, RunsOncePerTurnAfterTheTurnsWork) {
    EventLoop loop("turns", 0, nullptr);
    ASSERT_TRUE(loop.start());
    std::vector<std::string> log;
    Flusher flush;
    flush.log = &log;
    flush.name = "flush";
    std::promise<void> turnDone;
    onLoop(loop, [&] {
        for (int i = 0; i < 100; ++i) loop.atTurnEnd(&flush);
        loop.runAfter(0, [&] { log.push_back("timer"); });
        loop.post([&] { log.push_back("posted"); });  // next turn: the eventfd is read only then
        log.push_back("task");
    });
    onLoop(loop, [] {});
    onLoop(loop, [&] { EXPECT_EQ(log, (std::vector<std::string>{"task", "timer", "flush", "posted"})); });
    onLoop(loop, [&] { loop.atTurnEnd(&flush); });
    onLoop(loop, [&] { EXPECT_EQ(std::count(log.begin(), log.end(), "flush"), 2); });
}

// A hook asked for by another hook runs before the loop sleeps (the loop would otherwise wait
// on its output); a cancelled one never runs, even when cancelled by an earlier hook.
TEST(EventLoopTurnEnd, HooksAskedForAtTheEndRunAndCancelledOnesDoNot) {
    EventLoop loop("turns", 0, nullptr);
    ASSERT_TRUE(loop.start());
    std::vector<std::string> log;
    Flusher first, second, cancelled;
    first.name = "first";
    second.name = "second";
    cancelled.name = "cancelled";
    first.log = second.log = cancelled.log = &log;
    std::promise<void> secondRan;
    first.then = [&] {
        loop.cancelTurnEnd(&cancelled);
        loop.atTurnEnd(&second);
    };
    second.then = [&] { secondRan.set_value(); };
    onLoop(loop, [&] {
        loop.atTurnEnd(&first);
        loop.atTurnEnd(&cancelled);
    });
    // Nothing else wakes the loop: only a run in the same end of turn reaches the second hook.
    ASSERT_EQ(secondRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    onLoop(loop, [&] {
        EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
        loop.atTurnEnd(&cancelled);
        loop.cancelTurnEnd(&cancelled);
    });
    onLoop(loop, [&] { EXPECT_EQ(log.size(), 2u); });
}

// Whoever finds the loop stopping (its post refused) may free what the loop's last turn
// uses only once that turn is over; a loop that never ran has nothing to wait for.
TEST(EventLoopStop, WaitUntilEndedOutlastsTheLastTurn) {
    EventLoop never("never", 0, nullptr);
    EXPECT_TRUE(never.waitUntilEnded(0));

    EventLoop loop("ending", 0, nullptr);
    ASSERT_TRUE(loop.start());
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<bool> lastTurnOver{false};
    ASSERT_TRUE(loop.post([&] {
        entered.set_value();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lastTurnOver = true;
    }));
    entered.get_future().wait();
    std::thread stopper([&] { loop.stop(); });
    while (loop.post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(loop.waitUntilEnded(50));  // refused, and the last turn still runs
    release = true;
    EXPECT_TRUE(loop.waitUntilEnded(10000));
    EXPECT_TRUE(lastTurnOver.load());
    stopper.join();
}

}  // namespace
