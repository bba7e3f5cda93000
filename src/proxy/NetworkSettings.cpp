#include "proxy/NetworkSettings.h"

#include <sched.h>

#include <algorithm>

#include "proxy/Configuration.h"

namespace {

// An optional key: absent leaves value alone; present must be a number in [low, high].
template <typename T>
bool readRange(const nlohmann::json& document, const char* key, int64_t low, int64_t high, T& value,
               std::string& badKey) {
    if (lookupValue(document, key) == nullptr) return true;
    int64_t number = 0;
    if (!lookupInt64(document, key, number) || number < low || number > high) {
        badKey = key;
        return false;
    }
    value = static_cast<T>(number);
    return true;
}

}  // namespace

bool readNetworkSettings(const nlohmann::json& document, NetworkSettings& settings, std::string& badKey) {
    return readRange(document, "settings.networking.eventThreads", 1, 1024, settings.eventThreads, badKey) &&
           readRange(document, "settings.networking.maxConnections", 1, 10000000, settings.maxConnections, badKey) &&
           readRange(document, "settings.networking.sendQueueBytes", 65536, int64_t{1} << 32, settings.sendQueueBytes,
                     badKey) &&
           readRange(document, "settings.networking.sendStallSecs", 1, 3600, settings.sendStallSecs, badKey) &&
           readRange(document, "settings.networking.messageTimeoutSecs", 1, 86400, settings.messageTimeoutSecs,
                     badKey) &&
           readRange(document, "settings.networking.teardownThreads", 1, 256, settings.teardownThreads, badKey);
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
