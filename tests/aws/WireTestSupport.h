// Small helpers of the wire client tests: loopback sockets that refuse or never answer,
// a one-shot waitable flag, a recorder of one streaming call, and the process's thread count.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aws/ServiceClients.h"
#include "support/ProcessProbe.h"

namespace wiretest {

// Set once from any thread; waited for with a time-out.
class Signal {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait(int timeoutMs, int count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Records everything one streaming call reports.
struct StreamRecorder {
    std::mutex mutex;  // guards the fields below
    std::vector<std::string> transcripts;  // "partial:<text>" / "final:<text>"
    std::vector<awswire::AwsError> errors;
    std::optional<awswire::Outcome<awswire::NoResult>> outcome;
    awswire::AudioStream* stream = nullptr;
    bool eventAfterEnd = false;
    Signal ended;

    awswire::StartStreamTranscriptionHandler handler() {
        awswire::StartStreamTranscriptionHandler h;
        h.onTranscriptEvent = [this](const awswire::TranscriptEvent& event) {
            std::lock_guard<std::mutex> lock(mutex);
            eventAfterEnd |= outcome.has_value();
            for (const auto& result : event.results)
                for (const auto& alternative : result.alternatives)
                    transcripts.push_back((result.isPartial ? "partial:" : "final:") + alternative.transcript);
        };
        h.onError = [this](const awswire::AwsError& error) {
            std::lock_guard<std::mutex> lock(mutex);
            eventAfterEnd |= outcome.has_value();
            errors.push_back(error);
        };
        return h;
    }
    awswire::StreamReadyHandler ready() {
        return [this](awswire::AudioStream& audio) {
            std::lock_guard<std::mutex> lock(mutex);
            stream = &audio;
        };
    }
    awswire::StreamResponseHandler done() {
        return [this](const awswire::Outcome<awswire::NoResult>& result) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                outcome.emplace(result);
            }
            ended.set();
        };
    }
};

// A socket listening on 127.0.0.1 at an ephemeral port that accepts connections, holds
// them open and never sends a byte. accepted() signals each connection.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int connection = ::accept(fd_, nullptr, nullptr);
                if (connection < 0) return;  // the listener was shut down
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    connections_.push_back(connection);
                }
                accepted_.set();
            }
        });
    }
    ~SilentListener() { close(); }
    void close() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
        acceptor_.join();
        ::close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        for (int connection : connections_) ::close(connection);
        connections_.clear();
    }
    Signal& accepted() { return accepted_; }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    Signal accepted_;
    std::mutex mutex_;  // guards connections_
    std::vector<int> connections_;
    std::thread acceptor_;
};

// An endpoint on which nothing listens: the port of a closed listener.
inline std::string refusedEndpoint() {
    SilentListener listener;
    std::string endpoint = listener.endpoint();
    listener.close();
    return endpoint;
}

inline int threadCount() { return testsupport::readFigures(getpid()).threads; }

// Ended threads leave /proc a moment after their join; waits until the count drops.
inline bool threadCountReturnsTo(int expected, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (threadCount() > expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace wiretest
