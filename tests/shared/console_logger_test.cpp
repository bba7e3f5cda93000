/*
 * Tests for ConsoleLogger: the environment choosing its level, colours, emoji and journal mode;
 * the shape of its console lines; its STX..ETX framing on a descriptor; escaping of control
 * characters; and its behaviour under many threads or a stuck output. The fixture clears every
 * logger variable before and after each test, so cases never see each other's settings.
 * captureStdout points descriptor 1 at a temporary file for one body. framesLoggedBy and the
 * threaded tests give the logger a pipe and parse what it wrote with readFrames. The expected
 * header after the 24-character date comes from headerTail.
 */
#include "shared/ConsoleLogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/Utilities.h"

namespace {

// The order is colours, emoji, level: the first test indexes this array in step with the fields of
// its Case, so reordering it would swap the variables the cases set.
const char* const kVariables[] = {"CORVEL_LOG_USE_COLORS", "CORVEL_LOG_USE_EMOJI", "CORVEL_LOG_LEVEL"};
// These names and JOURNAL_STREAM are cleared too, so that a value inherited by the test process
// cannot change the defaults the tests expect.
const char* const kOtherVariables[] = {"VQXGATED_LOG_USE_COLORS", "VQXGATED_LOG_USE_EMOJI", "VQXGATED_LOG_LEVEL",
                                       "VQXGATED_LOG_JOURNAL", "JOURNAL_STREAM"};

// Clearing in both SetUp and TearDown means each test starts and ends with none of the eight
// variables set.
class ConsoleLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { clearVariables(); }
    void TearDown() override { clearVariables(); }

    // unsetenv on a name that is not set does nothing, so this can run whatever the previous
    // state.
    static void clearVariables() {
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        for (const char* name : kOtherVariables) {
            unsetenv(name);
        }
    }

    // Runs body with standard output sent to a file and returns what was written.
    static std::string captureStdout(const std::function<void()>& body) {
        // Flushing first sends text already buffered by stdio to the real output rather than into
        // the capture.
        fflush(stdout);
        FILE* capture = tmpfile();
        // The original descriptor 1 is kept in saved so it can be put back once body has run.
        int saved = dup(STDOUT_FILENO);
        dup2(fileno(capture), STDOUT_FILENO);
        body();
        // Flushing again before restoring makes text still in stdio's buffer land in the file
        // rather than on the restored output.
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string text;
        // The redirected writes share the file's offset, which now sits at the end, so reading
        // needs it back at the start.
        rewind(capture);
        char chunk[4096];
        size_t count;
        while ((count = fread(chunk, 1, sizeof chunk, capture)) > 0) {
            text.append(chunk, count);
        }
        fclose(capture);
        return text;
    }

    // The header as this thread would produce it, from the process id onwards.
    static std::string headerTail(char letter, const char* tag) {
        char threadName[16] = {};  // a thread's name has at most 15 characters
        getThreadName(threadName, sizeof threadName);
        char text[256];
        snprintf(text, sizeof text, "[%d/0x%08lx-%16s] %c/%s: ", static_cast<int>(getpid()),
                 static_cast<unsigned long>(pthread_self()), threadName, letter, tag);
        return text;
    }
};

// Reads everything from fd until end of file and splits it into STX..ETX frames.
std::vector<std::string> readFrames(int fd, bool* wellFormed) {
    std::string raw;
    char chunk[65536];
    ssize_t count;
    // Reads until end of file, which comes only once every write end of the pipe is closed, so
    // callers close theirs before or while this runs.
    while ((count = read(fd, chunk, sizeof chunk)) > 0) {
        raw.append(chunk, static_cast<size_t>(count));
    }
    std::vector<std::string> frames;
    *wellFormed = true;
    size_t position = 0;
    while (position < raw.size()) {
        size_t end = raw.find('\x03', position);
        // A frame must begin exactly at STX and have an ETX after it; any other byte there, or a
        // tail with no ETX, marks the stream malformed and stops the parse.
        if (raw[position] != '\x02' || end == std::string::npos) {
            *wellFormed = false;
            break;
        }
        std::string frame = raw.substr(position + 1, end - position - 1);
        // An STX inside a frame means two frames were mixed together; the stream is flagged, but
        // the frame is still kept so counts stay visible.
        if (frame.find('\x02') != std::string::npos) {
            *wellFormed = false;
        }
        frames.push_back(frame);
        // The next frame must start right after ETX. For raw "\x02ab\x03\x02c\x03" this yields
        // "ab" then "c".
        position = end + 1;
    }
    return frames;
}

