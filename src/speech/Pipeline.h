// The speech pipeline: one source language transcribed through a streaming call, and the
// targets that receive replies, captions and audio. Audio is kept from the first push in a
// bounded backlog and written into the current stream as fast as the service takes it; a
// failed stream is restarted after a back-off, a long one is replaced before the service's
// limit. Created by AwsServices::createPipeline, owned through its reference count by the
// registry. start, stop and pushPcm run on the daemon's main executor thread; the
// transcript, error and end-of-call callbacks on the transcription client's threads; the
// pipeline's own thread prepares the request and then schedules restarts and the paced
// writing of a backlog; a second thread lists the voices when a target wants audio.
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
#include "speech/AudioBacklog.h"
#include "speech/IPipeline.h"
#include "speech/PipelineTarget.h"
#include "speech/ServiceErrors.h"
#include "speech/StreamPolicy.h"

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
    // Waits until the pipeline's thread has prepared the transcription request, so that
    // buffered audio and the next push go out at once (true); false after timeoutMs.
    bool waitUntilPrepared(int timeoutMs);
    // Waits until this pipeline's voice listing has ended: true when the catalogue is
    // loaded, false when the listing failed, the pipeline needs no voices, or timeoutMs
    // passed. Any thread; the stream goes on meanwhile.
    bool waitForVoices(int timeoutMs);
    const StreamSettings& streamSettings() const { return _settings; }

    // Becomes true when the pipeline is being destroyed: a running companion gives up.
    const std::atomic<bool>* companionCancel() const { return &_companionCancel; }

    // Wire set-up, filled by setupAws.
    std::unique_ptr<SdkOptions> _sdkOptions;
    std::unique_ptr<awswire::ClientConfiguration> _clientConfiguration;
    std::unique_ptr<awswire::Credentials> _credentials;

private:
    struct CallState;
    using Clock = StreamClock;

    void run();
    void loadVoices();
    void scheduleStreams();
    // Starts a stream when one is due (prepared, none running, audio waiting, back-off
    // over); called without the stream lock.
    void startStreamTranscription();
    // The callbacks of one streaming call; each start hands the client closures that carry
    // the call's own state into them.
    void _streamReadyHandler(const std::shared_ptr<CallState>& call, awswire::AudioStream& stream);
    void _transcriptEventHandler(const std::shared_ptr<CallState>& call, const awswire::TranscriptEvent& event);
    void _transcriptionErrorHandler(const std::shared_ptr<CallState>& call, const awswire::AwsError& error);
    void _transcribeResponseHandler(const std::shared_ptr<CallState>& call, const awswire::Outcome<awswire::NoResult>& outcome);

    // The helpers below need _streamMutex held.
    bool startDueLocked(Clock::time_point now) const;
    void drainLocked(Clock::time_point now);
    void endStreamLocked(CallState& call);
    void retireCurrentLocked(Clock::time_point now);
    // The current call ended on its own: restart after the back-off, or give up for good.
    bool failCurrentLocked(const std::shared_ptr<CallState>& call, bool retry, Clock::time_point now);
    void noteDroppedLocked(size_t bytes);
    Clock::time_point nextWakeLocked(Clock::time_point now) const;

    void readTargets(const nlohmann::json& targets);
    void setPreparation(int state);
    void setVoices(int state);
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

    // Written by run before _prepared is set, read by whoever starts a stream after that.
    awswire::StartStreamTranscriptionHandler _transcriptionHandler;
    awswire::StartStreamTranscriptionRequest _transcribeRequest;
    // Fixed by create.
    StreamSettings _settings;
    RolloverTimes _rollover{};

    std::unique_ptr<awswire::TranscribeStreamingClient> _transcribeClient;
    std::unique_ptr<awswire::TranslateClient> _translateClient;
    std::unique_ptr<awswire::PollyClient> _pollyClient;
    std::atomic<bool> _companionCancel{false};

    // Guards everything down to _scheduleChanged, the CallStates and the writes into their
    // audio streams: an AudioStream write only queues the bytes for the network thread
    // and never waits or calls back, so audio goes out in order under this lock. Never held
    // across a stream start, a client callback or an error report.
    std::mutex _streamMutex;
    std::condition_variable _scheduleChanged;  // the scheduler and ordered deliveries wait on it
    AudioBacklog _backlog{0};
    // A copy of what went into the current stream before it delivered anything: if it fails
    // unanswered (refused, silent), that audio goes to the next stream again.
    AudioBacklog _unanswered{0};
    AudioPacer _pacer{1, 1};
    RestartBackoff _backoff;
    std::shared_ptr<CallState> _current;                 // the stream that takes the audio
    std::vector<std::shared_ptr<CallState>> _retiring;  // replaced, still giving their last results
    uint64_t _calls = 0;
    bool _prepared = false;
    bool _starting = false;
    bool _stopped = false;
    bool _ended = false;  // a non-retryable end: no more streams for this pipeline
    Clock::time_point _restartAt{};
    Clock::time_point _paceAt{};  // when the pacer lets the next backlog chunk go
    bool _failing = false;        // a failure was reported and no stream has delivered since
    size_t _droppedBytes = 0;     // oldest audio dropped in the current overflow episode
    bool _refusing = false;       // the current stream's queue is refusing audio

    std::mutex _preparationMutex;
    std::condition_variable _preparationChanged;
    int _preparation = 0;  // guarded by _preparationMutex: 0 preparing, 1 prepared
    int _voices = 0;       // guarded by _preparationMutex: 0 listing, 1 loaded, -1 failed or not needed
    std::thread _runThread;
    std::thread _voicesThread;
    std::vector<PipelineTarget> _targets;
    ServiceErrors _errors{*this};
};

}  // namespace AwsServices
