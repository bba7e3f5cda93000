// The speech pipeline: one source language transcribed through a streaming call, and the
// targets that receive replies, captions and audio. Audio is kept from the first push in a
// bounded backlog and written into the current stream at a pace the service takes; while a
// stream takes audio a full backlog holds the feeder back (its input flow), while none does
// the oldest audio goes. A failed stream is restarted after a back-off, a long one is
// replaced before the service's limit. Created by AwsServices::createPipeline, owned through its reference count by the
// registry, the tasks it posts and its reply steps; it lives on the event loop of the
// connection that owns it and has no thread of its own. start and pushPcm run on that loop,
// and so do the streaming call's callbacks, the timers that start, restart, pace and roll
// streams over, and the final deletion; stop may come from any thread but a reply thread.
// The stream state (backlog, pacer, calls, hold) is that loop's alone (LOOP_ONLY, checked by
// the compiler) and has no lock: create sizes it before anyone else can reach the pipeline,
// a stop from elsewhere sets one atomic flag and posts the rest to the loop, and a deletion
// off the loop happens only once the loop runs nothing more.
// Replies (Translate, companion, Polly) run in order on the process-wide reply pool; every
// message for the client (transcription, caption, audio, error) reaches the consumer on the
// loop, in the pipeline's order (emit).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/ServiceClients.h"
#include "shared/ThreadSafety.h"
#include "speech/AudioBacklog.h"
#include "speech/IPipeline.h"
#include "shared/EventLoop.h"
#include "speech/PipelineTarget.h"
#include "speech/Recognition.h"
#include "speech/ReplyQueue.h"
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
    // loop: the connection's event loop (not owned); it outlives the pipeline or stops first.
    Pipeline(PipelineConsumer consumer, EventLoop* loop);
    ~Pipeline() override;
    // The last reference: the pipeline is deleted in a task of its own on its loop, where
    // its timers and stream callbacks run, or here once that loop has run its last turn.
    void destroy() override;

    // Reads the create-pipeline object, sets up the clients and the targets. Throws the
    // JSON library's exception on a malformed object or missing configuration; whatever
    // was made so far is released by the destructor.
    void create(const nlohmann::json& parameters);

    // start, pushPcm, setInputFlow, endAudio and audioDone: on the loop (their callers reach
    // them through IPipeline, so each asserts the loop's role itself).
    void start() override;
    void stop() override;
    int pushPcm(const unsigned char* pcm, size_t count, int reserved, unsigned short flags) override;
    // Loop only: the client's output is above its high-water mark; the next reply step waits.
    void setOutputBusy(bool busy) override;

    // A message for the client, from any of the pipeline's threads: it reaches the consumer
    // on the loop, after everything queued for the client before it.
    void emit(unsigned short type, std::vector<uint8_t> bytes, unsigned short index);
    void setInputFlow(PipelineInputFlow* flow) override {
        eventLoopRole.assertActing();
        _inputFlow = flow;
    }
    void endAudio() override;
    bool audioDone() override;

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
    const RecognitionOptions& recognition() const { return _recognition; }
    awswire::TranslateClient& translateClient() { return *_translateClient; }
    awswire::PollyClient& pollyClient() { return *_pollyClient; }
    // Waits until the transcription request is prepared, so that buffered audio and the
    // next push go out at once (true); false after timeoutMs. Not on the loop.
    bool waitUntilPrepared(int timeoutMs);
    // Waits until this pipeline's voice listing has ended: true when the catalogue is
    // loaded, false when the listing failed, the pipeline needs no voices, or timeoutMs
    // passed. Not on the loop or a reply thread; the stream goes on meanwhile.
    bool waitForVoices(int timeoutMs);
    // The voice listing has ended with the catalogue loaded; never waits.
    bool voicesLoaded();
    // The voice listing is still under way (a synthesis step that runs now has waited for it
    // as long as it may); never waits.
    bool voicesListing();
    // The catalogue's answer to this pipeline's request (any thread): synthesis may go on.
    void voicesReady(bool loaded);
    // Reply steps and voice listings run through it.
    ReplyQueue& replies() { return _replies; }
    EventLoop* loop() const { return _loop; }
    const StreamSettings& streamSettings() const { return _settings; }

    // Becomes true when the pipeline is being destroyed: a running companion gives up.
    const std::atomic<bool>* companionCancel() const { return &_companionCancel; }
    // The pipeline is being stopped or destroyed: its calls are cut short on purpose, and
    // what they could not deliver is no failure to report.
    bool cancelled() const { return _companionCancel.load(); }

    // Wire set-up, filled by setupAws.
    std::unique_ptr<SdkOptions> _sdkOptions;
    std::unique_ptr<awswire::ClientConfiguration> _clientConfiguration;
    std::unique_ptr<awswire::Credentials> _credentials;