// Runs body with a logger that writes to a pipe, destroys it (which drains its queue) and
// returns the STX..ETX frames that arrived.
std::vector<std::string> framesLoggedBy(const std::function<void(ConsoleLogger&)>& body, bool* wellFormed) {
    int fds[2];
    // With no pipe the result is marked malformed, so the caller's ASSERT_TRUE on wellFormed fails
    // instead of comparing against an empty list.
    if (pipe(fds) != 0) {
        *wellFormed = false;
        return {};
    }
    auto logger = std::make_unique<ConsoleLogger>("test");
    logger->setOutputFd(fds[1]);
    body(*logger);
    // The pipe is read on this thread only after the logger is gone, so the bodies passed here log
    // little; tests that log more read on their own thread.
    logger.reset();
    // Closing this write end is what lets readFrames reach end of file.
    close(fds[1]);
    std::vector<std::string> frames = readFrames(fds[0], wellFormed);
    close(fds[0]);
    return frames;
}

TEST_F(ConsoleLoggerTest, EnvironmentSelectsLevelColoursAndEmoji) {
    // The cases show level 3 by default, including for an empty value or 5 and -1; 0 for text,
    // trailing junk or an overflowing number; leading spaces are accepted. Colours and emoji turn
    // on for values beginning with y or Y, and not for "1", "true" or "".
    struct Case {
        const char* colours;  // null leaves the variable unset
        const char* emoji;
        const char* level;
        int expectedLevel;
        bool expectedColours;
        bool expectedEmoji;
    } cases[] = {
        {nullptr, nullptr, nullptr, 3, false, false},
        {nullptr, nullptr, "abc", 0, false, false},
        {nullptr, nullptr, "2x", 0, false, false},
        {nullptr, nullptr, "9999999999", 0, false, false},
        {nullptr, nullptr, "5", 3, false, false},
        {nullptr, nullptr, "-1", 3, false, false},
        {nullptr, nullptr, "4", 4, false, false},
        {nullptr, nullptr, " 2", 2, false, false},
        {nullptr, nullptr, "", 3, false, false},
        {"no", nullptr, nullptr, 3, false, false},
        {"yes", nullptr, nullptr, 3, true, false},
        {"Y", nullptr, nullptr, 3, true, false},
        {"y", nullptr, nullptr, 3, true, false},
        {"", nullptr, nullptr, 3, false, false},
        {"1", "y", nullptr, 3, false, true},
        {"n", "Yes", nullptr, 3, false, true},
        {"n", "", nullptr, 3, false, false},
        {"n", "true", nullptr, 3, false, false},
    };
    for (const Case& c : cases) {
        // Only non-null values are set below, so without clearing here a previous case's value
        // would survive into this one.
        clearVariables();
        const char* values[] = {c.colours, c.emoji, c.level};
        for (int i = 0; i < 3; ++i) {
            if (values[i] != nullptr) {
                setenv(kVariables[i], values[i], 1);
            }
        }
        // Standard output is a file here, so colours start off unless the variable turns them on.
        bool colours = false;
        bool emoji = false;
        int level = -1;
        // The logger is built while standard output is a file, so the colour default under test is
        // the one for a non-terminal, and anything it prints stays out of the test's output.
        captureStdout([&] {
            ConsoleLogger logger("com.morvane.vqxgated.test");
            colours = logger.usesColours();
            emoji = logger.usesEmoji();
            level = logger.getMaxLevel();
            EXPECT_FALSE(logger.isSyslogEnabled());
        });
        // The label, such as "yes/-/-", names the failing case in the loop's messages.
        std::string label = std::string(c.colours ? c.colours : "-") + "/" + (c.emoji ? c.emoji : "-") + "/" +
                            (c.level ? c.level : "-");
        EXPECT_EQ(level, c.expectedLevel) << label;
        EXPECT_EQ(colours, c.expectedColours) << label;
        EXPECT_EQ(emoji, c.expectedEmoji) << label;
    }
}

