// End-to-end helpers: start the real emulator and the real daemon on free loopback ports
// with a generated configuration, and a wire client that talks to the daemon over TCP.
// Used from the test thread (the audio pacer runs on a thread of its own).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "proxy/MessageFraming.h"

namespace e2e {

// A scratch folder, removed with its files at the end of the test.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vqx-e2e-XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~TempDir() {
        for (const auto& file : files_) unlink(file.c_str());
        rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string write(const std::string& name, const std::string& content) {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << content;
        files_.push_back(file);
        return file;
    }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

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

struct WireMessage {
    uint16_t type = 0;
    uint16_t index = 0;
    std::string data;  // the payload after its text prefix
};

// A client of the daemon on 127.0.0.1.
class WireClient {
public:
    explicit WireClient(uint16_t port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~WireClient() {
        stopAudio();
        if (fd_ >= 0) close(fd_);
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    void closeNow() {
        stopAudio();
        shutdown(fd_, SHUT_RDWR);
    }

    bool send(uint16_t opCode, const std::string& payload = "", uint16_t flags = 0, uint8_t version = kMessageVersion) {
        std::string bytes(kMessageHeaderSize, '\0');
        buildMessageHeader(reinterpret_cast<unsigned char*>(bytes.data()), flags, opCode, 0,
                           static_cast<uint16_t>(payload.size()));
        bytes[0] = static_cast<char>(version);
        bytes += payload;
        return sendAll(bytes);
    }
    bool sendRaw(const std::string& bytes) { return sendAll(bytes); }
    bool create(const nlohmann::json& request) { return send(OP_CREATE_PIPEPLINE, request.dump()); }
    bool pushPcm(const std::string& pcm) { return send(OP_PUSH_PIPELINE_PCM, std::string(1, '\0') + pcm); }

    // Pushes 20 ms frames (320 bytes) at real-time pace, or as fast as possible, on a thread
    // of its own until stopAudio() or maxFrames.
    void startAudio(bool realTime = true, size_t maxFrames = 100000) {
        pacing_ = true;
        pacer_ = std::thread([this, realTime, maxFrames] {
            const std::string frame(320, '\x11');
            auto next = std::chrono::steady_clock::now();
            for (size_t i = 0; i < maxFrames && pacing_.load(); ++i) {
                if (!pushPcm(frame)) break;
                if (realTime) std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
            }
        });
    }
    void stopAudio() {
        pacing_ = false;
        if (pacer_.joinable()) pacer_.join();
    }

    // The next message, or nothing after timeoutMs or when the connection ends.
    std::optional<WireMessage> receive(int timeoutMs = 15000) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0) return std::nullopt;
        MessageBuffer* buffer = getPooledBuffer();
        std::optional<WireMessage> result;
        if (MessageHeader* header = readSocketMessage(fd_, buffer)) {
            const auto* payload = buffer->data + kMessageHeaderSize;
            size_t textLength = 0;
            if (splitTextPrefixed(payload, header->length, &textLength)) {
                result = WireMessage{header->opCode, header->index,
                                     std::string(reinterpret_cast<const char*>(payload) + textLength + 1,
                                                 header->length - textLength - 1)};
            }
        }
        releasePooledBuffer(buffer);
        return result;
    }
    // True when the daemon closes the connection within timeoutMs.
    bool waitClosed(int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char scratch[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            if (recv(fd_, scratch, sizeof scratch, 0) <= 0) return true;
        }
        return false;
    }

private:
    bool sendAll(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(sendMutex_);  // whole messages from the pacer and the test
        size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            offset += static_cast<size_t>(sent);
        }
        return true;
    }

    int fd_ = -1;
    std::mutex sendMutex_;
    std::atomic<bool> pacing_{false};
    std::thread pacer_;
};

}  // namespace e2e
