// The daemon's logger: formats each line on the caller's thread under one mutex and hands
// a copy to its own "logger" executor, which writes it to standard output (ANSI colours when
// standard output is a terminal, or emoji markers; CORVEL_LOG_* environment variables decide
// when set) or, framed by STX/ETX, to a descriptor. Exactly one exists per process; any
// thread may log.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>

#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"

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
    void log(int level, const char* tag, const char* format, va_list args);
    // Queues the line formatted in lineBuffer_ for the output thread; formatMutex_ held.
    void queueLine(int level);
    void writeLine(int level, const char* colour, const char* emoji, const char* text);

    std::string name_;
    bool useColours_ = true;
    bool useEmoji_ = false;
    std::mutex formatMutex_;
    char* lineBuffer_ = nullptr;  // 32769 bytes, guarded by formatMutex_
    bool syslogOpened_ = false;
    std::mutex writeMutex_;  // keeps whole lines apart on the output (worker and failure path)
    TaskExecutor output_;
};