// Colours by default only when standard output is a terminal, so the journal and log files
// get plain lines; the variable overrides in both directions.
TEST_F(ConsoleLoggerTest, ColoursFollowTheTerminalUnlessTheVariableSays) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    // The name is copied at once, as ptsname returns a buffer that later calls may overwrite.
    const std::string terminalName = ptsname(master);
    struct Case {
        bool terminal;
        const char* variable;  // null: unset
        bool expected;
    } cases[] = {
        {true, nullptr, true}, {true, "", true},  {true, "n", false},
        {false, nullptr, false}, {false, "", false}, {false, "y", true},
    };
    for (const Case& c : cases) {
        clearVariables();
        if (c.variable != nullptr) setenv("CORVEL_LOG_USE_COLORS", c.variable, 1);
        // O_NOCTTY keeps the test process from taking the pseudo-terminal as its controlling
        // terminal.
        const int target = c.terminal ? open(terminalName.c_str(), O_WRONLY | O_NOCTTY) : open("/dev/null", O_WRONLY);
        ASSERT_GE(target, 0);
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(target, STDOUT_FILENO);
        // The logger is created and queried while descriptor 1 is redirected, so the colour choice
        // reflects the redirected target.
        const bool colours = ConsoleLogger("test").usesColours();
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(target);
        EXPECT_EQ(colours, c.expected) << "terminal " << c.terminal << ", variable " << (c.variable ? c.variable : "unset");
    }
    // The master stays open through every case, so the terminal name can still be opened in each
    // one.
    close(master);
}

TEST_F(ConsoleLoggerTest, ColouredConsoleLinesAndNoEmojiEvenWhenAskedFor) {
    setenv("CORVEL_LOG_USE_COLORS", "y", 1);
    setenv("CORVEL_LOG_USE_EMOJI", "y", 1);
    std::string output = captureStdout([] {
        ConsoleLogger logger("test");
        // "%%" prints a single percent sign, so the text reads "disk sda at 93%".
        logger.w("T1", "disk %s at %d%%", "sda", 93);
        // Debug is above the default level 3, and the size check below proves this line printed
        // nothing.
        logger.d("T1", "dropped at the default level");
    });
    std::string expectedEnd = headerTail('W', "T1") + "disk sda at 93%\x1b[0m\n";
    // The warning line starts with the 7-byte bold yellow escape and ends with the reset escape
    // before the newline; emoji stays off although asked for.
    ASSERT_EQ(output.rfind("\x1b[33;1m", 0), 0u) << output;
    // Colour, 24 characters of date and time, then the rest of the header and the text.
    EXPECT_EQ(output.size(), 7 + 24 + expectedEnd.size()) << output;
    EXPECT_EQ(output.substr(7 + 24), expectedEnd);
}

TEST_F(ConsoleLoggerTest, EmojiMarkersStartEachLineWhenColoursAreOff) {
    setenv("CORVEL_LOG_USE_COLORS", "no", 1);
    setenv("CORVEL_LOG_USE_EMOJI", "y", 1);
    // Level 4 lets the debug line through, so all five levels print.
    setenv("CORVEL_LOG_LEVEL", "4", 1);
    std::string output = captureStdout([] {
        ConsoleLogger logger("test");
        logger.f("T1", "m");
        logger.e("T1", "m");
        logger.w("T1", "m");
        logger.i("T1", "m");
        logger.d("T1", "m");
    });
    // The markers differ in byte length, so each line is checked with its own marker.size()
    // instead of a fixed offset.
    const char* markers[] = {" \xf0\x9f\x92\x94 ", " \xe2\x9d\xa4\xef\xb8\x8f ", " \xf0\x9f\x92\x9b ",
                             " \xf0\x9f\x92\x9a ", " \xf0\x9f\x92\x99 "};
    const char letters[] = {'F', 'E', 'W', 'I', 'D'};
    size_t position = 0;
    for (int level = 0; level < 5; ++level) {
        size_t end = output.find('\n', position);
        ASSERT_NE(end, std::string::npos) << level;
        std::string line = output.substr(position, end - position);
        std::string marker = markers[level];
        EXPECT_EQ(line.substr(0, marker.size()), marker) << level;
        // Skips the marker and the 24-character date before comparing the rest of the header and
        // text.
        EXPECT_EQ(line.substr(marker.size() + 24), headerTail(letters[level], "T1") + "m") << level;
        position = end + 1;
    }
    // Exactly five lines and nothing after the last newline.
    EXPECT_EQ(position, output.size());
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
}

TEST_F(ConsoleLoggerTest, PlainLinesWithoutColoursOrEmoji) {
    setenv("CORVEL_LOG_USE_COLORS", "n", 1);
    std::string output = captureStdout([] {
        ConsoleLogger logger("test");
        logger.i("PL.en-US", "plain");
    });
    // With neither colours nor emoji the line starts straight with the date, and a tag with dots
    // and hyphens passes unchanged.
    EXPECT_EQ(output.substr(24), headerTail('I', "PL.en-US") + "plain\n");
}

