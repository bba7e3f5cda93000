#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "shared/ConsoleLogger.h"

namespace {

class LogHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }

    static std::string header(long seconds, long microseconds, int level = ILogger::kInfo,
                              const char* threadName = "logger", unsigned long handle = 0xabcdUL,
                              const char* tag = "T1", const char* suffix = nullptr) {
        char buffer[512];
        timeval now{seconds, microseconds};
        size_t length = formatLogHeader(buffer, sizeof buffer, now, 4321, handle, threadName, level, tag, suffix);
        EXPECT_EQ(length, strlen(buffer));
        return std::string(buffer, length);
    }
};

TEST_F(LogHeaderTest, MatchesTheLineFormatByteForByte) {
    // 2024-02-29 23:59:58 UTC
    const long kLeapDay = 1709251198;
    EXPECT_EQ(header(kLeapDay, 123456),
              "2024-02-29 23:59:58.123 [4321/0x0000abcd-          logger] I/T1: ");
    EXPECT_EQ(header(kLeapDay, 0, ILogger::kDebug, "vqxMainQ", 0x7f0123456789UL, "PL.en-US", "-x"),
              "2024-02-29 23:59:58.000 [4321/0x7f0123456789-        vqxMainQ] D/PL.en-US-x: ");
    EXPECT_EQ(header(kLeapDay, 0, ILogger::kFatal, "", 0, ""), "2024-02-29 23:59:58.000 [4321/0x00000000-                ] F/: ");
}

TEST_F(LogHeaderTest, RoundsMillisecondsToNearestWithTiesToEven) {
    struct Case {
        long seconds;
        long microseconds;
        const char* expected;
    } cases[] = {
        {0, 999600, "1970-01-01 00:00:01.000"},  // rounds up into the next second
        {59, 999500, "1970-01-01 00:01:00.000"},  // and carries into the next minute
        {0, 998500, "1970-01-01 00:00:00.998"},  // tie, even
        {0, 997500, "1970-01-01 00:00:00.998"},  // tie, even
        {0, 1500, "1970-01-01 00:00:00.002"},
        {0, 500, "1970-01-01 00:00:00.000"},
        {0, 499, "1970-01-01 00:00:00.000"},
        {0, 998499, "1970-01-01 00:00:00.998"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header(c.seconds, c.microseconds).substr(0, 23), c.expected) << c.microseconds;
    }
}

TEST_F(LogHeaderTest, LevelLettersFollowTheLevels) {
    const char* letters[] = {"F", "E", "W", "I", "D"};
    for (int level = ILogger::kFatal; level <= ILogger::kDebug; ++level) {
        EXPECT_EQ(header(0, 0, level).substr(59, 5), std::string(letters[level]) + "/T1:") << level;
    }
}

TEST_F(LogHeaderTest, NeverReportsMoreThanTheBufferHolds) {
    std::string longTag(600, 't');
    char buffer[128];
    timeval now{0, 0};
    size_t length = formatLogHeader(buffer, sizeof buffer, now, 1, 1, "x", ILogger::kInfo, longTag.c_str(), nullptr);
    EXPECT_EQ(length, sizeof buffer - 1);
    EXPECT_EQ(strlen(buffer), sizeof buffer - 1);
}

}  // namespace
