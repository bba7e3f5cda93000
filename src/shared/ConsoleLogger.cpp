#include "shared/ConsoleLogger.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "shared/Utilities.h"

namespace {

constexpr size_t kLineCapacity = 32768;  // header plus message, NUL included
constexpr size_t kEnvironmentBufferSize = 1024;
constexpr size_t kOutputQueueBound = 8192;  // lines waiting for the writer
// A warning or worse that finds the queue full waits this long for room before it is lost:
// long enough for any live output, short enough that a stuck one cannot hold the daemon.
constexpr auto kRoomWait = std::chrono::seconds(2);
// The writer hands its buffer to the output at this size, and gives back one grown beyond it.
constexpr size_t kRenderChunk = 256 * 1024;
constexpr const char* kLostLines = "Logger failed to submit the i/o task";

// Lines carry text from clients and services (in messages, and in tags such as a pipeline's
// language). A newline or carriage return in it could pass for a line of its own, and STX or
// ETX would break the framing of descriptor output, so every control character is written as
// an escape (\n, \r, \t, \xHH). The result keeps to the line limit.
std::string withVisibleControls(std::string line) {
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (std::none_of(line.begin(), line.end(), isControl)) return line;
    const std::string_view text(line);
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
    // The journal's prefix. A fatal line is critical, not an emergency: journald sends
    // emergencies to every terminal, and one daemon failing leaves the system usable.
    const char* journalPrefix;
};

const LevelStyle kLevelStyles[] = {
    {"F", "\x1b[37;1;41m", " \xf0\x9f\x92\x94 ", LOG_EMERG, "<2>"},
    {"E", "\x1b[31;1m", " \xe2\x9d\xa4\xef\xb8\x8f ", LOG_ERR, "<3>"},
    {"W", "\x1b[33;1m", " \xf0\x9f\x92\x9b ", LOG_WARNING, "<4>"},
    {"I", "\x1b[32;1m", " \xf0\x9f\x92\x9a ", LOG_INFO, "<6>"},
    {"D", "\x1b[37m", " \xf0\x9f\x92\x99 ", LOG_DEBUG, "<7>"},
};
constexpr const char* kColourReset = "\x1b[0m";

const LevelStyle& styleOf(int level) {
    if (level < ILogger::kFatal || level > ILogger::kDebug) {
        level = ILogger::kError;
    }
    return kLevelStyles[level];
}

// A logger variable by its name ("LEVEL" reads VQXGATED_LOG_LEVEL), or by the older
// CORVEL_LOG_ name when the new one is not set. False when neither is set or it is empty.
bool readVariable(const char* suffix, char* value, size_t size) {
    const std::string current = std::string("VQXGATED_LOG_") + suffix;
    const std::string older = std::string("CORVEL_LOG_") + suffix;
    if (getEnvironmentValue(current.c_str(), value, size)) return value[0] != '\0';
    return getEnvironmentValue(older.c_str(), value, size) && value[0] != '\0';
}

// A set, non-empty variable yields true when its first character is y or Y.
void applyYesNoVariable(const char* suffix, bool& setting) {
    char value[kEnvironmentBufferSize];
    if (readVariable(suffix, value, sizeof value)) {
        setting = value[0] == 'y' || value[0] == 'Y';
    }
}

// systemd connects standard output to the journal and names that stream in JOURNAL_STREAM
// ("device:inode"); a redirected output (a file, a pipe) no longer matches.
bool standardOutputIsTheJournal() {
    char stream[kEnvironmentBufferSize];
    if (!getEnvironmentValue("JOURNAL_STREAM", stream, sizeof stream)) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    struct stat output {};
    if (fstat(STDOUT_FILENO, &output) != 0) return false;
    return static_cast<unsigned long long>(output.st_dev) == device &&
           static_cast<unsigned long long>(output.st_ino) == inode;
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

// The thread the process began with: it logs start-up and shutdown, never a line per frame.
bool onMainThread() { return gettid() == getpid(); }

thread_local bool tMayWait = true;

}  // namespace

void setLogMayWait(bool mayWait) { tMayWait = mayWait; }
bool logMayWait() { return tMayWait; }

size_t formatLogHeader(char* buffer, size_t capacity, const timeval& now, int pid, unsigned long threadHandle,
                       const char* threadName, int level, const char* tag, const char* suffix) {
    time_t seconds = now.tv_sec;
    long milliseconds = lrint(static_cast<double>(now.tv_usec) / 1000.0);
    if (milliseconds >= 1000) {
        milliseconds -= 1000;
        seconds += 1;
    }
    // localtime_r takes the C library's time-zone lock; a thread logs many lines a second,
    // so it converts each second once.
    thread_local time_t cachedSecond = -1;
    thread_local struct tm cachedLocal {};
    if (seconds != cachedSecond) {
        localtime_r(&seconds, &cachedLocal);
        cachedSecond = seconds;
    }
    const struct tm& local = cachedLocal;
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
    // Colour sequences only help a person at a terminal; in a file, a pipe or the journal
    // they are noise. CORVEL_LOG_USE_COLORS still decides either way when set.
    useColours_ = isatty(STDOUT_FILENO) == 1;
    useEmoji_ = false;
    journal_ = standardOutputIsTheJournal();
    setMaxLevel(kInfo);
    setSyslogEnabled(false);
    applyYesNoVariable("USE_COLORS", useColours_);
    applyYesNoVariable("USE_EMOJI", useEmoji_);
    applyYesNoVariable("JOURNAL", journal_);
    // The journal keeps the priority apart and shows it its own way; colour and emoji
    // would only be noise in it.
    if (journal_) useColours_ = useEmoji_ = false;
    char level[kEnvironmentBufferSize];
    if (readVariable("LEVEL", level, sizeof level)) {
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
    // Lines logged from now on are dropped silently; those waiting are written first.
    {
        MutexLock lock(queueMutex_);
        accepting_ = false;
        draining_ = true;
    }
    stopWriter(true);
    if (syslogOpened_) {
        closelog();
        syslogOpened_ = false;
    }
}

void ConsoleLogger::disableOutput() {
    // Under the mutex, so that a line being formatted right now cannot restart the writer
    // afterwards; the lines still waiting are dropped.
    {
        MutexLock lock(queueMutex_);
        ILogger::disableOutput();
    }
    stopWriter(false);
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
    MutexLock lock(queueMutex_);
}

void ConsoleLogger::log(int level, const char* tag, const char* format, va_list args) {
    // Formatted on the caller's thread without any lock held, so that threads logging at
    // once never queue up behind each other's formatting; the lock covers only the queue.
    timeval now{};
    gettimeofday(&now, nullptr);
    if (format == nullptr) format = "";
    // Most lines fit a small buffer on the stack; a longer one is formatted again at its size.
    char small[1024];
    const size_t header = formatLogHeader(small, sizeof small, now, static_cast<int>(getpid()),
                                          static_cast<unsigned long>(pthread_self()), cachedThreadName(), level,
                                          tag, tagSuffix_);
    try {
        std::string text;
        int length = -1;
        if (header + 1 < sizeof small) {
            va_list copy;
            va_copy(copy, args);
            length = vsnprintf(small + header, sizeof small - header, format, copy);
            va_end(copy);
        }
        if (length >= 0 && header + static_cast<size_t>(length) < sizeof small) {
            text.assign(small, header + static_cast<size_t>(length));
        } else {
            std::unique_ptr<char[]> line(new char[kLineCapacity + 1]);
            const size_t fullHeader = formatLogHeader(line.get(), kLineCapacity, now, static_cast<int>(getpid()),
                                                      static_cast<unsigned long>(pthread_self()), cachedThreadName(),
                                                      level, tag, tagSuffix_);
            if (fullHeader + 1 < kLineCapacity) vsnprintf(line.get() + fullHeader, kLineCapacity - fullHeader, format, args);
            text = line.get();
        }
        queueLine(Line{level, withVisibleControls(std::move(text))});
    } catch (const std::exception&) {
        // Out of memory, a line is lost rather than the process: nothing may escape into
        // the caller, which may be an event loop or a pipeline's thread.
        const LevelStyle& style = styleOf(kError);
        MutexLock lock(queueMutex_);
        if (!isOutputEnabled() || !accepting_) return;
        MutexLock write(writeMutex_);
        writeLine(kError, style.colour, style.emoji, "Logger lost a line: no memory for it");
    }
}

void ConsoleLogger::queueLine(Line line) {
    UniqueMutexLock lock(queueMutex_);
    // Checked under the lock: disableOutput or destruction may have begun since the level
    // test, and this line must not restart the writer they stopped.
    if (!isOutputEnabled() || !accepting_) return;
    if (!writerRunning_ && !startWriter()) {
        // No thread for the writer: better a caller that waits for the output than a lost line.
        MutexLock write(writeMutex_);
        writeLines(std::vector<Line>{std::move(line)});
        return;
    }
    if (queue_.size() >= kOutputQueueBound && logMayWait() && (line.level <= kWarning || onMainThread())) {
        // What went wrong is worth a short wait, and so are the few lines of the process's
        // own thread (start-up and shutdown); the flood that filled the queue is not. An
        // event loop never waits: every connection it serves would wait with it.
        const unsigned generation = writerGeneration_;
        room_.wait_for(lock.native(), kRoomWait, [&]() REQUIRES(queueMutex_) {
            return queue_.size() < kOutputQueueBound || writerGeneration_ != generation || !accepting_;
        });
        if (writerGeneration_ != generation || !accepting_) return;  // output stopped meanwhile
    }
    if (queue_.size() >= kOutputQueueBound) {
        // The output does not keep up: this line is lost, and the output says so once, in
        // order, without the caller waiting for it.
        if (!overflowed_) {
            overflowed_ = true;
            queue_.push_back(Line{kError, kLostLines});
            wake_.notify_one();
        }
        return;
    }
    queue_.push_back(std::move(line));
    if (queue_.size() == 1) wake_.notify_one();  // the writer sleeps only on an empty queue
}

bool ConsoleLogger::startWriter() {
    const unsigned generation = ++writerGeneration_;
    try {
        // A writer stopped earlier was moved out of writer_ by its stopper, which joins it.
        writer_ = std::thread([this, generation] { runWriter(generation); });
    } catch (const std::system_error&) {
        return false;
    }
    writerRunning_ = true;
    return true;
}

void ConsoleLogger::stopWriter(bool drain) {
    MutexLock stopping(lifecycleMutex_);
    std::thread writer;
    {
        MutexLock lock(queueMutex_);
        if (!drain) queue_.clear();
        if (writerRunning_) ++writerGeneration_;  // the running writer ends (after the queue when draining)
        writerRunning_ = false;
        writer = std::move(writer_);
        wake_.notify_all();
        room_.notify_all();
    }
    if (writer.joinable()) writer.join();
}

void ConsoleLogger::runWriter(unsigned generation) {
    setThreadName("logger");
    std::vector<Line> batch;
    for (;;) {
        UniqueMutexLock lock(queueMutex_);
        wake_.wait(lock.native(),
                   [&]() REQUIRES(queueMutex_) { return !queue_.empty() || writerGeneration_ != generation; });
        if (writerGeneration_ != generation && (queue_.empty() || !draining_)) return;
        batch.swap(queue_);
        overflowed_ = false;
        room_.notify_all();
        // Taken before the queue is let go, so batches reach the output in the order they
        // were taken even while a stopped writer still finishes its last one.
        MutexLock write(writeMutex_);
        lock.unlock();
        writeLines(batch);
        // A flood leaves a large batch behind; the next one starts small again.
        if (batch.capacity() > 1024) {
            std::vector<Line>().swap(batch);
        } else {
            batch.clear();
        }
    }
}

void ConsoleLogger::writeLines(const std::vector<Line>& lines) {
    const int fd = getOutputFd();
    bool failed = false;
    // Hands what is rendered to the output; after a failed write the rest of the batch is
    // abandoned (the descriptor is gone).
    const auto handOver = [&]() REQUIRES(writeMutex_) {
        if (!rendered_.empty() && !failed) {
            if (fd == -1) {
                fwrite(rendered_.data(), 1, rendered_.size(), stdout);
            } else {
                iovec piece{rendered_.data(), rendered_.size()};
                failed = !writeAll(fd, &piece, 1);
            }
        }
        rendered_.clear();
    };
    rendered_.clear();
    if (fd == -1) flockfile(stdout);
    // Out of memory while rendering, the rest of the batch is lost, never the stream's lock.
    try {
        for (const Line& line : lines) {
            const LevelStyle& style = styleOf(line.level);
            if (fd != -1) {
                // One frame per line: STX, the text, ETX.
                rendered_ += '\x02';
                rendered_ += line.text;
                rendered_ += '\x03';
            } else {
                renderConsoleLine(rendered_, line.level, style.colour, style.emoji, line.text);
            }
            if (rendered_.size() >= kRenderChunk) handOver();
        }
        handOver();
    } catch (const std::bad_alloc&) {
        rendered_.clear();
    }
    if (fd == -1) {
        fflush(stdout);
        funlockfile(stdout);
    } else if (!failed) {
        fsync(fd);
    }
    if (isSyslogEnabled()) {
        for (const Line& line : lines) syslog(styleOf(line.level).syslogPriority, "%s", line.text.c_str());
    }
    if (rendered_.capacity() > kRenderChunk * 2) std::string().swap(rendered_);
}

void ConsoleLogger::renderConsoleLine(std::string& out, int level, const char* colour, const char* emoji,
                                      std::string_view text) const {
    if (journal_) {
        out += styleOf(level).journalPrefix;
        out += text;
    } else if (useColours_) {
        out += colour;
        out += text;
        out += kColourReset;
    } else {
        if (useEmoji_) out += emoji;
        out += text;
    }
    out += '\n';
}

void ConsoleLogger::writeLine(int level, const char* colour, const char* emoji, const char* text) {
    int fd = getOutputFd();
    if (fd == -1) {
        std::string line;
        try {
            renderConsoleLine(line, level, colour, emoji, text);
        } catch (const std::bad_alloc&) {
            return;
        }
        flockfile(stdout);
        fwrite(line.data(), 1, line.size(), stdout);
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