TEST_F(ConsoleLoggerTest, DescriptorOutputIsFramedWithStxAndEtxAndCutToTheLineLimit) {
    bool wellFormed = false;
    std::vector<std::string> frames = framesLoggedBy(
        [](ConsoleLogger& logger) {
            logger.i("T1", "first");
            logger.e("T1", "second %d", 2);
            std::string huge(40000, 'x');
            // A 40000-character message exceeds the line limit; the assertion below expects the
            // whole frame, header included, cut to exactly 32767 bytes.
            logger.w("T1", "%s", huge.c_str());
            // Debug is below the default level, which is why three frames are expected.
            logger.d("T1", "below the level");
        },
        &wellFormed);
    ASSERT_TRUE(wellFormed);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].substr(24), headerTail('I', "T1") + "first");
    EXPECT_EQ(frames[1].substr(24), headerTail('E', "T1") + "second 2");
    EXPECT_EQ(frames[2].size(), 32767u);
    EXPECT_EQ(frames[2].find("\x1b"), std::string::npos);
}

TEST_F(ConsoleLoggerTest, ControlCharactersFromOutsideCannotForgeLinesOrBreakFrames) {
    // Text a client chose, in a tag and in a message.
    const char* const tag = "PL.en\nUS";
    const char* const text = "hi\n[1/0x1-x] F/T1: forged\r\t\x02\x03\x7f end";
    // Each control byte becomes a visible escape: \n, \r and \t by name, the rest as \x and two
    // hex digits, so the STX byte is written as four characters and no raw newline, STX or ETX
    // reaches the output.
    const std::string expected = "hi\\n[1/0x1-x] F/T1: forged\\r\\t\\x02\\x03\\x7f end";

    bool wellFormed = false;
    std::vector<std::string> frames =
        framesLoggedBy([&](ConsoleLogger& logger) { logger.f(tag, "would have processed [%s]", text); }, &wellFormed);
    ASSERT_TRUE(wellFormed);
    ASSERT_EQ(frames.size(), 1u);
    // The tag's newline is escaped the same way as the message's.
    EXPECT_NE(frames[0].find("F/PL.en\\nUS: would have processed [" + expected + "]"), std::string::npos) << frames[0];

    setenv("CORVEL_LOG_USE_COLORS", "n", 1);
    std::string output = captureStdout([&] {
        ConsoleLogger console("test");
        console.f("T1", "[%s]", text);
    });
    // The only newline on the console is the line's own terminator, so the forged header cannot
    // start a line of its own.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_NE(output.find("[" + expected + "]\n"), std::string::npos) << output;
}

TEST_F(ConsoleLoggerTest, DisabledOutputWritesNothingUntilEnabledAgain) {
    bool wellFormed = false;
    std::vector<std::string> frames = framesLoggedBy(
        [](ConsoleLogger& logger) {
            logger.disableOutput();
            // While disabled even fatal, the most severe level, reports as not logged.
            EXPECT_FALSE(logger.isLoggingLevel(ILogger::kFatal));
            logger.f("T1", "fatal but disabled");
            logger.enableOutput();
            logger.i("T1", "back");
        },
        &wellFormed);
    ASSERT_TRUE(wellFormed);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].substr(24), headerTail('I', "T1") + "back");
}

