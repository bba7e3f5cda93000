// The real emulator and the real daemon as child processes on free loopback ports, started
// with a generated configuration in a scratch folder, for the end-to-end and fault tests.
// The programs come from LOCALAWS_PATH and VQXGATED_PATH, which the test program defines.
// Used from the test thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace testsupport {

inline uint16_t portAfter(const std::string& line, const std::string& marker) {
    const auto at = line.rfind(marker);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(line.c_str() + at + marker.size()));
}

// The local AWS emulator on a free port.
class Emulator {
public:
    explicit Emulator(TempDir& dir, const nlohmann::json& script = nlohmann::json::object()) {
        std::vector<std::string> args{"--host", "127.0.0.1", "--port", "0"};
        if (!script.empty()) {
            args.push_back("--script");
            args.push_back(dir.write("script.json", script.dump()));
        }
        process = std::make_unique<ChildProcess>(LOCALAWS_PATH, args);
        if (auto line = process->waitForLine("listening on ", 15000)) port = portAfter(*line, ":");
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<ChildProcess> process;
    uint16_t port = 0;
};

inline nlohmann::json daemonConfiguration(const std::string& endpoint, int maxRunSecs = 0) {
    return {{"settings",
             {{"general", {{"maxRunSecs", maxRunSecs}}},
              {"networking", {{"listenPort", 0}}},
              {"aws",
               {{"endpointOverride", endpoint},
                {"authentication",
                 {{"accessKey", "AKIDLOCALAWS"}, {"secretKey", "localaws-secret-key"}, {"region", "us-east-1"}}}}}}}};
}

// The daemon, started with a configuration file; debug lines on, colours off.
class Daemon {
public:
    Daemon(TempDir& dir, const nlohmann::json& configuration) : Daemon(std::vector<std::string>{
                                                                      dir.write("daemon.json", configuration.dump())}) {}
    explicit Daemon(const std::vector<std::string>& args) {
        process = std::make_unique<ChildProcess>(VQXGATED_PATH, args,
                                                 std::vector<std::string>{"CORVEL_LOG_LEVEL=4", "CORVEL_LOG_USE_COLORS=no"});
    }
    // A daemon process the caller started itself (for example under a profiler).
    explicit Daemon(std::unique_ptr<ChildProcess> started) : process(std::move(started)) {}
    // Waits until the daemon accepts clients and returns its port (0 on time-out).
    uint16_t waitReady() {
        if (auto line = process->waitForLine("listening on port ", 15000)) port = portAfter(*line, "listening on port ");
        return port;
    }

    std::unique_ptr<ChildProcess> process;
    uint16_t port = 0;
};

}  // namespace testsupport