private:
    struct CallState;
    using Clock = StreamClock;

    void prepare() ON_LOOP;
    // Loop only: starts a stream when one is due, rolls an old one over, writes the backlog
    // as the pacer lets it and sets the timer for the next of these.
    void schedule() ON_LOOP;
    void scheduleStreams() ON_LOOP;
    // After the backlog has moved: holds the feeder back or lets it go on, and tells the
    // client about audio dropped in an episode that has ended.
    void afterBacklogMoved() ON_LOOP;
    void armWake(Clock::time_point wake, Clock::time_point now) ON_LOOP;
    // Loop only: what stop leaves for the loop (the end of the stream, the timers).
    void stopOnLoop() ON_LOOP;
    // Posts task to the loop holding a reference; false when the loop no longer runs.
    bool postToLoop(std::function<void()> task);
    // Starts a stream when one is due (prepared, none running, audio waiting, back-off
    // over).
    void startStreamTranscription() ON_LOOP;
    // The callbacks of one streaming call; each start hands the client closures that carry
    // the call's own state into them.
    void _streamReadyHandler(const std::shared_ptr<CallState>& call, awswire::AudioStream& stream) ON_LOOP;
    void _transcriptEventHandler(const std::shared_ptr<CallState>& call, const awswire::TranscriptEvent& event)
        ON_LOOP;
    // Handles a transcript event whose predecessors' results are all out.
    void processEvent(const std::shared_ptr<CallState>& call, const awswire::TranscriptEvent& event) ON_LOOP;
    // Hands on held events: those no replaced stream holds back any more (Ready); all, the
    // replaced streams' wait given up with a warning (Expired) or quietly at a stop (All).
    enum class HeldRelease { Ready, Expired, All };
    void releaseHeld(HeldRelease mode) ON_LOOP;
    void _transcriptionErrorHandler(const std::shared_ptr<CallState>& call, const awswire::AwsError& error)
        ON_LOOP;
    void _transcribeResponseHandler(const std::shared_ptr<CallState>& call,
                                    const awswire::Outcome<awswire::NoResult>& outcome) ON_LOOP;

    bool startDue(Clock::time_point now) const ON_LOOP;
    void drain(Clock::time_point now) ON_LOOP;
    void endStream(CallState& call) ON_LOOP;
    void retireCurrent(Clock::time_point now) ON_LOOP;
    // The current call ended on its own: restart after the back-off, or give up for good.
    bool failCurrent(const std::shared_ptr<CallState>& call, bool retry, Clock::time_point now) ON_LOOP;
    bool heldBack(const CallState& call) const ON_LOOP;
    // A stream is up and takes audio (it is not refusing it).
    bool takesAudio() const ON_LOOP;
    void noteDropped(size_t bytes) ON_LOOP;
    enum class FlowChange { None, Pause, Resume };
    FlowChange inputFlowChange() ON_LOOP;
    // Loop: the client that asked for errors learns how much audio an episode cost it.
    void tellAudioDropped(size_t bytes);
    Clock::time_point nextWake(Clock::time_point now) const ON_LOOP;

    // Loop: the voice listing takes longer than the speech may wait for it.
    void voicesWaitExpired() ON_LOOP;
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
    RecognitionOptions _recognition;

    // Written by prepare (on the loop) before _prepared is set, read by the stream starts after it.
    awswire::StartStreamTranscriptionHandler _transcriptionHandler;
    awswire::StartStreamTranscriptionRequest _transcribeRequest;
    // Fixed by create.
    StreamSettings _settings;
    RolloverTimes _rollover{};

    std::unique_ptr<awswire::TranscribeStreamingClient> _transcribeClient;
    std::unique_ptr<awswire::TranslateClient> _translateClient;
    std::unique_ptr<awswire::PollyClient> _pollyClient;
    std::atomic<bool> _companionCancel{false};

    EventLoop* const _loop;

    // The stream state: the loop's alone. A stop sets _stopped from any thread (the one
    // member others write, hence atomic); the loop reads it and does the rest (stopOnLoop).
    std::atomic<bool> _stopped{false};
    AudioBacklog _backlog LOOP_ONLY{0};
    // A copy of what went into the current stream before it delivered anything: if it fails
    // unanswered (refused, silent), that audio goes to the next stream again.
    AudioBacklog _unanswered LOOP_ONLY{0};
    AudioPacer _pacer LOOP_ONLY{1, 1};
    RestartBackoff _backoff LOOP_ONLY;
    std::shared_ptr<CallState> _current LOOP_ONLY;  // the stream that takes the audio
    // Replaced, still giving their last results.
    std::vector<std::shared_ptr<CallState>> _retiring LOOP_ONLY;
    uint64_t _calls LOOP_ONLY = 0;
    bool _prepared LOOP_ONLY = false;
    bool _starting LOOP_ONLY = false;
    bool _ended LOOP_ONLY = false;  // a non-retryable end: no more streams for this pipeline
    bool _audioEnding LOOP_ONLY = false;  // endAudio: the stream's input ends once the backlog is out
    Clock::time_point _restartAt LOOP_ONLY{};
    Clock::time_point _paceAt LOOP_ONLY{};  // when the pacer lets the next backlog chunk go
    bool _failing LOOP_ONLY = false;  // a failure was reported and no stream has delivered since
    size_t _droppedBytes LOOP_ONLY = 0;  // oldest audio dropped in the current overflow episode
    size_t _droppedToTell LOOP_ONLY = 0;  // of an episode that ended, for the client's error message
    bool _inputPaused LOOP_ONLY = false;  // the feeder is held back
    bool _holdingBack LOOP_ONLY = false;  // held back since the backlog was last empty
    bool _refusing LOOP_ONLY = false;  // the current stream's queue is refusing audio
    // Events of a stream that replaced one still giving their last results, held until that
    // one has finished or the wait timed out.
    std::vector<std::pair<std::shared_ptr<CallState>, awswire::TranscriptEvent>> _held LOOP_ONLY;

    PipelineInputFlow* _inputFlow LOOP_ONLY = nullptr;  // set before the first push, valid until stop
    bool _started LOOP_ONLY = false;
    EventLoop::TimerId _wakeTimer LOOP_ONLY = 0;
    Clock::time_point _wakeAt LOOP_ONLY{};
    EventLoop::TimerId _holdTimer LOOP_ONLY = 0;
    EventLoop::TimerId _voicesTimer LOOP_ONLY = 0;  // bounds the speech's wait for the voice listing

    Mutex _preparationMutex;
    std::condition_variable _preparationChanged;
    int _preparation GUARDED_BY(_preparationMutex) = 0;  // 0 preparing, 1 prepared
    int _voices GUARDED_BY(_preparationMutex) = 0;  // 0 listing, 1 loaded, -1 failed or not needed
    std::vector<PipelineTarget> _targets;
    ServiceErrors _errors{*this};
    ReplyQueue _replies;
};

}  // namespace AwsServices
