// A logger for tests that keeps every line it is given, so a test can install it as
// globalLogger (or hand it to a unit that takes a logger) and then check what was said,
// in order, or wait until a line arrives from another thread. The test owns it and must
// keep it alive while anything may still log through it; every member may be called from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "shared/ILogger.h"

namespace testsupport {

struct LogLine {
    int level;  // ILogger::kFatal .. ILogger::kDebug
    std::string tag;
    std::string text;
};

class RecordingLogger : public ILogger {
public:
    static constexpr int kWaitMs = 10000;  // generous: sanitizer builds are slow
    static constexpr size_t npos = static_cast<size_t>(-1);

    RecordingLogger() { maxLevel_ = kDebug; }
    void d(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void i(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void w(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void e(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void f(const char* tag, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    // Every line as it was logged.
    std::vector<LogLine> entries() const;
    // Every line as "<letter> <tag>: <text>", the letter being D, I, W, E or F.
    std::vector<std::string> lines() const;
    void clear();

    // Matching on the whole "<letter> <tag>: <text>" line, by a part of it.
    bool contains(const std::string& part) const { return find(part) != npos; }
    // Index of the first line holding part at or after from, or npos.
    size_t find(const std::string& part, size_t from = 0) const;
    // Waits until a line holding part has been logged.
    bool waitFor(const std::string& part, int timeoutMs = 5000) const;

    // Matching on the text alone at one level, the whole text.
    std::vector<std::string> texts(int level) const;
    size_t count(int level, const std::string& text) const;
    bool has(int level, const std::string& text) const { return count(level, text) > 0; }
    // Waits until text has been logged at level the given number of times.
    bool waitFor(int level, const std::string& text, size_t times = 1, int timeoutMs = kWaitMs) const;
    bool waitForPrefix(int level, const std::string& prefix, int timeoutMs = kWaitMs) const;

private:
    void record(int level, const char* tag, const char* format, va_list args);
    size_t findLocked(const std::string& part, size_t from) const;
    size_t countLocked(int level, const std::string& text) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;  // guarded by mutex_
};

}  // namespace testsupport
