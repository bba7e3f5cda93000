#include "aws/WireLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "shared/ILogger.h"

namespace awswire {
namespace {

std::atomic<int> gLevel{0};
constexpr const char* kTag = "awswire";

}  // namespace

void setWireLogLevel(int level) { gLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed); }

bool wireLogEnabled(WireLogLevel level) {
    return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed) && level != WireLogLevel::Off;
}

void wireLog(WireLogLevel level, const char* format, ...) {
    if (!wireLogEnabled(level)) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ILogger* logger = globalLogger;
    if (logger == nullptr) return;
    switch (level) {
        case WireLogLevel::Fatal: logger->f(kTag, "%s", line); break;
        case WireLogLevel::Error: logger->e(kTag, "%s", line); break;
        case WireLogLevel::Warn: logger->w(kTag, "%s", line); break;
        case WireLogLevel::Info: logger->i(kTag, "%s", line); break;
        default: logger->d(kTag, "%s", line); break;
    }
}

}  // namespace awswire
