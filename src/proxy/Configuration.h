// The daemon's one configuration source: a JSON file read once at start-up under a file
// lock, parsed strictly, and looked up by dotted key paths with the documented number
// conversions; and the checker behind --check-config, which reads a file the same way and
// lists every problem with its line and column. Loading happens on the main thread; the
// document is read-only afterwards, so readers on any thread need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <functional>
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

// What the process entry needs before it starts anything.
struct StartupSettings {
    uint32_t maxRunSecs = 0;   // 0: no limit
    uint32_t drainSecs = 0;    // 0: no drain, a stop signal shuts down at once
    std::string metricsListen; // empty: no health and metrics endpoint
    uint16_t listenPort = 0;
    bool reusePort = false;    // share the port with other processes (SO_REUSEPORT)
};
// Reads the start-up keys as the daemon does. False with the dotted path of the first key
// that is missing, of the wrong type or outside its range (kKnownConfigurationKeys) in badKey.
bool readStartupSettings(const nlohmann::json& document, StartupSettings& settings, std::string& badKey);

// --- The checker ---------------------------------------------------------------------
// One reading of a configuration: the checker behind --check-config and the daemon's
// start-up run the same checks, so a file the checker passes is one the daemon starts with.

// The types a known key may have. Number accepts what the number conversion accepts
// (numbers and booleans) unless the key wants a whole number.
enum class KeyType { Number, String, Boolean, StringArray, LanguageMapping };
// What happens without the key: nothing (Optional), the daemon refuses to start (Start),
// or it starts but every pipeline creation fails (Pipelines).
enum class KeyNeed { Optional, Start, Pipelines };
struct KnownKey {
    const char* path;
    KeyType type;
    KeyNeed need;
    // Numbers: the allowed range, inclusive (low > high: any number), and whether the value
    // must be an integer (a port, a count: 9595.5 or true is refused, not truncated).
    double low = 1;
    double high = 0;
    bool whole = false;
    // False for the keys whose reader falls back to the default on a malformed value (the
    // wire log level, the voice mapping): the checker reports it, the daemon starts.
    bool strict = true;
};
// Every key the daemon reads, the one list the checker knows; README.md's configuration
// table documents the same keys. Objects on the way to a key are implied.
extern const std::vector<KnownKey> kKnownConfigurationKeys;
// The entry for a dotted path, or null.
const KnownKey* findKnownKey(const std::string& path);
// Reads a number key within its range as the table says (a whole number where it must be);
// false when the value is missing, of the wrong type, fractional where it must be whole or
// out of range.
bool lookupKnownNumber(const nlohmann::json& document, const KnownKey& key, double& value);

// How much a problem weighs: the daemon refuses to start (Refusal); the checker fails but
// the daemon starts and logs it as a warning (Error: an unknown key, missing credentials);
// or both only warn (Warning: a key the other settings leave unused).
enum class ProblemLevel { Refusal, Error, Warning };

struct ConfigurationProblem {
    size_t line = 0;    // 1-based; 0 when the problem has no place in the file
    size_t column = 0;  // 1-based byte column
    std::string message;  // "<key>: <reason>", or the reason alone where no key is at fault
    ProblemLevel level = ProblemLevel::Refusal;
};

// A problem that further checks (files to open, parsers of the daemon's own) find with a
// key; the checker gives it its place.
struct KeyProblem {
    std::string key;
    std::string reason;
    ProblemLevel level = ProblemLevel::Refusal;
};
// Runs on a document that parsed into an object, after the checker's own checks; keys
// already reported (or below a reported object) are not reported again.
using DocumentCheck = std::function<void(const nlohmann::json& document, std::vector<KeyProblem>& problems)>;

// Checks the text as the daemon reads it and returns every problem found, in file order
// where they have a place: a syntax error or too deep a nesting (the check stops there),
// then unknown keys, values of the wrong type, out-of-range values, malformed endpoint,
// region, provider, addresses and ranges, missing or empty required keys, keys the other
// settings leave unused, and whatever more finds. Messages name keys, never values.
std::vector<ConfigurationProblem> checkConfigurationText(const std::string& text, const DocumentCheck& more = {});
// The same for a file, read as readConfigurationFile reads it.
std::vector<ConfigurationProblem> checkConfigurationFile(const char* path, const DocumentCheck& more = {});
// True when a problem stops the daemon from starting.
bool refusesStart(const std::vector<ConfigurationProblem>& problems);
// The line the checker prints and the daemon logs: "FILE:LINE:COLUMN: <key>: <reason>"
// ("FILE: ..." without a place), "warning: " before the key for a warning.
std::string problemLine(const char* path, const ConfigurationProblem& problem);

// The form of an AWS region name (eu-west-1, us-gov-west-1, cn-north-1): two lower-case
// letters, one or more hyphen-joined words of lower-case letters, and a number.
bool isRegionName(const std::string& text);
// An endpoint URL the wire clients can use: http:// or https://, a host, no blank or
// control character.
bool isEndpointUrl(const std::string& text);
