// The process-wide logging interface. Callers on any thread log through globalLogger with
// d/i/w/e/f (debug .. fatal), a short tag and a printf format. The process entry creates
// the one ConsoleLogger, publishes it here before anything else logs, and deletes it last.
#pragma once

#include <atomic>

class ILogger {
public:
    static constexpr int kFatal = 0;
    static constexpr int kError = 1;
    static constexpr int kWarning = 2;
    static constexpr int kInfo = 3;
    static constexpr int kDebug = 4;

    ILogger() = default;
    virtual ~ILogger();
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;

    virtual bool isLoggingLevel(int level);
    virtual void setMaxLevel(int level);
    virtual int getMaxLevel();
    virtual void setSyslogEnabled(bool enabled);
    virtual bool isSyslogEnabled();
    virtual void enableOutput();
    virtual void disableOutput();
    virtual bool isOutputEnabled();
    virtual void setOutputFd(int fd);
    virtual int getOutputFd();
    virtual void d(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void i(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void w(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void e(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void f(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void barrier();

protected:
    // Single-field reads and writes with no lock; relaxed atomics so that a setting changed
    // on one thread while others log is not a data race.
    std::atomic<int> maxLevel_{4};
    std::atomic<bool> syslogEnabled_{false};
    char* tagSuffix_ = nullptr;  // owned (malloc'ed), freed by the destructor; null prints as ""
    std::atomic<bool> outputEnabled_{true};
    std::atomic<int> outputFd_{-1};
};

extern ILogger* globalLogger;
