// Small stateless helpers shared by every layer: environment look-ups, strict integer
// parsing, the monotonic millisecond clock, locked whole-file reads and thread naming.
// All functions are safe to call from any thread; none of them keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the variable's value into buffer (cut to size - 1 characters, NUL-terminated).
// Returns false when the variable is not set; buffer is then untouched.
bool getEnvironmentValue(const char* name, char* buffer, size_t size);

// Strict base-10 conversion: leading blanks and a sign are accepted, anything after the
// number, an empty text or a value outside int's range gives defaultValue.
int parseInt(const char* text, int defaultValue);

// Monotonic clock in milliseconds; only differences are meaningful.
int64_t steadyMilliseconds();

// Reads the whole file under an exclusive flock. The text stops at the first NUL byte.
// Any failure (missing file, lock failure, short read, unknown size) gives "".
std::string readTextFile(const char* path);

// Names the calling thread (names over 15 characters leave it unchanged).
void setThreadName(const char* name);
// Clears size bytes of buffer, then fills it with the calling thread's name.
void getThreadName(char* buffer, size_t size);
// The calling thread's name as getThreadName gives it, asked of the system once per thread
// and again after setThreadName (for callers on every log line). Valid until the thread's
// next setThreadName.
const char* cachedThreadName();

// Gives back the top of the calling thread's allocator arena.
// glibc (2.36) cuts a thread arena's top back only in a free that reaches it and is large
// enough to sweep the arena's fast bins first, and malloc_trim does not look at thread arenas'
// tops. A storm's buffers freed while a small block sat in a fast bin between them and the top
// were merged later by a sweep that cuts nothing back: one run in four kept 11-14 MB after a
// storm on a loaded machine. A large block taken and given back on a thread sets off that
// sweep and the cut in the thread's own arena. (Turning fast bins off instead cost a tenth
// more CPU per frame and doubled the latency's 99th percentile.)
// Any thread may call it; it works on the calling thread's arena.
void releaseArenaTop();
