#include "proxy/NetworkSettings.h"

#include <sched.h>

#include <algorithm>

#include "proxy/Configuration.h"

namespace {

// An optional number key: absent leaves value alone; present must lie in the range and be
// of the form the configuration table gives it.
template <typename T>
bool readRange(const nlohmann::json& document, const char* path, T& value, std::string& badKey) {
    if (lookupValue(document, path) == nullptr) return true;
    double number = 0;
    if (!lookupKnownNumber(document, *findKnownKey(path), number)) {
        badKey = path;
        return false;
    }
    value = static_cast<T>(number);
    return true;
}

bool readString(const nlohmann::json& document, const char* key, std::string& value, std::string& badKey) {
    if (lookupValue(document, key) == nullptr) return true;
    if (!lookupString(document, key, value) || value.empty()) {
        badKey = key;
        return false;
    }
    return true;
}

bool readAddresses(const nlohmann::json& document, NetworkSettings& settings, std::string& badKey) {
    IpAddress address;
    if (!readString(document, "settings.networking.listenAddress", settings.listenAddress, badKey)) return false;
    if (!parseIpAddress(settings.listenAddress, address)) {
        badKey = "settings.networking.listenAddress";
        return false;
    }
    const char* listKey = "settings.networking.allowedClients";
    const nlohmann::json* list = lookupValue(document, listKey);
    if (list == nullptr) return true;
    if (!list->is_array()) {
        badKey = listKey;
        return false;
    }
    settings.allowedClients.clear();
    for (size_t i = 0; i < list->size(); ++i) {
        ClientRange range;
        const nlohmann::json& entry = (*list)[i];
        if (!entry.is_string() || !parseClientRange(entry.get<std::string>(), range)) {
            badKey = std::string(listKey) + "[" + std::to_string(i) + "]";
            return false;
        }
        settings.allowedClients.push_back(range);
    }
    return true;
}

bool readTlsFiles(const nlohmann::json& document, NetworkSettings& settings, std::string& badKey) {
    const nlohmann::json* tls = lookupValue(document, "settings.networking.tls");
    if (tls == nullptr) return true;
    if (!tls->is_object()) {
        badKey = "settings.networking.tls";
        return false;
    }
    settings.tlsEnabled = true;
    TlsFiles& files = settings.tlsFiles;
    for (const char* key : {"settings.networking.tls.certificate", "settings.networking.tls.key"}) {
        if (lookupValue(document, key) == nullptr) {
            badKey = key;
            return false;
        }
    }
    return readString(document, "settings.networking.tls.certificate", files.certificate, badKey) &&
           readString(document, "settings.networking.tls.key", files.key, badKey) &&
           readString(document, "settings.networking.tls.clientCa", files.clientCa, badKey) &&
           readRange(document, "settings.networking.tls.handshakeTimeoutSecs", files.handshakeTimeoutSecs, badKey);
}

}  // namespace

bool readNetworkSettings(const nlohmann::json& document, NetworkSettings& settings, std::string& badKey) {
    return readAddresses(document, settings, badKey) && readTlsFiles(document, settings, badKey) &&
           readRange(document, "settings.networking.eventThreads", settings.eventThreads, badKey) &&
           readRange(document, "settings.networking.maxConnections", settings.maxConnections, badKey) &&
           readRange(document, "settings.networking.sendQueueBytes", settings.sendQueueBytes, badKey) &&
           readRange(document, "settings.networking.sendStallSecs", settings.sendStallSecs, badKey) &&
           readRange(document, "settings.networking.messageTimeoutSecs", settings.messageTimeoutSecs, badKey) &&
           readRange(document, "settings.networking.teardownThreads", settings.teardownThreads, badKey);
}

size_t eventLoopCount(const NetworkSettings& settings) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    size_t usable = 1;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        usable = static_cast<size_t>(CPU_COUNT(&cores));
    const size_t wanted = std::min(usable, settings.eventThreads);
    return wanted > 0 ? wanted : 1;
}
