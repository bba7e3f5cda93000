// The client side's limits and sizes, read once from settings.networking at start-up (each
// key optional, with the default below) and handed to the listener. A plain value; read
// on any thread after start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct NetworkSettings {
    uint16_t listenPort = 0;
    bool reusePort = false;              // share the port with other processes (SO_REUSEPORT)
    size_t eventThreads = 8;             // at most this many event loops (one per usable core)
    size_t maxConnections = 10000;       // connections beyond it are closed at once
    size_t sendQueueBytes = 4u << 20;    // output waiting for one client before it is cut off
    int sendStallSecs = 10;              // output waiting with no byte taken for this long cuts a client off
    int messageTimeoutSecs = 60;         // a message begun but not completed within this closes the connection
    size_t teardownThreads = 4;          // threads that stop and destroy pipelines
};

// Reads the optional keys over the defaults (listenPort and reusePort are the caller's). False, with the
// key named in badKey, when a key is present but not a number in its allowed range.
bool readNetworkSettings(const nlohmann::json& document, NetworkSettings& settings, std::string& badKey);

// Event loops to run: the cores this process may use, at most settings.eventThreads, at least 1.
size_t eventLoopCount(const NetworkSettings& settings);
