/*
 * Records each log call as a LogLine under mutex_, formatting the printf-style arguments before
 * taking the lock. Each query copies or scans lines_ under that same lock. Each new line wakes the
 * waiters on changed_, so the waitFor and waitForPrefix methods re-check their condition until it
 * holds or the time-out ends. Matching by part uses the whole "<letter> <tag>: <text>" form built
 * by formatted(), while matching by level compares the text alone and ignores the tag.
 */
#include "RecordingLogger.h"

#include <cstdio>

namespace testsupport {
namespace {

// Any level not listed, kDebug included, maps to 'D'.
char levelLetter(int level) {
    switch (level) {
        case ILogger::kFatal: return 'F';
        case ILogger::kError: return 'E';
        case ILogger::kWarning: return 'W';
        case ILogger::kInfo: return 'I';
        default: return 'D';
    }
}

// For example, kWarning with tag "net" and text "slow" gives "W net: slow".
std::string formatted(const LogLine& line) { return std::string(1, levelLetter(line.level)) + " " + line.tag + ": " + line.text; }

}  // namespace

// Relies on the enclosing method having parameters named tag and format; format is the last named
// parameter, which va_start needs.
#define RECORD_AT(level)              \
    va_list args;                     \
    va_start(args, format);           \
    record(level, tag, format, args); \
    va_end(args)

void RecordingLogger::d(const char* tag, const char* format, ...) { RECORD_AT(kDebug); }
void RecordingLogger::i(const char* tag, const char* format, ...) { RECORD_AT(kInfo); }
void RecordingLogger::w(const char* tag, const char* format, ...) { RECORD_AT(kWarning); }
void RecordingLogger::e(const char* tag, const char* format, ...) { RECORD_AT(kError); }
void RecordingLogger::f(const char* tag, const char* format, ...) { RECORD_AT(kFatal); }
#undef RECORD_AT

void RecordingLogger::record(int level, const char* tag, const char* format, va_list args) {
    // Large enough for the longest lines the tests provoke (a whole JSON result).
    char text[32768];
    // Longer output is cut to fit the buffer and still ends in a NUL.
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    // A null tag is stored as an empty string.
    lines_.push_back({level, tag != nullptr ? tag : "", text});
    // Wakes every waiter, since each one checks its own condition.
    changed_.notify_all();
}

// A copy, so callers iterate with the lock released.
std::vector<LogLine> RecordingLogger::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingLogger::lines() const {
    std::vector<std::string> result;
    for (const LogLine& line : entries()) result.push_back(formatted(line));
    return result;
}

void RecordingLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// The caller must hold mutex_. A from at or past the end gives npos.
size_t RecordingLogger::findLocked(const std::string& part, size_t from) const {
    for (size_t i = from; i < lines_.size(); ++i)
        if (formatted(lines_[i]).find(part) != std::string::npos) return i;
    return npos;
}

size_t RecordingLogger::find(const std::string& part, size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(part, from);
}

bool RecordingLogger::waitFor(const std::string& part, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Scans from index 0 on each wake-up, so a line logged before the call also counts; false on
    // time-out.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return findLocked(part, 0) != npos; });
}

std::vector<std::string> RecordingLogger::texts(int level) const {
    std::vector<std::string> result;
    for (const LogLine& line : entries())
        if (line.level == level) result.push_back(line.text);
    return result;
}

size_t RecordingLogger::countLocked(int level, const std::string& text) const {
    size_t n = 0;
    for (const LogLine& line : lines_) n += line.level == level && line.text == text ? 1 : 0;
    return n;
}

size_t RecordingLogger::count(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(level, text);
}

bool RecordingLogger::waitFor(int level, const std::string& text, size_t times, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return countLocked(level, text) >= times; });
}

bool RecordingLogger::waitForPrefix(int level, const std::string& prefix, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const LogLine& line : lines_)
            if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    });
}

}  // namespace testsupport
