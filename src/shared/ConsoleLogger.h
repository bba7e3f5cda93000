// The daemon's logger: formats each line on the caller's thread (no lock held) and queues
// it for its own "logger" thread, which writes it to standard output (ANSI colours when
// standard output is a terminal, or emoji markers; CORVEL_LOG_* environment variables decide
// when set) or, framed by STX/ETX, to a descriptor. The writer takes every line waiting at
// once and writes them with one call, so a flood of lines costs a write per batch, not per
// line, and no caller ever waits for the output (unless a warning or worse finds the queue
// full). Exactly one exists per process; any thread may log.
#pragma once

#include <sys/time.h>

#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <string>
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

    std::string name_;
    bool useColours_ = true;
    bool useEmoji_ = false;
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
