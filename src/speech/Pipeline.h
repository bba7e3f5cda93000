// The speech pipeline: one source language transcribed through a streaming call that is
// started lazily by pushPcm and restarted after failures, and the targets that receive
// replies, captions and audio. Created by AwsServices::createPipeline, owned through its
// reference count by the registry. start, stop and pushPcm run on the daemon's main
// executor thread; the transcript, error and end-of-call callbacks run on the
// transcription client's threads; the pipeline's own thread prepares the request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/ServiceClients.h"
#include "shared/CorvelSemaphore.h"
#include "speech/IPipeline.h"
#include "speech/PipelineTarget.h"
#include "speech/ServiceErrors.h"

namespace AwsServices {

// Set-up of the wire layer for one pipeline; initApi is owed a shutdownApi once called.
struct SdkOptions {
    int logLevel = 0;
    bool apiInitialised = false;
};

class Pipeline : public IPipeline {
public:
    explicit Pipeline(PipelineConsumer consumer);
    ~Pipeline() override;

    // Reads the create-pipeline object, sets up the clients and the targets. Throws the
    // JSON library's exception on a malformed object or missing configuration; whatever
    // was made so far is released by the destructor.
    void create(const nlohmann::json& parameters);

    void start() override;
    void stop() override;
    void pause() override {}
    void resume() override {}
    int pushPcm(const unsigned char* pcm, size_t count, int reserved, unsigned short flags) override;
    bool pushText(const char*) override { return false; }
    bool isStarted() override { return false; }
    bool isStreaming() override { return false; }
    int64_t getPushedBytes() override { return 0; }
    int64_t getPushedEvents() override { return 0; }
    int getTargetCount() override { return 0; }
    const char* getSourceLanguage() override { return nullptr; }
    void* getNativeHandle() override { return nullptr; }
    void resetStatistics() override {}

    // Read by the transcript handler, the reply step, the voice choice and synthesis on the
    // event threads; all of it is fixed once create() has returned.
    const char* name() const { return _name; }
    const std::string& source() const { return _source; }
    uint16_t idx() const { return _idx; }
    bool wantText() const { return _wantText; }
    // The client asked for a JSON error message for each failure of its pipeline.
    bool wantErrors() const { return _wantErrors; }
    ServiceErrors& errors() { return _errors; }
    int32_t type() const { return _type; }
    const std::string& cmd() const { return _cmd; }
    PipelineConsumer consumer() const { return _consumer; }
    const std::vector<PipelineTarget>& targets() const { return _targets; }
    int32_t brevity() const { return _brevity; }
    int32_t creativity() const { return _creativity; }
    int32_t depth() const { return _depth; }
    awswire::TranslateClient& translateClient() { return *_translateClient; }
    awswire::PollyClient& pollyClient() { return *_pollyClient; }
    // Waits until the pipeline's thread has prepared the transcription request, so that the
    // next push starts the call (true), or has given up because the voice catalogue could
    // not be loaded (false). False also after timeoutMs.
    bool waitUntilPrepared(int timeoutMs);

    // Becomes true when the pipeline is being destroyed: a running companion gives up.
    const std::atomic<bool>* companionCancel() const { return &_companionCancel; }

    // Wire set-up, filled by setupAws.
    std::unique_ptr<SdkOptions> _sdkOptions;
    std::unique_ptr<awswire::ClientConfiguration> _clientConfiguration;
    std::unique_ptr<awswire::Credentials> _credentials;

private:
    struct CallState;

    void run();
    void startStreamTranscription();
    // The callbacks of one streaming call; each start hands the client closures that carry
    // the call's own state into them.
    void _streamReadyHandler(const std::shared_ptr<CallState>& call, awswire::AudioStream& stream);
    void _transcriptionErrorHandler(const std::shared_ptr<CallState>& call, const awswire::AwsError& error);
    void _transcribeResponseHandler(const std::shared_ptr<CallState>& call, const awswire::Outcome<awswire::NoResult>& outcome);
    bool endCall(CallState& call);
    void endAudioStream();
    void readTargets(const nlohmann::json& targets);
    void setPreparation(int state);
    void abortServiceCalls();

    char _name[32] = {};
    int32_t _type = 0;
    std::string _cmd;
    PipelineConsumer _consumer;
    std::string _source;
    uint16_t _idx = 0;
    bool _wantText = true;
    bool _wantErrors = false;
    int32_t _brevity = 0;
    int32_t _creativity = 0;
    int32_t _depth = 0;

    // Raised by run once the request is ready and by the end of a failed call; taken with
    // one exchange by pushPcm, so each request is acted on by exactly one push.
    std::atomic<bool> _restartStream{false};
    // Written by run before _restartStream is raised, read by pushPcm after taking it.
    awswire::StartStreamTranscriptionHandler _transcriptionHandler;
    awswire::StartStreamTranscriptionRequest _transcribeRequest;

    std::unique_ptr<awswire::TranscribeStreamingClient> _transcribeClient;
    std::unique_ptr<awswire::TranslateClient> _translateClient;
    std::unique_ptr<awswire::PollyClient> _pollyClient;
    std::unique_ptr<CorvelSemaphore> _stopSemaphore;
    // The audio stream of the current call, not owned; set by the stream-ready handler,
    // taken with an exchange by whoever ends it, loaded once per push.
    std::atomic<awswire::AudioStream*> _pcmStream{nullptr};
    std::atomic<bool> _companionCancel{false};
    std::mutex _preparationMutex;
    std::condition_variable _preparationChanged;
    int _preparation = 0;  // guarded by _preparationMutex: 0 preparing, 1 prepared, -1 failed
    std::thread _runThread;
    std::vector<PipelineTarget> _targets;
    ServiceErrors _errors{*this};
};

}  // namespace AwsServices
