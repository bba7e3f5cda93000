#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "shared/Utilities.h"

namespace {

TEST(ThreadNameTest, SetsShortNamesAndKeepsTheOldOneForLongNames) {
    // A thread of its own, so the test process's main thread keeps its name.
    std::string seen[3];
    std::thread worker([&seen] {
        char buffer[64];
        setThreadName("vqxMainQ");
        getThreadName(buffer, sizeof buffer);
        seen[0] = buffer;
        setThreadName("sixteen-chars-xx");
        getThreadName(buffer, sizeof buffer);
        seen[1] = buffer;
        setThreadName(nullptr);
        getThreadName(buffer, sizeof buffer);
        seen[2] = buffer;
    });
    worker.join();
    EXPECT_EQ(seen[0], "vqxMainQ");
    EXPECT_EQ(seen[1], "vqxMainQ");
    EXPECT_EQ(seen[2], "");
}

TEST(ThreadNameTest, CachedNameFollowsEachRenaming) {
    std::string seen[3];
    std::thread worker([&seen] {
        setThreadName("first");
        seen[0] = cachedThreadName();
        setThreadName("second");
        seen[1] = cachedThreadName();
        setThreadName("far-too-long-a-name");  // refused: the name stays
        seen[2] = cachedThreadName();
    });
    worker.join();
    EXPECT_EQ(seen[0], "first");
    EXPECT_EQ(seen[1], "second");
    EXPECT_EQ(seen[2], "second");
}

TEST(ThreadNameTest, TooSmallBufferStaysEmpty) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    getThreadName(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
}

}  // namespace
