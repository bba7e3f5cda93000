// Helpers for the end-to-end tests of the operator's side: a daemon configured with its
// health and metrics endpoint, and reading figures out of the Prometheus text (requests to
// the endpoint: testsupport::httpGet). Used from the test thread.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "support/Loopback.h"
#include "support/ServerProcesses.h"

namespace e2e {

// The daemon's configuration with the metrics endpoint on a free loopback port and the
// given drain.
inline nlohmann::json operationsConfiguration(const std::string& endpoint, int drainSecs) {
    nlohmann::json configuration = testsupport::daemonConfiguration(endpoint);
    configuration["settings"]["general"]["drainSecs"] = drainSecs;
    configuration["settings"]["metrics"]["listen"] = "127.0.0.1:0";
    return configuration;
}

// The metrics port the daemon logged (0 when it did not within the time).
inline uint16_t metricsPort(testsupport::ChildProcess& daemon) {
    if (auto line = daemon.waitForLine("(metrics port ", 15000)) return testsupport::portAfter(*line, "(metrics port ");
    return 0;
}

// The value of the sample named exactly series ("name" or "name{labels}"), if present.
inline std::optional<double> metricValue(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
}

}  // namespace e2e
