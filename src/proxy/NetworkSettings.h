// The client side's address, access list, TLS files, limits and sizes, read once from
// settings.networking at start-up (each key optional, with the default below) and handed to
// the listener. A plain value (the TLS context it may carry is shared and read-only); read on
// any thread after start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/ClientAddresses.h"

class ClientTls;

// settings.networking.tls: the files that turn TLS on for every client connection.
struct TlsFiles {
    std::string certificate;         // PEM: the server's certificate, then its chain
    std::string key;                 // PEM: its private key (not encrypted)
    std::string clientCa;            // PEM: CAs whose client certificates are required; "" = none asked for
    int handshakeTimeoutSecs = 10;   // a handshake not done within this closes the connection
};

struct NetworkSettings {
    uint16_t listenPort = 0;
    std::string listenAddress = "0.0.0.0";   // an IPv4 or IPv6 literal; "::" takes IPv4 clients too
    std::vector<ClientRange> allowedClients;  // empty: every peer
    bool tlsEnabled = false;                  // settings.networking.tls is present
    TlsFiles tlsFiles;
    std::shared_ptr<const ClientTls> tls;     // made from tlsFiles at start-up; null: plain TCP
    bool reusePort = false;              // share the port with other processes (SO_REUSEPORT)
    size_t eventThreads = 8;             // at most this many event loops (one per usable core)
    size_t maxConnections = 10000;       // connections beyond it are closed at once
    size_t sendQueueBytes = 4u << 20;    // output waiting for one client before it is cut off
    int sendStallSecs = 10;              // output waiting with no byte taken for this long cuts a client off
    int messageTimeoutSecs = 60;         // a message begun but not completed within this closes the connection
    size_t teardownThreads = 4;          // threads that stop and destroy pipelines
};

// Reads the optional keys over the defaults (listenPort and reusePort are the caller's). False, with the
// key named in badKey, when a key is present but not of its type or in its allowed range: a
// listenAddress that is not an address literal, an allowedClients entry that is not a range
// (named with its index), a tls object without certificate or key. The TLS files are not
// opened here (see ClientTls).
bool readNetworkSettings(const nlohmann::json& document, NetworkSettings& settings, std::string& badKey);

// Event loops to run: the cores this process may use, at most settings.eventThreads, at least 1.
size_t eventLoopCount(const NetworkSettings& settings);
