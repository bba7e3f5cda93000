// The daemon's one configuration source: a JSON file read once at start-up under a file
// lock, parsed strictly, and looked up by dotted key paths with the documented number
// conversions. Loading happens on the main thread; the document is read-only afterwards,
// so readers on any thread need no lock.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Reads and parses path. False (document untouched) when the file is missing, unreadable,
// empty or not one strict JSON value.
bool loadConfiguration(const char* path, nlohmann::json& document);
// The parsing half of loadConfiguration: strict RFC 8259, a leading UTF-8 byte-order mark
// accepted, no comments, nothing but white space after the value, the last of duplicate
// member names kept. False (document untouched) on any error, the empty text included.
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
