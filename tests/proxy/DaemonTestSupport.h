// Helpers for the in-process daemon tests: a logger that records lines for assertions, a
// fake pipeline that records what the client layer asks of it, a harness that runs the
// listener and the connection loops on a free loopback port, and a TCP test client.
// Everything here is safe to use from the test thread while the daemon's threads run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/ClientListener.h"
#include "proxy/ClientOperations.h"
#include "proxy/MessageFraming.h"
#include "shared/ILogger.h"
#include "speech/IPipeline.h"

namespace daemontest {

// Records every line as "<letter> <tag>: <text>".
class RecordingLogger : public ILogger {
public:
    void d(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record('D', tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record('I', tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record('W', tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record('E', tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record('F', tag, format, args);
        va_end(args);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return findLocked(text, 0) != npos;
    }
    // Waits until a line holding text has been logged.
    bool waitFor(const std::string& text, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return findLocked(text, 0) != npos; });
    }
    // Index of the first line holding text at or after from, or npos.
    size_t find(const std::string& text, size_t from = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        return findLocked(text, from);
    }
    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    void record(char letter, const char* tag, const char* format, va_list args) {
        char text[4096];
        vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(1, letter) + " " + tag + ": " + text);
        changed_.notify_all();
    }
    size_t findLocked(const std::string& text, size_t from) {
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return i;
        return npos;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

struct PushRecord {
    size_t count;
    unsigned short flags;
    std::vector<unsigned char> bytes;
};

// What the fake pipeline services saw, shared by every fake pipeline of a test.
class PipelineRecorder {
public:
    void created(AwsServices::IPipeline* pipeline) {
        std::lock_guard<std::mutex> lock(mutex_);
        pipelines_.push_back(pipeline);
        changed_.notify_all();
    }
    void destroyed() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++destroyed_;
        changed_.notify_all();
    }
    void pushed(PushRecord record) {
        std::lock_guard<std::mutex> lock(mutex_);
        pushes_.push_back(std::move(record));
    }
    std::vector<PushRecord> pushes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pushes_;
    }
    size_t destroyedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroyed_;
    }
    bool waitForDestroyed(size_t count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return destroyed_ >= count; });
    }
    // The n-th pipeline created (0-based), once it exists.
    AwsServices::IPipeline* waitForPipeline(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pipelines_.size() > n; });
        return pipelines_.size() > n ? pipelines_[n] : nullptr;
    }
    // Gives back the extra reference the recorder keeps so tests may still call a
    // destroyed pipeline's consumer.
    void releaseAll() {
        std::vector<AwsServices::IPipeline*> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all.swap(pipelines_);
        }
        for (auto* p : all) p->releaseReference();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AwsServices::IPipeline*> pipelines_;  // guarded by mutex_
    std::vector<PushRecord> pushes_;                  // guarded by mutex_
    size_t destroyed_ = 0;                            // guarded by mutex_
};

inline PipelineRecorder* gRecorder = nullptr;
// How long a fake pipeline's stop takes, like one waiting for a service that is slow to answer.
inline std::atomic<int> gStopDelayMs{0};

class FakePipeline : public AwsServices::IPipeline {
public:
    explicit FakePipeline(AwsServices::PipelineConsumer consumer) : consumer(consumer) {}
    void start() override { started = true; }
    void stop() override {
        if (const int delay = gStopDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::lock_guard<std::mutex> lock(emitMutex_);  // an emission under way ends first
        stopped = true;
    }
    // Hands a result to the consumer as a pipeline's event thread would. Like a real pipeline
    // it makes no call once stop() has begun until it is detached from its connection; a
    // late event after that reaches the consumer with no connection to go to.
    void emit(uint16_t type, const std::vector<unsigned char>& data, uint16_t index) {
        std::lock_guard<std::mutex> lock(emitMutex_);
        if (stopped && getUserData() != nullptr) return;
        consumer(this, type, data.data(), data.size(), "", index);
    }
    int pushPcm(const unsigned char* pcm, size_t count, int, unsigned short flags) override {
        gRecorder->pushed({count, flags, pcm ? std::vector<unsigned char>(pcm, pcm + count) : std::vector<unsigned char>{}});
        return 0;
    }

    const AwsServices::PipelineConsumer consumer;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};

private:
    std::mutex emitMutex_;
};

