#include "aws/WireLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "aws/AwsError.h"
#include "shared/ILogger.h"

namespace awswire {
namespace {

std::atomic<int> gLevel{0};
constexpr const char* kTag = "awswire";
constexpr size_t kLongestLine = 1024;

}  // namespace

void setWireLogLevel(int level) { gLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed); }

bool wireLogEnabled(WireLogLevel level) {
    return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed) && level != WireLogLevel::Off;
}

void wireLog(WireLogLevel level, const char* format, ...) {
    if (!wireLogEnabled(level)) return;
    ILogger* logger = globalLogger;
    if (logger == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    // Redacted whole and only then shortened: a secret cut in two would no longer match.
    line = redactSecrets(line);
    if (line.size() > kLongestLine) line.resize(kLongestLine);
    switch (level) {
        case WireLogLevel::Fatal: logger->f(kTag, "%s", line.c_str()); break;
        case WireLogLevel::Error: logger->e(kTag, "%s", line.c_str()); break;
        case WireLogLevel::Warn: logger->w(kTag, "%s", line.c_str()); break;
        case WireLogLevel::Info: logger->i(kTag, "%s", line.c_str()); break;
        default: logger->d(kTag, "%s", line.c_str()); break;
    }
}

}  // namespace awswire
