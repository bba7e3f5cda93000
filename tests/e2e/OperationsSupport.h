// Helpers for the end-to-end tests of the operator's side: a daemon configured with its
// health and metrics endpoint, one-shot HTTP requests to that endpoint, and reading
// figures out of the Prometheus text. Used from the test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "E2eSupport.h"

namespace e2e {

// The daemon's configuration with the metrics endpoint on a free loopback port and the
// given drain.
inline nlohmann::json operationsConfiguration(const std::string& endpoint, int drainSecs) {
    nlohmann::json configuration = daemonConfiguration(endpoint);
    configuration["settings"]["general"]["drainSecs"] = drainSecs;
    configuration["settings"]["metrics"]["listen"] = "127.0.0.1:0";
    return configuration;
}

// The metrics port the daemon logged (0 when it did not within the time).
inline uint16_t metricsPort(ChildProcess& daemon) {
    if (auto line = daemon.waitForLine("(metrics port ", 15000)) return portAfter(*line, "(metrics port ");
    return 0;
}

struct HttpResult {
    int status = 0;  // 0: no answer
    std::string body;
};

// One GET on 127.0.0.1:port.
inline HttpResult httpGet(uint16_t port, const std::string& path) {
    HttpResult result;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return result;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[8192];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0) break;
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    if (answer.size() > 12) result.status = std::atoi(answer.c_str() + 9);
    const size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) result.body = answer.substr(end + 4);
    return result;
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

// Polls until done holds (true) or timeoutMs passes (false).
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace e2e