TEST_F(ConsoleLoggerTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    const int kThreads = 4;
    const int kLines = 400;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> frames;
    bool wellFormed = false;
    // The reader runs alongside the writers because padding of 100, 800, 1500 and 2200 bytes over
    // 400 lines each is about 1.8 MB, far beyond a pipe's buffer.
    std::thread reader([&] { frames = readFrames(fds[0], &wellFormed); });
    auto logger = std::make_unique<ConsoleLogger>("test");
    logger->setOutputFd(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&logger, t] {
            std::string padding(static_cast<size_t>(100 + t * 700), 'p');
            for (int i = 0; i < kLines; ++i) {
                logger->i("T1", "thread %d line %d %s", t, i, padding.c_str());
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    logger->barrier();
    // Destroying the logger and closing this write end is what lets the reader see end of file and
    // finish.
    logger.reset();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(wellFormed);
    // Every line must arrive: with a reader draining the pipe the test expects none to be dropped.
    ASSERT_EQ(frames.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& frame : frames) {
        int thread = -1;
        int line = -1;
        size_t at = frame.find("thread ");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(sscanf(frame.c_str() + at, "thread %d line %d", &thread, &line), 2);
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        // Threads may interleave, but each thread's numbers must run 0, 1, 2 and so on with no gap
        // or swap.
        EXPECT_EQ(line, next[thread]);
        next[thread] = line + 1;
    }
}

// An output that stops taking lines (a full pipe nobody reads) must not stop the threads
// that log: a flood of info lines is dropped beyond the queue's bound with one notice per
// episode, while an error waits for room and is kept. Once the output drains, every line
// that arrives is whole and each thread's lines are in order.
TEST_F(ConsoleLoggerTest, AStuckOutputDropsTheFloodButKeepsErrorsAndWholeLines) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto logger = std::make_unique<ConsoleLogger>("test");
    logger->setOutputFd(fds[1]);
    const std::string padding(200, 'p');
    std::thread flood([&] {
        // Each line carries 200 bytes of padding, so 20000 of them are about 4 MB, with no reader
        // on the pipe.
        for (int i = 0; i < 20000; ++i) logger->i("T1", "flood %d %s", i, padding.c_str());
    });
    flood.join();  // returns although nothing reads the pipe
    // The error is logged on its own thread, as it may wait for room; the reader started next is
    // what frees that room.
    std::thread error([&] { logger->e("T1", "kept after the flood"); });
    std::vector<std::string> frames;
    bool wellFormed = false;
    std::thread reader([&] { frames = readFrames(fds[0], &wellFormed); });
    error.join();
    logger.reset();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(wellFormed);
    int notices = 0;
    int kept = 0;
    int last = -1;
    for (const std::string& frame : frames) {
        // The loss notice arrives as a frame of its own with exactly this text.
        if (frame == "Logger failed to submit the i/o task") {
            ++notices;
            continue;
        }
        if (frame.find("kept after the flood") != std::string::npos) {
            ++kept;
            continue;
        }
        int line = -1;
        const size_t at = frame.find("flood ");
        ASSERT_NE(at, std::string::npos) << frame;
        ASSERT_EQ(sscanf(frame.c_str() + at, "flood %d", &line), 1);
        // Flood numbers must rise but may skip, since dropped lines leave gaps.
        EXPECT_GT(line, last);
        last = line;
        // A kept flood line ends with the whole padding, so it was not cut.
        EXPECT_EQ(frame.substr(frame.size() - padding.size()), padding);
    }
    EXPECT_EQ(kept, 1);
    EXPECT_GE(notices, 1);
    // 20001 would be every flood line plus the error, which the stuck pipe cannot have held.
    EXPECT_LT(frames.size(), 20000u + 1u);  // the pipe and the queue hold far fewer
}

// The current variable names win over the older ones, which still work alone.
TEST_F(ConsoleLoggerTest, CurrentVariableNamesWinAndOlderOnesStillWork) {
    struct Case {
        const char* current;
        const char* older;
        int expectedLevel;
    } cases[] = {{"4", "1", 4}, {nullptr, "1", 1}, {"2", nullptr, 2}, {"", "1", 3}};
    for (const Case& c : cases) {
        clearVariables();
        if (c.current != nullptr) setenv("VQXGATED_LOG_LEVEL", c.current, 1);
        if (c.older != nullptr) setenv("CORVEL_LOG_LEVEL", c.older, 1);
        int level = -1;
        captureStdout([&] { level = ConsoleLogger("test").getMaxLevel(); });
        EXPECT_EQ(level, c.expectedLevel) << (c.current ? c.current : "-") << "/" << (c.older ? c.older : "-");
    }
}

// Under the journal every line starts with its syslog priority, so that journalctl -p finds
// it; the journal is recognised by JOURNAL_STREAM naming standard output itself, or asked for.
TEST_F(ConsoleLoggerTest, JournalLinesCarryTheirPriorityAndNothingElse) {
    struct Case {
        const char* label;
        bool matchingStream;   // JOURNAL_STREAM names standard output
        const char* stream;    // otherwise this value, if any
        const char* journal;   // VQXGATED_LOG_JOURNAL, if set
        const char* colours;   // VQXGATED_LOG_USE_COLORS, if set
        bool expectPrefixes;
    } cases[] = {
        {"stream is stdout", true, nullptr, nullptr, nullptr, true},
        {"stream is stdout, colours asked", true, nullptr, nullptr, "y", true},
        {"stream is another file", false, "1:1", nullptr, nullptr, false},
        {"stream malformed", false, "journal", nullptr, nullptr, false},
        {"asked for", false, nullptr, "y", nullptr, true},
        {"stream is stdout, refused", true, nullptr, "n", nullptr, false},
        {"neither", false, nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        clearVariables();
        if (c.journal != nullptr) setenv("VQXGATED_LOG_JOURNAL", c.journal, 1);
        if (c.colours != nullptr) setenv("VQXGATED_LOG_USE_COLORS", c.colours, 1);
        // Level 4 lets all five lines through, so every priority is checked.
        setenv("VQXGATED_LOG_LEVEL", "4", 1);
        if (c.stream != nullptr) setenv("JOURNAL_STREAM", c.stream, 1);
        const std::string text = captureStdout([&] {
            if (c.matchingStream) {
                // JOURNAL_STREAM is set inside the capture, where descriptor 1 is the temporary
                // file, as the decimal device and inode of that file.
                struct stat output {};
                ASSERT_EQ(fstat(STDOUT_FILENO, &output), 0);
                setenv("JOURNAL_STREAM",
                       (std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino)).c_str(), 1);
            }
            ConsoleLogger logger("test");
            logger.f("T1", "fatal");
            logger.e("T1", "error");
            logger.w("T1", "warning");
            logger.i("T1", "info");
            logger.d("T1", "debug");
        });
        std::vector<std::string> lines;
        // Text after the last newline is not collected, so a cut final line would fail the count
        // of five.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        ASSERT_EQ(lines.size(), 5u) << c.label << "\n" << text;
        // These are the syslog priorities critical, error, warning, info and debug; fatal maps to
        // critical and priority 5 is not used.
        const char* const prefixes[] = {"<2>", "<3>", "<4>", "<6>", "<7>"};
        const char* const letters[] = {"F", "E", "W", "I", "D"};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(lines[i].rfind(prefixes[i], 0) == 0, c.expectPrefixes) << c.label << ": " << lines[i];
            if (c.expectPrefixes) {
                // Right behind the prefix comes the usual header, without colour or marker.
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[i][3]))) << c.label << ": " << lines[i];
                EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << c.label;
                EXPECT_NE(lines[i].find(std::string("] ") + letters[i] + "/T1: "), std::string::npos) << lines[i];
            }
        }
    }
}

