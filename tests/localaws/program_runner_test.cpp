// The limits every outside engine runs under: text passed as data (never to a shell), a
// time limit that kills the whole process group, a cap on output, and failures that say why.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "localaws/ProgramRunner.h"
#include "support/TempDir.h"

namespace localaws {
namespace {

using Clock = std::chrono::steady_clock;

using testsupport::TempDir;

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Running (or stopped), not gone and not a zombie waiting for a parent to reap it.
bool processAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    if (!(stat >> pidField >> name >> state)) return false;
    return state != "Z" && state != "X";
}

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(ProgramRunnerTest, TextReachesTheProgramAsDataNeverThroughAShell) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string marker = dir.path() + "/touched";
    const std::string hostile = "$(touch " + marker + "); `touch " + marker + "` ' \" | & ; > " + marker + "\nline 2";
    ProgramResult onStdin = runProgram({"cat"}, hostile, {});
    ASSERT_TRUE(onStdin.ok) << onStdin.failure;
    EXPECT_EQ(onStdin.output, hostile);
    ProgramResult asArgument = runProgram({"printf", "%s", hostile}, "", {});
    ASSERT_TRUE(asArgument.ok) << asArgument.failure;
    EXPECT_EQ(asArgument.output, hostile);
    EXPECT_FALSE(exists(marker));
    // Large input to a program that reads none of it: no SIGPIPE, no hang.
    ProgramResult ignored = runProgram({"true"}, std::string(4 << 20, 'x'), {});
    EXPECT_TRUE(ignored.ok) << ignored.failure;
    // Input and output larger than a pipe holds, moved in both directions at once.
    const std::string big(3 << 20, 'y');
    ProgramResult echoed = runProgram({"cat"}, big, {});
    ASSERT_TRUE(echoed.ok) << echoed.failure;
    EXPECT_EQ(echoed.output.size(), big.size());
}

TEST(ProgramRunnerTest, TimeLimitAndCancellationKillTheWholeGroup) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string pidFile = dir.path() + "/child";
    // The program leaves a background child holding its output open, then waits.
    const std::vector<std::string> argv = {"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; sleep 30"};
    ProgramLimits limits;
    limits.timeoutMs = 300;
    auto start = Clock::now();
    ProgramResult timedOut = runProgram(argv, "", limits);
    EXPECT_LT(elapsedMs(start), 5000);
    EXPECT_FALSE(timedOut.ok);
    EXPECT_EQ(timedOut.failure, "sh timed out after 300 ms");
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && processAlive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(processAlive(child));

    std::atomic<bool> cancel{false};
    limits.timeoutMs = 60000;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    start = Clock::now();
    ProgramResult cancelled = runProgram({"sleep", "30"}, "", limits, &cancel);
    canceller.join();
    EXPECT_LT(elapsedMs(start), 5000);
    EXPECT_EQ(cancelled.failure, "sleep cancelled");
}

TEST(ProgramRunnerTest, FailuresSayWhy) {
    ProgramLimits capped;
    capped.maxOutputBytes = 100000;
    struct Case {
        std::vector<std::string> argv;
        ProgramLimits limits;
        std::string failure;
    } cases[] = {
        {{"yes"}, capped, "yes wrote more than 100000 bytes"},
        {{"sh", "-c", "echo partial; echo 'no such mode' >&2; exit 3"}, {}, "sh exited with status 3 (no such mode)"},
        {{"sh", "-c", "kill -9 $$"}, {}, "sh was killed by signal 9"},
        {{"/nonexistent/engine"}, {}, "cannot start /nonexistent/engine: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        ProgramResult r = runProgram(c.argv, "", c.limits);
        EXPECT_FALSE(r.ok) << c.argv[0];
        EXPECT_EQ(r.failure.rfind(c.failure, 0), 0u) << r.failure;
        EXPECT_LT(elapsedMs(start), 5000) << c.argv[0];
    }
}

}  // namespace
}  // namespace localaws
