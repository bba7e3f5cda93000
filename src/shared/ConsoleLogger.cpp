#include "shared/ConsoleLogger.h"

#include <pthread.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "shared/Utilities.h"

namespace {

constexpr size_t kLineCapacity = 32768;  // header plus message, NUL included
constexpr size_t kEnvironmentBufferSize = 1024;
constexpr size_t kThreadNameBufferSize = 1024;
constexpr uint64_t kOutputQueueBound = 8192;

// Lines carry text from clients and services (in messages, and in tags such as a pipeline's
// language). A newline or carriage return in it could pass for a line of its own, and STX or
// ETX would break the framing of descriptor output, so every control character is written as
// an escape (\n, \r, \t, \xHH). The result keeps to the line limit.
std::string withVisibleControls(const char* line) {
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    std::string_view text(line);
    if (std::none_of(text.begin(), text.end(), isControl)) return std::string(text);
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (char c : text) {
        if (!isControl(c)) {
            escaped.push_back(c);
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else {
            char code[5];
            snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(c));
            escaped += code;
        }
    }
    if (escaped.size() > kLineCapacity - 1) escaped.resize(kLineCapacity - 1);
    return escaped;
}

struct LevelStyle {
    const char* letter;
    const char* colour;
    const char* emoji;
    int syslogPriority;
};

const LevelStyle kLevelStyles[] = {
    {"F", "\x1b[37;1;41m", " \xf0\x9f\x92\x94 ", LOG_EMERG},
    {"E", "\x1b[31;1m", " \xe2\x9d\xa4\xef\xb8\x8f ", LOG_ERR},
    {"W", "\x1b[33;1m", " \xf0\x9f\x92\x9b ", LOG_WARNING},
    {"I", "\x1b[32;1m", " \xf0\x9f\x92\x9a ", LOG_INFO},
    {"D", "\x1b[37m", " \xf0\x9f\x92\x99 ", LOG_DEBUG},
};
constexpr const char* kColourReset = "\x1b[0m";

const LevelStyle& styleOf(int level) {
    if (level < ILogger::kFatal || level > ILogger::kDebug) {
        level = ILogger::kError;
    }
    return kLevelStyles[level];
}

// A set, non-empty variable yields true when its first character is y or Y.
void applyYesNoVariable(const char* name, bool& setting) {
    char value[kEnvironmentBufferSize];
    if (getEnvironmentValue(name, value, sizeof value) && value[0] != '\0') {
        setting = value[0] == 'y' || value[0] == 'Y';
    }
}

// Writes the pieces in one go where the descriptor allows it, resuming after signals and
// partial writes; false on an error.
bool writeAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        ssize_t written = writev(fd, pieces, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

void sleepInterruptible(long nanoseconds) {
    timespec request{0, nanoseconds};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

}  // namespace

size_t formatLogHeader(char* buffer, size_t capacity, const timeval& now, int pid, unsigned long threadHandle,
                       const char* threadName, int level, const char* tag, const char* suffix) {
    time_t seconds = now.tv_sec;
    long milliseconds = lrint(static_cast<double>(now.tv_usec) / 1000.0);
    if (milliseconds >= 1000) {
        milliseconds -= 1000;
        seconds += 1;
    }
    struct tm local{};
    localtime_r(&seconds, &local);
    int length = snprintf(buffer, capacity, "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, static_cast<int>(milliseconds), pid, threadHandle,
                          threadName != nullptr ? threadName : "", styleOf(level).letter, tag != nullptr ? tag : "",
                          suffix != nullptr ? suffix : "");
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // An overlong tag cuts the header; the message then gets no room at all.
    return std::min(static_cast<size_t>(length), capacity - 1);
}

ConsoleLogger::ConsoleLogger(const char* name) : name_(name != nullptr ? name : "") {
    lineBuffer_ = new char[kLineCapacity + 1];
    // Colour sequences only help a person at a terminal; in a file, a pipe or the journal
    // they are noise. CORVEL_LOG_USE_COLORS still decides either way when set.
    useColours_ = isatty(STDOUT_FILENO) == 1;
    useEmoji_ = false;
    setMaxLevel(kInfo);
    setSyslogEnabled(false);
    applyYesNoVariable("CORVEL_LOG_USE_COLORS", useColours_);
    applyYesNoVariable("CORVEL_LOG_USE_EMOJI", useEmoji_);
    char level[kEnvironmentBufferSize];
    if (getEnvironmentValue("CORVEL_LOG_LEVEL", level, sizeof level) && level[0] != '\0') {
        // Anything that is not a whole number reads as 0, so a typo leaves only fatal lines.
        int parsed = parseInt(level, 0);
        if (parsed >= kFatal && parsed <= kDebug) {
            setMaxLevel(parsed);
        }
    }
    if (!syslogOpened_) {
        openlog(name_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
        syslogOpened_ = true;
    }
}

ConsoleLogger::~ConsoleLogger() {
    output_.stopAccepting();
    while (output_.isRunning() && output_.pendingCount() > 0) {
        sleepInterruptible(100000000);
    }
    output_.stop();  // the line being written finishes first
    {
        std::lock_guard<std::mutex> lock(formatMutex_);
        delete[] lineBuffer_;
        lineBuffer_ = nullptr;
    }
    if (syslogOpened_) {
        closelog();
        syslogOpened_ = false;
    }
}

void ConsoleLogger::disableOutput() {
    // Taken so that a line being formatted right now cannot restart the executor afterwards.
    std::lock_guard<std::mutex> lock(formatMutex_);
    ILogger::disableOutput();
    output_.stop();
}

#define CONSOLE_LOGGER_LEVEL_OPERATION(operation, level)            \
    void ConsoleLogger::operation(const char* tag, const char* format, ...) { \
        if (!isLoggingLevel(level)) {                                 \
            return;                                                   \
        }                                                             \
        va_list args;                                                 \
        va_start(args, format);                                       \
        log(level, tag, format, args);                                \
        va_end(args);                                                 \
    }

CONSOLE_LOGGER_LEVEL_OPERATION(d, kDebug)
CONSOLE_LOGGER_LEVEL_OPERATION(i, kInfo)
CONSOLE_LOGGER_LEVEL_OPERATION(w, kWarning)
CONSOLE_LOGGER_LEVEL_OPERATION(e, kError)
CONSOLE_LOGGER_LEVEL_OPERATION(f, kFatal)

#undef CONSOLE_LOGGER_LEVEL_OPERATION

void ConsoleLogger::barrier() {
    std::lock_guard<std::mutex> lock(formatMutex_);
}

void ConsoleLogger::log(int level, const char* tag, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(formatMutex_);
    // Checked again under the mutex: disableOutput may have run since the level test, and
    // this line must not restart the executor it just stopped.
    if (lineBuffer_ == nullptr || !isOutputEnabled()) {
        return;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    char threadName[kThreadNameBufferSize];
    getThreadName(threadName, sizeof threadName);
    size_t header = formatLogHeader(lineBuffer_, kLineCapacity, now, static_cast<int>(getpid()),
                                    static_cast<unsigned long>(pthread_self()), threadName, level, tag, tagSuffix_);
    if (header + 1 < kLineCapacity) {
        vsnprintf(lineBuffer_ + header, kLineCapacity - header, format != nullptr ? format : "", args);
    }
    // Out of memory or threads, a line is lost rather than the process: nothing may escape
    // into the caller, which may be an event loop or a pipeline's thread.
    try {
        queueLine(level);
    } catch (const std::exception&) {
        const LevelStyle& style = styleOf(kError);
        writeLine(kError, style.colour, style.emoji, "Logger lost a line: no memory or thread for it");
    }
}

void ConsoleLogger::queueLine(int level) {
    std::string line = withVisibleControls(lineBuffer_);
    if (!output_.isRunning()) {
        output_.setName("logger");
        output_.setMaxQueueSize(kOutputQueueBound);
        output_.start(0);
    }
    bool queued = output_.submit(
        "log",
        [this, level, line = std::move(line)]() {
            const LevelStyle& style = styleOf(level);
            writeLine(level, style.colour, style.emoji, line.c_str());
            if (isSyslogEnabled()) {
                syslog(style.syslogPriority, "%s", line.c_str());
            }
        },
        TaskExecutor::kBounded, 0, -1);
    if (!queued) {
        const LevelStyle& style = styleOf(kError);
        writeLine(kError, style.colour, style.emoji, "Logger failed to submit the i/o task");
    }
}

void ConsoleLogger::writeLine(int /*level*/, const char* colour, const char* emoji, const char* text) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    int fd = getOutputFd();
    if (fd == -1) {
        flockfile(stdout);
        if (useColours_) {
            fputs(colour, stdout);
            fputs(text, stdout);
            fputs(kColourReset, stdout);
        } else {
            if (useEmoji_) {
                fputs(emoji, stdout);
            }
            fputs(text, stdout);
        }
        fputc('\n', stdout);
        fflush(stdout);
        funlockfile(stdout);
        return;
    }
    // One frame per line: STX, the text, ETX; a failed write abandons the rest of the line.
    char stx = 0x02;
    char etx = 0x03;
    iovec frame[] = {{&stx, 1}, {const_cast<char*>(text), strlen(text)}, {&etx, 1}};
    if (writeAll(fd, frame, 3)) {
        fsync(fd);
    }
}
