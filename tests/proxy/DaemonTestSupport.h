// Helpers for the in-process daemon tests: a fake pipeline that records what the client
// layer asks of it, and a harness that runs the listener and the connection loops on a free
// loopback port with a recording logger installed (clients: support/WireClient.h).
// Everything here is safe to use from the test thread while the daemon's threads run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/ClientListener.h"
#include "proxy/ClientOperations.h"
#include "proxy/MessageFraming.h"
#include "shared/EventLoop.h"
#include "shared/ILogger.h"
#include "speech/IPipeline.h"
#include "support/RecordingLogger.h"
#include "support/WireClient.h"

namespace daemontest {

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
// When set, every n-th push pauses the connection's reading for a few milliseconds, as a
// pipeline with a full audio backlog does.
inline std::atomic<int> gPauseEveryPushes{0};

class FakePipeline : public AwsServices::IPipeline {
public:
    FakePipeline(AwsServices::PipelineConsumer consumer, EventLoop* loop) : consumer(consumer), loop_(loop) {}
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
        if (paused_) ++pushesWhilePaused;
        const int every = gPauseEveryPushes.load();
        if (every > 0 && flow_ != nullptr && loop_ != nullptr && ++pushes_ % every == 0) {
            paused_ = true;
            flow_->pauseInput();
            addReference();  // kept by the timer; the connection goes on with the next push
            loop_->runAfter(2, [this] {
                paused_ = false;
                if (!stopped) flow_->resumeInput();
                releaseReference();
            });
        }
        return 0;
    }
    void setInputFlow(AwsServices::PipelineInputFlow* flow) override { flow_ = flow; }
    void endAudio() override { audioEnded = true; }
    bool audioDone() override { return !holdLastResults.load(); }

    const AwsServices::PipelineConsumer consumer;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<size_t> pushesWhilePaused{0};
    std::atomic<bool> audioEnded{false};
    // While set, the pipeline says after endAudio that its last results are still to come.
    std::atomic<bool> holdLastResults{false};

private:
    std::mutex emitMutex_;
    EventLoop* const loop_;
    // Loop only.
    AwsServices::PipelineInputFlow* flow_ = nullptr;
    size_t pushes_ = 0;
    bool paused_ = false;
};

// {"source": ...} creates; {"fail": true} throws; {"null": true} returns no pipeline.
inline AwsServices::IPipeline* fakeCreate(const nlohmann::json& parameters, AwsServices::PipelineConsumer consumer,
                                          EventLoop* loop) {
    if (parameters.value("fail", false)) throw std::runtime_error("refused");
    if (parameters.value("null", false)) return nullptr;
    (void)parameters.at("source").get<std::string>();
    auto* pipeline = new FakePipeline(consumer, loop);
    pipeline->addReference();  // the services' reference, given back by fakeDestroy
    pipeline->addReference();  // the recorder's, so tests can still reach it afterwards
    gRecorder->created(pipeline);
    return pipeline;
}

inline void fakeDestroy(AwsServices::IPipeline* pipeline) {
    gRecorder->destroyed();
    pipeline->releaseReference();
}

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

    testsupport::RecordingLogger logger;
    PipelineRecorder recorder;
    std::atomic<bool> running{false};
    std::unique_ptr<ClientListener> listener;
    uint16_t port = 0;

private:
    ILogger* previousLogger_ = nullptr;
};

}  // namespace daemontest
