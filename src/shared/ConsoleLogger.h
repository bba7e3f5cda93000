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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/ILogger.h"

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
    // Starts the writer thread; queueMutex_ held. False when the system refuses a thread.
    bool startWriter();
    // Ends the writer: drain writes what waits first, otherwise it is dropped. queueMutex_ not held.
    void stopWriter(bool drain);
    void runWriter(unsigned generation);
    // Writes the lines in as few calls as the output allows; writeMutex_ held.
    void writeLines(const std::vector<Line>& lines);
    void writeLine(int level, const char* colour, const char* emoji, const char* text);

    std::string name_;
    bool useColours_ = true;
    bool useEmoji_ = false;
    std::mutex queueMutex_;  // guards the queue and the writer's state below, never held across I/O
    bool syslogOpened_ = false;
    // Guarded by queueMutex_: the lines waiting for the writer, in the order they were formatted.
    std::vector<Line> queue_;
    bool accepting_ = true;     // false once destruction began: later lines are dropped silently
    bool writerRunning_ = false;
    bool draining_ = false;         // set by destruction: the writer finishes what waits before it ends
    unsigned writerGeneration_ = 0; // a writer whose number is no longer this one ends
    bool overflowed_ = false;   // a line was lost since the writer last took the queue
    std::condition_variable wake_;  // the writer waits here for lines
    std::condition_variable room_;  // warnings and worse wait here while the queue is full
    std::thread writer_;            // started and joined by the thread that runs start/stopWriter
    std::mutex lifecycleMutex_;     // one start or stop of the writer at a time
    std::mutex writeMutex_;  // keeps whole lines and batches apart on the output; taken after queueMutex_
    std::string rendered_;   // the writer's output buffer; writeMutex_ held
};