// {"source": ...} creates; {"fail": true} throws; {"null": true} returns no pipeline.
inline AwsServices::IPipeline* fakeCreate(const nlohmann::json& parameters, AwsServices::PipelineConsumer consumer,
                                          EventLoop* /*loop*/) {
    if (parameters.value("fail", false)) throw std::runtime_error("refused");
    if (parameters.value("null", false)) return nullptr;
    (void)parameters.at("source").get<std::string>();
    auto* pipeline = new FakePipeline(consumer);
    pipeline->addReference();  // the services' reference, given back by fakeDestroy
    pipeline->addReference();  // the recorder's, so tests can still reach it afterwards
    gRecorder->created(pipeline);
    return pipeline;
}

inline void fakeDestroy(AwsServices::IPipeline* pipeline) {
    gRecorder->destroyed();
    pipeline->releaseReference();
}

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

struct ReceivedMessage {
    ReceivedHeader header;
    std::vector<unsigned char> payload;
};

// A client on 127.0.0.1 that speaks the wire format.
class TestClient {
public:
    explicit TestClient(uint16_t port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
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
    ~TestClient() { closeNow(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool sendBytes(const std::vector<unsigned char>& bytes) {
        size_t offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            offset += static_cast<size_t>(sent);
        }
        return true;
    }
    bool send(uint16_t opCode, const std::vector<unsigned char>& payload = {}, uint16_t flags = 0,
              uint8_t version = kMessageVersion) {
        std::vector<unsigned char> bytes(kMessageHeaderSize);
        buildMessageHeader(bytes.data(), flags, opCode, 0, static_cast<uint16_t>(payload.size()));
        bytes[0] = version;
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return sendBytes(bytes);
    }
    bool sendCreate(const std::string& json) { return send(OP_CREATE_PIPEPLINE, bytesOf(json)); }
    bool sendPcm(const std::vector<unsigned char>& pcm, uint16_t flags = 0) {
        std::vector<unsigned char> payload{0};
        payload.insert(payload.end(), pcm.begin(), pcm.end());
        return send(OP_PUSH_PIPELINE_PCM, payload, flags);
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
    // True when the daemon closes the connection within timeoutMs (data before the end is skipped).
    bool waitClosed(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        unsigned char scratch[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            const ssize_t got = recv(fd_, scratch, sizeof scratch, 0);
            if (got <= 0) return true;
        }
        return false;
    }
    // True when nothing at all arrives (no data, no end) for ms.
    bool quietFor(int ms) {
        pollfd entry{fd_, POLLIN, 0};
        return poll(&entry, 1, ms) == 0;
    }

private:
    int fd_ = -1;
};

// Runs the client layer in-process: recording logger, fake pipelines, the connection loops
// and the listener on a free port. Tear-down follows the daemon's own shutdown order.
class DaemonHarness {
public:
    explicit DaemonHarness(NetworkSettings settings = {}) {
        previousLogger_ = globalLogger;
        globalLogger = &logger;
        gRecorder = &recorder;
        setPipelineServices({&fakeCreate, &fakeDestroy});
        running.store(true);
        settings.listenPort = 0;
        listener = std::make_unique<ClientListener>(running, settings);
        if (listener->start()) port = listener->waitUntilListening(5000);
    }
    ~DaemonHarness() { stop(); }
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    // Clears the running flag, waits for the listener and the connections.
    bool stop(int connectionTimeoutMs = 4000) {
        if (!listener) return true;
        running.store(false);
        listener->join();
        const bool ended = listener->endConnections(connectionTimeoutMs);
        if (ended) listener.reset();
        else (void)listener.release();  // a teardown may still use it
        recorder.releaseAll();
        setPipelineServices(defaultPipelineServices());
        gRecorder = nullptr;
        globalLogger = previousLogger_;
        return ended;
    }
    // Waits until every message read so far has been handled and no pipeline is being torn down.
    void drain() { listener->loops().drain(); }

    RecordingLogger logger;
    PipelineRecorder recorder;
    std::atomic<bool> running{false};
    std::unique_ptr<ClientListener> listener;
    uint16_t port = 0;

private:
    ILogger* previousLogger_ = nullptr;
};

}  // namespace daemontest
