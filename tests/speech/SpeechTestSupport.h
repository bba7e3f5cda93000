// Test support for the speech services: a recording logger installed as globalLogger, a
// recorder behind the plain-function consumer, the event loop the pipelines live on (as a
// connection's loop in the daemon), and in-memory doubles of the three service clients
// whose test side delivers transcript events, errors and ends of calls in order on the
// pipeline's loop. Shared by the speech tests; every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/ServiceClients.h"
#include "shared/EventLoop.h"
#include "shared/ILogger.h"
#include "speech/IPipeline.h"
#include "support/RecordingLogger.h"

namespace AwsServices {
class Pipeline;
}

namespace speechtest {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 10000;  // generous: sanitizer builds are slow

// The loop the test's pipelines live on; the test thread hands work to it and waits.
class PipelineLoop {
public:
    PipelineLoop();
    ~PipelineLoop();
    EventLoop* get() { return &loop_; }
    // Runs task on the loop and returns once it has run.
    void run(const std::function<void()>& task);
    // Returns once everything posted to the loop before the call has run.
    void settle() { run([] {}); }
    // Creates a pipeline on the loop, as a connection does, with its output going to the
    // OutputRecorder; rethrows what the creation threw.
    AwsServices::Pipeline* create(const nlohmann::json& parameters);

private:
    EventLoop loop_;
};

using testsupport::LogLine;
using testsupport::RecordingLogger;

struct Output {
    AwsServices::IPipeline* pipeline;
    unsigned short type;
    std::string bytes;
    unsigned short idx;
};

// Receives what every pipeline hands to its consumer (consumer() is the function pointer).
class OutputRecorder {
public:
    OutputRecorder();
    ~OutputRecorder();
    static void consumer(AwsServices::IPipeline* pipeline, unsigned short type, const unsigned char* bytes,
                         unsigned long length, const char* text, unsigned short idx);
    std::vector<Output> outputs() const;
    void clear();
    bool waitForCount(size_t count, int timeoutMs = kWaitMs) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Output> outputs_;  // guarded by mutex_
};

// ---- Transcribe Streaming double ----
class FakeAudioStream : public awswire::AudioStream {
public:
    bool writeAudioEvent(const uint8_t* bytes, size_t count) override;
    bool flush() override;
    void setEofInput() override;

    std::string audio() const;
    size_t events() const;
    size_t flushes() const;
    bool eof() const;
    size_t writesAfterEof() const;
    // While set, writes are refused as a full queue refuses them.
    void setRefusing(bool refusing);

private:
    mutable std::mutex mutex_;
    bool refusing_ = false;
    std::string audio_;
    size_t events_ = 0;
    size_t flushes_ = 0;
    bool eof_ = false;
    size_t writesAfterEof_ = 0;
};

struct FakeCall {
    awswire::StartStreamTranscriptionRequest request;
    awswire::StartStreamTranscriptionHandler handler;
    awswire::StreamResponseHandler responseHandler;
    FakeAudioStream stream;
    bool ended = false;  // guarded by the owning core's mutex
};

// The test's side of one fake transcription client; outlives the client.
class FakeTranscribeCore : public std::enable_shared_from_this<FakeTranscribeCore> {
public:
    // loop: where the callbacks run (the client's stream loop); null: on the core's thread.
    explicit FakeTranscribeCore(EventLoop* loop = nullptr);
    ~FakeTranscribeCore();

    size_t callCount() const;
    bool waitForCalls(size_t count, int timeoutMs = kWaitMs) const;
    std::shared_ptr<FakeCall> call(size_t index) const;

    // Delivered in order, on the stream loop (each waits for the one before to have run).
    void sendTranscript(size_t call, awswire::TranscriptEvent event);
    void sendError(size_t call, awswire::AwsError error);
    void endCall(size_t call, awswire::Outcome<awswire::NoResult> outcome);
    // Waits until everything sent so far has been delivered and the reply steps it queued
    // have run (except those waiting for the voice catalogue).
    void drain();

