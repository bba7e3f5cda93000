// The daemon's logger: formats each line on the caller's thread (no lock held) and queues
// it for its own "logger" thread, which writes it to standard output or, framed by STX/ETX,
// to a descriptor. On standard output a line is plain, in ANSI colours (by default only on a
// terminal) or behind an emoji marker; under systemd's journal (JOURNAL_STREAM names standard
// output, or VQXGATED_LOG_JOURNAL=y) it starts with its "<N>" syslog priority instead. The
// VQXGATED_LOG_* variables decide (the older CORVEL_LOG_* names are still read). The writer
// takes every line waiting at once and writes them with one call. No caller waits for the
// output, except that warnings and worse from threads that may wait (not an event loop, see
// setLogMayWait) wait a little for room when the queue is full. Exactly one exists per
// process; any thread may log.
#pragma once

#include <sys/time.h>

#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/ILogger.h"
#include "shared/ThreadSafety.h"

// Writes the header of one log line ("%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: ")
// into buffer and returns its length, at most capacity - 1 (capacity must be at least 1).
// The clock reading and the thread's identity come in as arguments so that the header is a
// pure function of them; the date is the local time of now, milliseconds rounded to nearest.
size_t formatLogHeader(char* buffer, size_t capacity, const timeval& now, int pid, unsigned long threadHandle,
                       const char* threadName, int level, const char* tag, const char* suffix);

// Whether the calling thread may wait for the log output when it falls behind. An event loop
// says no once, when it starts: its lines are then dropped (the output notes the loss) rather
// than holding every connection of the loop. Other threads (main, pools) may wait a little for
// their warnings and errors. Per thread; a thread may wait unless it said otherwise.
void setLogMayWait(bool mayWait);
bool logMayWait();

class ConsoleLogger : public ILogger {
public:
    explicit ConsoleLogger(const char* name);
    ~ConsoleLogger() override;

    void disableOutput() override;
    void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void barrier() override;

    bool usesColours() const { return useColours_; }
    bool usesEmoji() const { return useEmoji_; }
    // Lines start with "<N>", their syslog priority, as systemd's journal reads them.
    bool usesJournalPrefixes() const { return journal_; }

private:
    struct Line {
        int level;
        std::string text;
    };

    void log(int level, const char* tag, const char* format, va_list args);
    void queueLine(Line line);
    // Starts the writer thread. False when the system refuses a thread.
    bool startWriter() REQUIRES(queueMutex_);
    // Ends the writer: drain writes what waits first, otherwise it is dropped.
    void stopWriter(bool drain) EXCLUDES(queueMutex_, lifecycleMutex_);
    void runWriter(unsigned generation) EXCLUDES(queueMutex_, writeMutex_);
    // Writes the lines in as few calls as the output allows.
    void writeLines(const std::vector<Line>& lines) REQUIRES(writeMutex_);
    void writeLine(int level, const char* colour, const char* emoji, const char* text) REQUIRES(writeMutex_);
    // One console line as the settings want it, newline included.
    void renderConsoleLine(std::string& out, int level, const char* colour, const char* emoji,
                           std::string_view text) const;

    std::string name_;
    bool useColours_ = true;
    bool useEmoji_ = false;
    bool journal_ = false;
    Mutex queueMutex_;  // never held across I/O
    bool syslogOpened_ = false;
    // The lines waiting for the writer, in the order they were formatted.
    std::vector<Line> queue_ GUARDED_BY(queueMutex_);
    // False once destruction began: later lines are dropped silently.
    bool accepting_ GUARDED_BY(queueMutex_) = true;
    bool writerRunning_ GUARDED_BY(queueMutex_) = false;
    // Set by destruction: the writer finishes what waits before it ends.
    bool draining_ GUARDED_BY(queueMutex_) = false;
    // A writer whose number is no longer this one ends.
    unsigned writerGeneration_ GUARDED_BY(queueMutex_) = 0;
    // A line was lost since the writer last took the queue.
    bool overflowed_ GUARDED_BY(queueMutex_) = false;
    std::condition_variable wake_;  // the writer waits here for lines
    std::condition_variable room_;  // warnings and worse wait here while the queue is full
    // Started under queueMutex_; moved out under it by the stopper, which joins it.
    std::thread writer_ GUARDED_BY(queueMutex_);
    Mutex lifecycleMutex_;  // one start or stop of the writer at a time
    Mutex writeMutex_;  // keeps whole lines and batches apart on the output; taken after queueMutex_
    std::string rendered_ GUARDED_BY(writeMutex_);  // the writer's output buffer
};
