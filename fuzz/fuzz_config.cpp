// Feeds arbitrary text to the strict configuration parser and the checker and, when it
// parses, runs every lookup the daemon makes plus lookups built from the document's own
// member names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy/Configuration.h"

namespace {

const char* const kPaths[] = {
    "settings.general.maxRunSecs",           "settings.networking.listenPort",
    "settings.aws.logging.level",            "settings.aws.authentication.accessKey",
    "settings.aws.authentication.secretKey", "settings.aws.authentication.region",
    "settings.aws.synthesis.mapping",        "",
    "settings..general",                     ".",
};

void lookupEverything(const nlohmann::json& document, const std::string& path) {
    int64_t wide = 0;
    int32_t narrow = 0;
    uint16_t port = 0;
    std::string text;
    const bool found = lookupValue(document, path) != nullptr;
    const bool isNumber = lookupInt64(document, path, wide);
    if (lookupInt32(document, path, narrow) != isNumber || lookupUint16(document, path, port) != isNumber) std::abort();
    if ((isNumber || lookupString(document, path, text)) && !found) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The checker walks the same text with its own reader: every problem it reports has a
    // message, and a text that does not parse is reported.
    const std::vector<ConfigurationProblem> problems = checkConfigurationText(text);
    for (const ConfigurationProblem& problem : problems) {
        if (problem.message.empty()) std::abort();
    }
    nlohmann::json document;
    if (!parseConfigurationText(text, document)) {
        if (problems.empty()) std::abort();
        if (!document.is_null()) std::abort();  // a failed parse leaves the document alone
        return 0;
    }
    for (const char* path : kPaths) lookupEverything(document, path);
    if (!document.is_object()) return 0;
    for (const auto& [key, value] : document.items()) {
        lookupEverything(document, key);
        if (!value.is_object()) continue;
        for (const auto& inner : value.items()) lookupEverything(document, key + "." + inner.key());
    }
    return 0;
}