    // Client side.
    void start(const awswire::StartStreamTranscriptionRequest& request,
               const awswire::StartStreamTranscriptionHandler& handler, const awswire::StreamReadyHandler& ready,
               const awswire::StreamResponseHandler& response);
    void shutdown();
    // The client is destroyed: without a loop runs what is queued, then no callback ever
    // again; with a loop (called there) drops what is queued.
    void close();

private:
    void post(std::function<void()> task);
    void worker();

    void deliver(std::function<void()>& task);

    EventLoop* const loop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<FakeCall>> calls_;  // guarded by mutex_
    bool deliveryClosed_ = false;                   // guarded by mutex_
    uint64_t delivered_ = 0;                        // guarded by mutex_: loop deliveries done
    uint64_t postedDeliveries_ = 0;                 // the worker thread only
    std::deque<std::function<void()>> queue_;       // guarded by mutex_
    size_t running_ = 0;                            // guarded by mutex_
    bool closing_ = false;                          // guarded by mutex_
    bool shutDown_ = false;                         // guarded by mutex_
    std::thread thread_;
};

// ---- Translate and Polly doubles ----
struct ServiceBehaviour {
    std::mutex mutex;  // guards every member below
    // Default: "[" + target + "]" + text.
    std::function<awswire::Outcome<awswire::TranslateTextResult>(const awswire::TranslateTextRequest&)> translate;
    std::vector<awswire::Voice> voices;
    bool describeFails = false;
    bool describeBlocks = false;   // describeVoices waits until released or shut down
    bool synthesizeBlocks = false; // synthesizeSpeech waits until shut down
    bool translateBlocks = false;  // translateText waits until released or shut down
    bool translateReleased = false;
    bool synthesizeFails = false;
    bool synthesizeEmpty = false;
    // When set, asked before each call; an error it returns is that call's outcome.
    std::function<std::optional<awswire::AwsError>()> describeFault;
    std::function<std::optional<awswire::AwsError>()> synthesizeFault;
    std::condition_variable released;
    bool describeReleased = false;
    size_t describeCount = 0;
    std::vector<awswire::TranslateTextRequest> translations;
    std::vector<awswire::SynthesizeSpeechRequest> syntheses;
    size_t blockedCalls = 0;
    std::condition_variable blockedChanged;
};

// The clip the Polly double returns for a request.
std::string fakeClip(const std::string& text, int voiceId);
awswire::Voice makeVoice(const std::string& name, const std::string& language);

// Creates doubles and keeps the test side of each. One factory per test.
class FakeClientFactory : public awswire::ClientFactory {
public:
    FakeClientFactory();
    std::unique_ptr<awswire::TranscribeStreamingClient> createTranscribeStreaming(const awswire::Credentials&,
                                                                                 const awswire::ClientConfiguration&) override;
    std::unique_ptr<awswire::TranslateClient> createTranslate(const awswire::Credentials&,
                                                             const awswire::ClientConfiguration&) override;
    std::unique_ptr<awswire::PollyClient> createPolly(const awswire::Credentials&,
                                                     const awswire::ClientConfiguration&) override;

    // The core of the n-th transcription client created (one per pipeline).
    std::shared_ptr<FakeTranscribeCore> transcribe(size_t n) const;
    ServiceBehaviour& behaviour() { return *behaviour_; }
    void releaseDescribe();
    void releaseTranslate();
    bool waitForBlockedCalls(size_t count, int timeoutMs = kWaitMs);
    int liveClients() const { return *live_; }
    awswire::Credentials lastCredentials() const;
    awswire::ClientConfiguration lastConfiguration() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeTranscribeCore>> cores_;  // guarded by mutex_
    awswire::Credentials credentials_;                        // guarded by mutex_
    awswire::ClientConfiguration configuration_;              // guarded by mutex_
    std::shared_ptr<ServiceBehaviour> behaviour_;
    std::shared_ptr<std::atomic<int>> live_;
};

// Builders of transcript events.
awswire::TranscriptEvent partialEvent(const std::string& transcript);
awswire::TranscriptEvent finalEvent(const std::string& transcript);
awswire::AwsError serviceError(const std::string& name, const std::string& message, bool retryable);

}  // namespace speechtest
