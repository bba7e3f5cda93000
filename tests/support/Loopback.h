// Plain TCP on 127.0.0.1 for tests: a connected socket, one HTTP GET, and polling until a
// condition holds. Free functions with no shared state; any thread may call them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// A socket connected to 127.0.0.1:port, or -1. receiveBuffer > 0 sets a small socket
// buffer before connecting, so that the server's writes have to wait for the test.
inline int connectLoopback(uint16_t port, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port of 127.0.0.1 that was free a moment ago (for a program the test starts on it), or 0.
inline uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

struct HttpResult {
    int status = 0;  // 0: no answer
    std::string body;
};

// One GET on 127.0.0.1:port.
inline HttpResult httpGet(uint16_t port, const std::string& path) {
    HttpResult result;
    const int fd = connectLoopback(port);
    if (fd < 0) return result;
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

// Polls every 50 ms until done holds (true) or timeoutMs passes (false).
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace testsupport
