/*
 * Reads typed values out of JSON objects without throwing: a non-object, a missing key or a value
 * of the wrong type gives a default instead. readInt narrows any number or boolean to 32 bits, the
 * other readers build on the same lookup, and findMember walks a path of nested keys.
 */
#include "speech/ReadingRules.h"

#include <cmath>

namespace AwsServices {
namespace {

// Null when object is not an object or has no such key, so callers never throw on the shape of the
// input.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Keeps the low 32 bits, as a narrowing conversion of a 64-bit value does.
int32_t low32(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }

int32_t fromFloat(double value) {
    // Values beyond the 64-bit range (and NaN) have no truncated integer; they read as 0
    // instead of invoking an undefined conversion.
    if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) {
        return 0;
    }
    // Truncates toward zero, then keeps the low 32 bits: 4294967297.9 gives 4294967297, then 1;
    // -1.5 gives -1.
    return low32(static_cast<uint64_t>(static_cast<int64_t>(std::trunc(value))));
}

}  // namespace

int32_t readInt(const nlohmann::json& object, const char* key, int32_t defaultValue) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        return defaultValue;
    }
    switch (value->type()) {
        case nlohmann::json::value_t::number_integer:
            // Negative values wrap through uint64_t and back: -1 stays -1, while 4294967296 reads
            // as 0.
            return low32(static_cast<uint64_t>(value->get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return low32(value->get<uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fromFloat(value->get<double>());
        case nlohmann::json::value_t::boolean:
            return value->get<bool>() ? 1 : 0;
        default:
            return defaultValue;
    }
}

uint16_t readIndex(const nlohmann::json& object, const char* key) {
    // Keeps the low 16 bits of readInt's result: 65537 gives 1, -1 gives 65535.
    return static_cast<uint16_t>(static_cast<uint32_t>(readInt(object, key)));
}

bool readFlag(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    // A missing or non-boolean value reads as true, not false.
    return value != nullptr && value->is_boolean() ? value->get<bool>() : true;
}

std::string readText(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

const nlohmann::json* findMember(const nlohmann::json& root, std::initializer_list<const char*> path) {
    const nlohmann::json* node = &root;
    // An empty path returns root itself; any missing key or non-object step on the way gives null.
    for (const char* key : path) {
        node = member(*node, key);
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

}  // namespace AwsServices
