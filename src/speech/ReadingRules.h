// The lenient readers of optional create-pipeline and configuration members: they never
// throw and fall back to a default for a missing member, a member of the wrong type or a
// container that is not an object. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace AwsServices {

// Integer, floating point (truncated toward zero) or boolean, as a signed 32-bit number.
int32_t readInt(const nlohmann::json& object, const char* key, int32_t defaultValue = 0);
// readInt reduced to its low 16 bits.
uint16_t readIndex(const nlohmann::json& object, const char* key);
// A boolean gives its value; anything else gives true.
bool readFlag(const nlohmann::json& object, const char* key);
// A string gives its value; anything else gives "".
std::string readText(const nlohmann::json& object, const char* key);

// Follows a path of object keys; null when a step is missing or not an object.
const nlohmann::json* findMember(const nlohmann::json& root, std::initializer_list<const char*> path);

}  // namespace AwsServices
