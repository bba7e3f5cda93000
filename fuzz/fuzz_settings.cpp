// The network and start-up settings and the configuration checker, fed arbitrary text:
// whatever the document holds, each reader answers with settings or the key at fault, and
// the checker lists problems without ever quoting a value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/Configuration.h"
#include "proxy/NetworkSettings.h"

namespace {
const char* const kValue = "fuzz-secret-value-never-quoted";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const ConfigurationProblem& problem : checkConfigurationText(text)) {
        if (problem.message.empty()) std::abort();
    }
    nlohmann::json document;
    if (!parseConfigurationText(text, document)) return 0;
    NetworkSettings network;
    std::string badKey;
    if (!readNetworkSettings(document, network, badKey) && badKey.empty()) std::abort();
    StartupSettings startup;
    badKey.clear();
    if (!readStartupSettings(document, startup, badKey) && badKey.empty()) std::abort();
    // A secret planted as a value is never quoted by the checker.
    try {
        document["settings"]["aws"]["authentication"]["secretKey"] = kValue;
        document["settings"]["networking"]["listenAddress"] = kValue;
    } catch (const nlohmann::json::exception&) {
        return 0;  // a member on the way is not an object
    }
    for (const ConfigurationProblem& problem : checkConfigurationText(document.dump()))
        if (problem.message.find(kValue) != std::string::npos) std::abort();
    return 0;
}
