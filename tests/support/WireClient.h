// A client of the daemon's framed protocol on 127.0.0.1, for the in-process daemon tests
// and the end-to-end tests alike: whole messages out (typed helpers for the common
// operations, raw bytes for broken ones), one message at a time in, and a pacer that
// pushes audio in 20 ms frames on a thread of its own. The test thread owns the client;
// only sending is shared with the pacer.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/MessageFraming.h"
#include "support/Loopback.h"

namespace testsupport {

inline std::vector<unsigned char> bytesOf(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The header's fields copied out of the packed wire struct (so they can be compared freely).
struct ReceivedHeader {
    uint8_t version;
    uint16_t flags;
    uint16_t opCode;
    uint16_t index;
    uint16_t length;
};

// A message as it came, header and whole payload.
struct ReceivedMessage {
    ReceivedHeader header;
    std::vector<unsigned char> payload;
};

// A result message read as the daemon's clients read it: the payload after its text prefix.
struct WireMessage {
    uint16_t type = 0;
    uint16_t index = 0;
    std::string data;
};

class WireClient {
public:
    // receiveBuffer > 0: a small socket buffer, so that the daemon's writes have to wait.
    explicit WireClient(uint16_t port, int receiveBuffer = 0) : fd_(connectLoopback(port, receiveBuffer)) {}
    ~WireClient() {
        stopAudio();
        closeNow();
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Closes the socket at once (unread data makes that a reset).
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Stops the pacer and ends both directions with the socket still open: the daemon reads
    // an orderly end.
    void hangUp() {
        stopAudio();
        shutdown(fd_, SHUT_RDWR);
    }

    bool sendBytes(const std::vector<unsigned char>& bytes) {
        return sendAll(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    bool sendRaw(const std::string& bytes) { return sendAll(bytes.data(), bytes.size()); }
    // One message; version other than the current one makes a message the daemon refuses.
    bool send(uint16_t opCode, const std::vector<unsigned char>& payload = {}, uint16_t flags = 0,
              uint8_t version = kMessageVersion) {
        std::vector<unsigned char> bytes(kMessageHeaderSize);
        buildMessageHeader(bytes.data(), flags, opCode, 0, static_cast<uint16_t>(payload.size()));
        bytes[0] = version;
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return sendBytes(bytes);
    }
    bool send(uint16_t opCode, const std::string& payload, uint16_t flags = 0, uint8_t version = kMessageVersion) {
        return send(opCode, bytesOf(payload), flags, version);
    }
    bool create(const nlohmann::json& request) { return send(OP_CREATE_PIPEPLINE, request.dump()); }
    bool sendCreate(const std::string& json) { return send(OP_CREATE_PIPEPLINE, bytesOf(json)); }
    bool pushPcm(const std::string& pcm) { return send(OP_PUSH_PIPELINE_PCM, std::string(1, '\0') + pcm); }
    bool sendPcm(const std::vector<unsigned char>& pcm, uint16_t flags = 0) {
        std::vector<unsigned char> payload{0};
        payload.insert(payload.end(), pcm.begin(), pcm.end());
        return send(OP_PUSH_PIPELINE_PCM, payload, flags);
    }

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

    // The next message from the daemon, or nothing after timeoutMs or at the end of the stream.
    std::optional<ReceivedMessage> receive(int timeoutMs = 5000) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0) return std::nullopt;
        MessageBuffer* buffer = getPooledBuffer();
        std::optional<ReceivedMessage> result;
        if (MessageHeader* header = readSocketMessage(fd_, buffer)) {
            const ReceivedHeader fields{header->version, header->flags, header->opCode, header->index, header->length};
            result = ReceivedMessage{fields, std::vector<unsigned char>(buffer->data + kMessageHeaderSize,
                                                                         buffer->data + buffer->length)};
        }
        releasePooledBuffer(buffer);
        return result;
    }
    // The next result message, or nothing after timeoutMs, at the end of the stream or when
    // the payload has no text prefix.
    std::optional<WireMessage> receiveResult(int timeoutMs) {
        const auto message = receive(timeoutMs);
        if (!message) return std::nullopt;
        size_t textLength = 0;
        if (!splitTextPrefixed(message->payload.data(), message->header.length, &textLength)) return std::nullopt;
        return WireMessage{message->header.opCode, message->header.index,
                           std::string(message->payload.begin() + static_cast<std::ptrdiff_t>(textLength) + 1,
                                       message->payload.end())};
    }
    // True when the daemon closes the connection within timeoutMs (data before the end is skipped).
    bool waitClosed(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char scratch[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            if (recv(fd_, scratch, sizeof scratch, 0) <= 0) return true;
        }
        return false;
    }
    // True when nothing at all arrives (no data, no end) for ms.
    bool quietFor(int ms) {
        pollfd entry{fd_, POLLIN, 0};
        return poll(&entry, 1, ms) == 0;
    }

private:
    bool sendAll(const char* bytes, size_t size) {
        std::lock_guard<std::mutex> lock(sendMutex_);  // whole messages from the pacer and the test
        size_t offset = 0;
        while (offset < size) {
            const ssize_t sent = ::send(fd_, bytes + offset, size - offset, MSG_NOSIGNAL);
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

}  // namespace testsupport
