/*
 * Exercises runCommand, which runs a shell command line under a time-out and an optional cancel
 * flag and returns what the command wrote to standard output. Each test reads the RecordingLogger
 * afterwards to pin down which runs log a line, at which level marker ("E" or "D") and with which
 * wording. Two tests first make this process a child subreaper, so children orphaned by the killed
 * or finished shell are handed to it and it can waitpid them to learn that they died of SIGKILL.
 * That setting stays on this process for every test that runs after it.
 */
#include "shared/CommandRunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/Utilities.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

namespace {

using testsupport::RecordingLogger;

class CommandRunnerTest : public ::testing::Test {
protected:
    // Every run is tagged "TT", so each expected log line reads "E TT: ..." for a time-out or
    // failure and "D TT: ..." for a cancellation.
    std::string run(const std::string& command, uint64_t timeoutMs, const std::atomic<bool>* cancel = nullptr) {
        return runCommand(&logger_, "TT", command.c_str(), timeoutMs, cancel);
    }

    RecordingLogger logger_;
};

// Output is returned even on a non-zero exit. Standard error is never captured, standard input is
// empty, and a program that cannot be found gives an empty result without any log line (checked
// after the loop).
TEST_F(CommandRunnerTest, ReturnsStandardOutputWhateverTheExitStatus) {
    struct Case {
        const char* command;
        std::string expected;
    } cases[] = {
        {"printf 'one\\ntwo\\n'", "one\ntwo\n"},
        {"true", ""},
        {"echo partial; exit 1", "partial\n"},
        {"echo visible; echo hidden >&2", "visible\n"},
        {"printf 'no newline'", "no newline"},
        {"printf 'a\\0b\\nc\\n'", "ac\n"},  // a line piece is kept up to its first NUL byte
        {"cat", ""},                          // standard input is empty
        {"/nonexistent/companion", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.command, 10000), c.expected) << c.command;
    }
    EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(CommandRunnerTest, LongLinesAndLargeOutputsArriveWhole) {
    std::string line(10000, 'x');
    // tr turns 10000 zero bytes into 'x' and echo adds the newline, so the expected result is one
    // 10001-byte line, longer than a single 8190-character piece.
    EXPECT_EQ(run("head -c 10000 /dev/zero | tr '\\0' x; echo", 10000), line + "\n");
    // A NUL right after the first 8190-character piece cuts only the piece that follows.
    EXPECT_EQ(run("head -c 8190 /dev/zero | tr '\\0' a; printf '\\0b\\nc\\n'", 10000), std::string(8190, 'a') + "c\n");
    // Expected size worked out by digit count: 9×2 + 90×3 + 900×4 + 9000×5 + 90000×6 + 7 = 588895
    // bytes, newlines included.
    std::string big = run("seq 1 100000", 20000);
    EXPECT_EQ(big.size(), 588895u);
    EXPECT_EQ(big.substr(big.size() - 7), "100000\n");
}

TEST_F(CommandRunnerTest, TimeOutDiscardsOutputAndKillsTheWholeProcessGroup) {
    // Orphans of the killed shell come back to this process, so it can see them end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The shell writes its $$ into this file. After the run the test reads that value as the
    // process group id to wait on and probe.
    char pattern[] = "/tmp/vqx_runner_pid_XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string command =
        std::string("echo early; echo $$ > ") + pattern + "; (sleep 30; echo late) & sleep 30 & sleep 30";
    auto started = std::chrono::steady_clock::now();
    // "early" is echoed before the limit, yet the result is empty, because a timed-out run
    // discards everything it collected.
    EXPECT_EQ(run(command, 500), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(logger_.lines(), std::vector<std::string>{"E TT: command '" + command + "' timed out"});

    std::string pidText = readTextFile(pattern);
    unlink(pattern);
    if (!pidText.empty() && pidText.back() == '\n') {
        pidText.pop_back();
    }
    pid_t group = parseInt(pidText.c_str(), 0);
    ASSERT_GT(group, 1);
    // Every remaining member must have been killed, not have ended by itself.
    int status;
    pid_t member;
    // Each member of the group that is still around was reparented here, so waitpid(-group) reaps
    // them one by one. The loop ends when it returns -1 because none remain.
    while ((member = waitpid(-group, &status, 0)) > 0) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << member;
    }
    // Signal 0 only checks whether any process exists. ESRCH means nothing in the group survived.
    EXPECT_EQ(kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(CommandRunnerTest, ZeroTimeOutEndsOnTheFirstPass) {
    // With a zero limit even an instant echo counts as timed out: empty result and an error line.
    EXPECT_EQ(run("echo quick", 0), "");
    EXPECT_EQ(logger_.lines(), std::vector<std::string>{"E TT: command 'echo quick' timed out"});
}

// A cancelled run (its pipeline is being destroyed) ends as promptly as a time-out but is no
// failure: nothing at error level, and never "timed out".
TEST_F(CommandRunnerTest, CancellationEndsTheRunQuietly) {
    std::atomic<bool> cancel{false};
    auto started = std::chrono::steady_clock::now();
    std::string result;
    // cancel is set right after the thread starts, so the runner may see it before or after the
    // shell launches. Either way the result is empty and only the debug "cancelled" line appears.
    // The next test pins the before-launch case.
    std::thread runner([&] { result = run("echo started; exec sleep 30", 60000, &cancel); });
    cancel = true;
    runner.join();
    EXPECT_EQ(result, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(logger_.lines(), std::vector<std::string>{"D TT: command 'echo started; exec sleep 30' cancelled"});
}

TEST_F(CommandRunnerTest, RunCancelledBeforeItStartsRunsNothing) {
    testsupport::TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string marker = folder.path("ran");
    // The flag is already set on entry, so a missing marker file proves the shell never ran at
    // all.
    const std::atomic<bool> cancel{true};
    EXPECT_EQ(run("touch " + marker + "; echo ran", 60000, &cancel), "");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command was started";
    EXPECT_EQ(logger_.lines(), std::vector<std::string>{"D TT: command 'touch " + marker + "; echo ran' cancelled"});
}

TEST_F(CommandRunnerTest, CommandThatClosesItsOutputButLingersIsEndedAtTheLimit) {
    auto started = std::chrono::steady_clock::now();
    // The shell closes its standard output but keeps running. The line written before that is
    // still returned, and nothing is logged even though the run lasts until the 500 ms limit.
    EXPECT_EQ(run("echo answer; exec >&-; sleep 30", 500), "answer\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(CommandRunnerTest, BackgroundChildrenLeftByAFinishedCommandAreKilled) {
    // Orphans of the shell come back to this process, so it can see how they end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // $! prints the background sleep's pid. The sleep's own output is sent to /dev/null so that it
    // does not keep the output pipe open.
    std::string output = run("sleep 30 >/dev/null 2>&1 & echo $!", 10000);
    ASSERT_FALSE(output.empty());
    output.pop_back();  // the newline
    const pid_t child = parseInt(output.c_str(), 0);
    ASSERT_GT(child, 1);
    int status = 0;
    pid_t done;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls with WNOHANG for up to five seconds. done stays 0 while the child lives; in that case
    // it is killed and reaped here so it does not outlive the test.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the background child outlived its command";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(CommandRunnerTest, ChildGetsNoInheritedDescriptors) {
    int fds[2];
    // Without close-on-exec both pipe ends would stay open in ls, and they would show up in
    // /proc/self/fd unless runCommand closes inherited descriptors.
    ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
    std::string command = "ls /proc/self/fd | sort -n | tr '\\n' ' '";
    std::string listing = run(command, 10000);
    close(fds[0]);
    close(fds[1]);
    // ls's own directory descriptor may show up; nothing else above 2 may.
    int above = 0;
    int number;
    const char* cursor = listing.c_str();
    int consumed;
    // %n reports how many characters sscanf consumed, so cursor steps through the space-separated
    // numbers until no number is left.
    while (sscanf(cursor, "%d%n", &number, &consumed) == 1) {
        cursor += consumed;
        if (number > 2) {
            ++above;
        }
    }
    EXPECT_LE(above, 1) << listing;
}

TEST_F(CommandRunnerTest, NullLoggerAndNullCommandAreHandled) {
    // A null logger and a null tag are both accepted. A timed-out run with no logger still returns
    // an empty string.
    EXPECT_EQ(runCommand(nullptr, nullptr, "echo fine", 10000), "fine\n");
    EXPECT_EQ(runCommand(nullptr, nullptr, "sleep 30", 0), "");
    EXPECT_EQ(runCommand(&logger_, "TT", nullptr, 10000), "");
    // A null command yields an empty result, and the popen failure is logged at error level with
    // an empty command text.
    EXPECT_EQ(logger_.lines(), std::vector<std::string>{"E TT: popen() failed with error 22 for ''"});
}

TEST_F(CommandRunnerTest, RunsConcurrentlyOnSeveralThreads) {
    // results is sized before any thread starts and each thread writes only its own slot, so the
    // threads never touch the same element.
    std::vector<std::string> results(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = run("echo " + std::to_string(i), 10000); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], std::to_string(i) + "\n");
    }
}

}  // namespace
