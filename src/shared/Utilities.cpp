/*
 * Stand-alone helpers for environment look-ups, strict integer parsing, a monotonic millisecond
 * clock, whole-file reads under an exclusive flock, thread naming and giving back the top of the
 * calling thread's allocator arena. The one piece of state is a per-thread name cache:
 * setThreadName marks it stale, and cachedThreadName refills it through getThreadName on its next
 * call.
 */
#include "shared/Utilities.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

bool getEnvironmentValue(const char* name, char* buffer, size_t size) {
    const char* value = getenv(name);
    if (value == nullptr) {
        return false;
    }
    // A null buffer or a zero size only reports whether the variable is set; nothing is copied.
    if (buffer == nullptr || size == 0) {
        return true;
    }
    // Capping at size - 1 leaves room for the terminator. With size 4 and the value "abcdef",
    // three bytes are copied and buffer holds "abc".
    size_t length = strnlen(value, size - 1);
    memcpy(buffer, value, length);
    buffer[length] = '\0';
    return true;
}

int parseInt(const char* text, int defaultValue) {
    if (text == nullptr) {
        return defaultValue;
    }
    // strtol sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
    // reject a valid number.
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // end == text means no digits were read, and a non-NUL *end means text follows the number, so
    // "12x" gives defaultValue. The int bounds matter where long is wider than int.
    if (errno == ERANGE || end == text || *end != '\0' || value < INT_MIN || value > INT_MAX) {
        return defaultValue;
    }
    return static_cast<int>(value);
}

int64_t steadyMilliseconds() {
    auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

namespace {

// Reads the whole of a regular file that is already open and locked. Anything else (a
// directory, a device) has no meaningful size and gives "".
std::string readLockedFile(FILE* file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::string();
    }
    if (fseek(file, 0, SEEK_END) != 0) {
        return std::string();
    }
    long size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        return std::string();
    }
    std::unique_ptr<char, decltype(&free)> data(static_cast<char*>(malloc(static_cast<size_t>(size) + 1)), &free);
    if (!data) {
        return std::string();
    }
    if (fread(data.get(), 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
        return std::string();
    }
    data.get()[size] = '\0';
    return std::string(data.get());
}

}  // namespace

std::string readTextFile(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        return std::string();
    }
    std::string result;
    // If the lock cannot be taken, result stays empty and the file is not read.
    if (flock(fileno(file), LOCK_EX) == 0) {
        result = readLockedFile(file);
    }
    flock(fileno(file), LOCK_UN);
    fclose(file);
    return result;
}

namespace {

// The system keeps thread names at 16 bytes, NUL included.
thread_local char tThreadName[16];
thread_local bool tThreadNameKnown = false;

}  // namespace

void setThreadName(const char* name) {
    pthread_setname_np(pthread_self(), name != nullptr ? name : "");
    // This only marks the cache stale. If the rename failed, the next cachedThreadName reports the
    // name the system still holds.
    tThreadNameKnown = false;
}

const char* cachedThreadName() {
    if (!tThreadNameKnown) {
        getThreadName(tThreadName, sizeof tThreadName);
        tThreadNameKnown = true;
    }
    return tThreadName;
}

void getThreadName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    memset(buffer, 0, size);
    // On failure the buffer is cleared again, so the caller sees "" rather than a partial name.
    if (pthread_getname_np(pthread_self(), buffer, size) != 0) {
        memset(buffer, 0, size);
    }
}

void releaseArenaTop() {
    constexpr size_t kSweepBytes = 128 * 1024;  // over the 64 KB that sets off the sweep, under the mmap threshold
    void* block = std::malloc(kSweepBytes);
    asm volatile("" : : "r"(block) : "memory");  // the pair must not be left out as unused
    std::free(block);
}
