// The daemon's one reading of its configuration file, shared by --check-config and start-up:
// the configuration checker's problems plus those that only the daemon's own parsers and the
// files the configuration names show (the metrics address, the TLS files, the CA file). So a
// file the checker passes is one the daemon starts with. Called on the main thread before
// anything else starts; the result is a plain value.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/Configuration.h"
#include "proxy/NetworkSettings.h"

struct DaemonConfiguration {
    bool loaded = false;       // the file was read and is one JSON value
    nlohmann::json document;   // the process-wide configuration document, once loaded
    StartupSettings startup;   // filled when nothing refuses the start
    NetworkSettings network;   // likewise, with its TLS context when TLS is configured
};

// Reads path as the daemon does and returns every problem (ProblemLevel says which stop
// the start). When none refuses it, configuration holds what the daemon runs with.
std::vector<ConfigurationProblem> readDaemonConfiguration(const char* path, DaemonConfiguration& configuration);