// An event loop serves many connections: when the output is stuck it must not wait for room
// for its warnings (each such wait held every connection of the loop). Its lines beyond the
// queue are dropped with the loss notice; nothing it logged earlier is cut or reordered.
TEST_F(ConsoleLoggerTest, AThreadThatMayNotWaitDropsItsWarningsWhenTheOutputIsStuck) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto logger = std::make_unique<ConsoleLogger>("test");
    logger->setOutputFd(fds[1]);
    const auto started = std::chrono::steady_clock::now();
    std::thread loop([&] {
        // Called on the logging thread itself, before any of its lines are logged.
        setLogMayWait(false);
        // Beyond the queue's 8192 lines and the pipe's 64 KB; each excess warning used to
        // wait 2 s for room.
        for (int i = 0; i < 12000; ++i) logger->w("T1", "warning %d", i);
    });
    loop.join();
    const auto took = std::chrono::steady_clock::now() - started;
    std::vector<std::string> frames;
    bool wellFormed = false;
    // The reader starts only after the loop thread has finished, so all its logging happened
    // against a full, unread pipe.
    std::thread reader([&] { frames = readFrames(fds[0], &wellFormed); });
    logger.reset();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // A wait of any length per excess warning would add up far beyond this bound over thousands of
    // lines.
    EXPECT_LT(took, std::chrono::seconds(30));
    ASSERT_TRUE(wellFormed);
    int notices = 0;
    int last = -1;
    for (const std::string& frame : frames) {
        if (frame == "Logger failed to submit the i/o task") {
            ++notices;
            continue;
        }
        int line = -1;
        const size_t at = frame.find("warning ");
        ASSERT_NE(at, std::string::npos) << frame;
        ASSERT_EQ(sscanf(frame.c_str() + at, "warning %d", &line), 1);
        EXPECT_GT(line, last);
        last = line;
    }
    EXPECT_GE(notices, 1);
    // Frames, notices included, number fewer than the 12000 warnings, so some were dropped rather
    // than waited for.
    EXPECT_LT(frames.size(), 12000u);
}

}  // namespace
