#include "proxy/Configuration.h"

#include <string_view>

#include "shared/Utilities.h"

namespace {

// The whole part of a floating-point number, or false when it is not finite or does not
// fit a signed 64-bit integer (converting such a value would be undefined behaviour).
bool truncateToInt64(double number, int64_t& value) {
    constexpr double kLowest = -9223372036854775808.0;  // -2^63, exactly representable
    constexpr double kBeyond = 9223372036854775808.0;   // 2^63
    if (!(number >= kLowest && number < kBeyond)) return false;
    value = static_cast<int64_t>(number);
    return true;
}

bool toInt64(const nlohmann::json& node, int64_t& value) {
    switch (node.type()) {
        case nlohmann::json::value_t::number_integer:
            value = node.get<int64_t>();
            return true;
        case nlohmann::json::value_t::number_unsigned:
            // Taken unchanged; values above the signed range keep their low 64 bits.
            value = static_cast<int64_t>(node.get<uint64_t>());
            return true;
        case nlohmann::json::value_t::number_float:
            return truncateToInt64(node.get<double>(), value);
        case nlohmann::json::value_t::boolean:
            value = node.get<bool>() ? 1 : 0;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool parseConfigurationText(const std::string& text, nlohmann::json& document) {
    // No callback, no exceptions, comments rejected; the lexer skips a leading UTF-8 BOM and
    // the parser rejects anything but white space after the value.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
    if (parsed.is_discarded()) return false;
    document = std::move(parsed);
    return true;
}

bool loadConfiguration(const char* path, nlohmann::json& document) {
    if (path == nullptr) return false;
    return parseConfigurationText(readTextFile(path), document);
}

const nlohmann::json* lookupValue(const nlohmann::json& document, const std::string& path) {
    const nlohmann::json* node = &document;
    std::string_view rest(path);
    for (;;) {
        const size_t dot = rest.find('.');
        const std::string_view key = rest.substr(0, dot);
        if (!node->is_object()) return nullptr;
        const auto member = node->find(key);
        if (member == node->end()) return nullptr;
        node = &*member;
        if (dot == std::string_view::npos) return node;
        rest.remove_prefix(dot + 1);
    }
}

bool lookupInt64(const nlohmann::json& document, const std::string& path, int64_t& value) {
    const nlohmann::json* node = lookupValue(document, path);
    return node != nullptr && toInt64(*node, value);
}

bool lookupInt32(const nlohmann::json& document, const std::string& path, int32_t& value) {
    int64_t wide = 0;
    if (!lookupInt64(document, path, wide)) return false;
    value = static_cast<int32_t>(wide);
    return true;
}

bool lookupUint16(const nlohmann::json& document, const std::string& path, uint16_t& value) {
    int64_t wide = 0;
    if (!lookupInt64(document, path, wide)) return false;
    value = static_cast<uint16_t>(wide);
    return true;
}

bool lookupString(const nlohmann::json& document, const std::string& path, std::string& value) {
    const nlohmann::json* node = lookupValue(document, path);
    if (node == nullptr || !node->is_string()) return false;
    value = node->get<std::string>();
    return true;
}
