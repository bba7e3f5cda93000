// The daemon's one configuration source: a JSON file read once at start-up under a file
// lock, parsed strictly, and looked up by dotted key paths with the documented number
// conversions; and the checker behind --check-config, which reads a file the same way and
// lists every problem with its line and column. Loading happens on the main thread; the
// document is read-only afterwards, so readers on any thread need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Deepest nesting of objects and arrays a configuration may have. Copying and comparing a
// document recurse once per level, so a file nested a million deep would overflow the stack;
// every real configuration stays below ten.
constexpr int kMaxConfigurationDepth = 64;

// Reads path as a configuration file: a regular file (a FIFO, device or directory is refused
// without blocking), read whole under an exclusive advisory lock, holding no NUL byte. False
// with a reason in problem (if given) otherwise; the reason never quotes the file's content.
bool readConfigurationFile(const char* path, std::string& text, std::string* problem = nullptr);

// Reads and parses path. False (document untouched) when the file is missing, unreadable,
// not a regular file, holds a NUL byte, is empty, nested deeper than kMaxConfigurationDepth
// or not one strict JSON value.
bool loadConfiguration(const char* path, nlohmann::json& document);
// The parsing half of loadConfiguration: strict RFC 8259, a leading UTF-8 byte-order mark
// accepted, no comments, nothing but white space after the value, the last of duplicate
// member names kept, at most kMaxConfigurationDepth levels. False (document untouched) on
// any error, the empty text included.
bool parseConfigurationText(const std::string& text, nlohmann::json& document);

// Walks a dotted path ("settings.general.maxRunSecs"). Null when a step is missing or not an object.
const nlohmann::json* lookupValue(const nlohmann::json& document, const std::string& path);

// Number conversion shared by every numeric key: integers unchanged then narrowed,
// floating point truncated toward zero, booleans 1/0; anything else fails, and so does a
// floating-point value whose whole part lies outside the signed 64-bit range.
// Narrowing keeps the low bits (listenPort 70000 reads as 4464). A failed lookup leaves
// value untouched; callers name the key in their own error report.
bool lookupInt64(const nlohmann::json& document, const std::string& path, int64_t& value);
bool lookupInt32(const nlohmann::json& document, const std::string& path, int32_t& value);
bool lookupUint16(const nlohmann::json& document, const std::string& path, uint16_t& value);
bool lookupString(const nlohmann::json& document, const std::string& path, std::string& value);

// The longest maximum run time the daemon's millisecond timer holds (2^32 - 1 ms).
constexpr int64_t kMaxRunSecsLimit = 4294967;

// The longest drain the daemon accepts (a day).
constexpr int64_t kMaxDrainSecs = 86400;

// What the process entry needs before it starts anything.
struct StartupSettings {
    uint32_t maxRunSecs = 0;   // 0: no limit
    uint32_t drainSecs = 0;    // 0: no drain, a stop signal shuts down at once
    std::string metricsListen; // empty: no health and metrics endpoint
    uint16_t listenPort = 0;   // low 16 bits of the configured number
    bool reusePort = false;    // share the port with other processes (SO_REUSEPORT)
};
// Reads the start-up keys as the daemon does. False with the dotted path of the first key
// that is missing, of the wrong type or (maxRunSecs, drainSecs) out of range in badKey.
bool readStartupSettings(const nlohmann::json& document, StartupSettings& settings, std::string& badKey);

// --- The checker ---------------------------------------------------------------------

// The types a known key may have. Number accepts what the number conversion accepts
// (numbers and booleans).
enum class KeyType { Number, String, Boolean, StringArray, LanguageMapping };
// What happens without the key: nothing (Optional), the daemon refuses to start (Start),
// or it starts but every pipeline creation fails (Pipelines).
enum class KeyNeed { Optional, Start, Pipelines };
struct KnownKey {
    const char* path;
    KeyType type;
    KeyNeed need;
};
// Every key the daemon reads, the one list the checker knows; README.md's configuration
// table documents the same keys. Objects on the way to a key are implied.
extern const std::vector<KnownKey> kKnownConfigurationKeys;

struct ConfigurationProblem {
    size_t line = 0;    // 1-based; 0 when the problem has no place in the file
    size_t column = 0;  // 1-based byte column
    std::string message;
};

// Checks path as the daemon would read it and returns every problem found, in file order
// where they have a place: an unreadable or irregular file, a NUL byte, a syntax error or
// too deep a nesting (the check stops there), then unknown keys, values of the wrong type,
// out-of-range values, and missing or empty required keys. Messages name keys, never values.
std::vector<ConfigurationProblem> checkConfigurationFile(const char* path);
std::vector<ConfigurationProblem> checkConfigurationText(const std::string& text);
