#include "speech/Pipeline.h"

#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "aws/LanguageCodes.h"
#include "shared/Metrics.h"
#include "shared/Utilities.h"
#include "speech/AwsServices.h"
#include "speech/CallMetrics.h"
#include "speech/ReadingRules.h"
#include "speech/Recognition.h"
#include "speech/ResultMessages.h"
#include "speech/ServiceState.h"
#include "speech/TranscriptHandler.h"
#include "speech/VoiceCatalogue.h"

namespace AwsServices {

// One streaming call, the loop's like the rest of the stream state; the closures of the call
// share it, so a late callback of an earlier call can tell that the current stream is not
// its own.
struct Pipeline::CallState {
    uint64_t number LOOP_ONLY = 0;
    awswire::AudioStream* stream LOOP_ONLY = nullptr;  // until its input is ended; not owned
    StreamClock::time_point readyAt LOOP_ONLY{};
    bool ready LOOP_ONLY = false;
    bool finished LOOP_ONLY = false;   // the response handler has run
    bool delivered LOOP_ONLY = false;  // a transcript event arrived
};

using Clock = StreamClock;

Pipeline::Pipeline(PipelineConsumer consumer, EventLoop* loop)
    : _consumer(consumer),
      _loop(loop),
      _replies(*this, replyPool(), loop, [this](const ReplyQueue::Output& output) {
          if (_consumer != nullptr) {
              _consumer(this, output.type, output.bytes.data(), output.bytes.size(), "", output.index);
          }
      }) {}

void Pipeline::emit(unsigned short type, std::vector<uint8_t> bytes, unsigned short index) {
    _replies.emit(ReplyQueue::Output{type, std::move(bytes), index});
}

void Pipeline::setOutputBusy(bool busy) { _replies.setOutputBusy(busy); }

Pipeline::~Pipeline() {
    abortServiceCalls();
    // A pipeline that was never stopped (a failed creation, or the services' shutdown)
    // still has to let go of the voice catalogue and its replies.
    cancelSynVoices(*this);
    if (_loop != nullptr && _loop->onLoopThread()) {
        _loop->cancelTimer(_wakeTimer);
        _loop->cancelTimer(_holdTimer);
        _loop->cancelTimer(_voicesTimer);
    }
    // On the loop (or once it has stopped): no callback of the client runs now, and the
    // client's destruction makes sure none still queued ever will. Those callbacks use
    // everything below, so it goes first.
    _transcribeClient.reset();
    _translateClient.reset();
    _pollyClient.reset();
    if (_sdkOptions && _sdkOptions->apiInitialised) {
        awswire::shutdownApi();
    }
    _sdkOptions.reset();
    _clientConfiguration.reset();
    _credentials.reset();
    _targets.clear();
}

void Pipeline::destroy() {
    if (_loop != nullptr && _loop->onLoopThread()) {
        // On its loop the last reference is given back only at the end of a task of the
        // pipeline's own, never inside a client's callback.
        delete this;
        return;
    }
    if (_loop == nullptr) {
        delete this;
        return;
    }
    // The deletion goes to the loop, where the stream's callbacks run. Whether the task runs
    // or is dropped by a stopping loop, the pipeline goes with it, exactly once: the task
    // deletes it, or the last holder of an unrun task does. Deleted here, off a running loop,
    // it would race with those callbacks; so when there is no memory to queue the task, it is
    // tried again for a while, and at worst the pipeline is left undeleted.
    struct Last {
        std::atomic<Pipeline*> pipeline{nullptr};
        ~Last() { delete pipeline.exchange(nullptr); }
    };
    constexpr int kAttempts = 300;
    constexpr int64_t kLastTurnMs = 2000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::shared_ptr<Last> last;
        try {
            last = std::make_shared<Last>();
            std::function<void()> task = [last] { delete last->pipeline.exchange(nullptr); };
            last->pipeline.store(this);
            if (!_loop->post(std::move(task))) {
                // The loop is stopping: once its last turn, which may still be running this
                // pipeline's timers and stream callbacks, is over, it goes here. A turn never
                // waits long; one that does may be waiting for this very thread (a stop run on
                // the loop waits for the reply steps), and then the pipeline is left undeleted.
                if (!_loop->waitUntilEnded(kLastTurnMs)) {
                    last->pipeline.store(nullptr);
                    speechLog().e(_name, "the event thread does not end: the pipeline is left undeleted");
                }
                return;
            }
            // Queued: the loop deletes it; this reference only counts.
            return;
        } catch (const std::bad_alloc&) {
            if (last) {
                last->pipeline.store(nullptr);  // this attempt owns nothing any more
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    speechLog().e(_name, "no memory to hand the pipeline back to its event thread: left undeleted");
}

bool Pipeline::postToLoop(std::function<void()> task) {
    if (_loop == nullptr) {
        return false;
    }
    addReference();
    try {
        if (_loop->post([this, task = std::move(task)] {
                task();
                releaseReference();
            })) {
            return true;
        }
    } catch (const std::bad_alloc&) {
    }
    // The task (and its reference) was dropped unrun.
    releaseReference();
    return false;
}

// Makes the pipeline's service calls and its companion give up at once, so neither a stop
// nor the destruction waits for a slow service.
void Pipeline::abortServiceCalls() {
    _companionCancel.store(true);
    if (_translateClient) {
        _translateClient->shutdown();
    }
    if (_pollyClient) {
        _pollyClient->shutdown();
    }
    if (_transcribeClient) {
        _transcribeClient->shutdown();
    }
}

void Pipeline::create(const nlohmann::json& parameters) {
    const std::string source = parameters.at("source").get<std::string>();
    std::snprintf(_name, sizeof _name, "PL.%s", source.c_str());
    // A language Transcribe has no code for would reach it as an empty language code, and
    // every stream would fail with a message about an empty value.
    if (awswire::transcribeLanguageCodeForName(source) == 0) {
        throw CreationRefused("UnknownSourceLanguage", "unknown source language '" + source.substr(0, 32) +
                                                           "': not a Transcribe Streaming language code such as en-US");
    }
    // What the service would refuse is refused here, before any call is made.
    std::string problem;
    try {
        _recognition = readRecognition(parameters.is_object() && parameters.contains("recognition")
                                           ? parameters["recognition"]
                                           : nlohmann::json(),
                                       recognitionDefaults(configuration()));
        problem = recognitionProblem(_recognition, source);
    } catch (const std::invalid_argument& error) {
        problem = error.what();
    }
    if (!problem.empty()) {
        throw CreationRefused("InvalidRecognition", problem);
    }
    setupAws(*this);
    _settings = StreamSettings::fromConfiguration(configuration());
    _clientConfiguration->streamResponseTimeoutMs = static_cast<long>(_settings.responseTimeoutSecs * 1000);
    _clientConfiguration->streamLoop = _loop;
    std::shared_ptr<awswire::ClientFactory> factory = clientFactory();
    _transcribeClient = factory->createTranscribeStreaming(*_credentials, *_clientConfiguration);
    _translateClient = factory->createTranslate(*_credentials, *_clientConfiguration);
    _pollyClient = factory->createPolly(*_credentials, *_clientConfiguration);
    _rollover = RolloverTimes::forLimit(_settings.maxStreamSecs);
    {
        // The stream state is the loop's, but nothing can reach the pipeline yet: until
        // createPipeline hands it over (a post to its loop, or a return on that loop, either
        // of which orders these writes before the loop's reads) this thread is its only user.
        ActingAs onlyUser(eventLoopRole);
        // Whole samples only.
        _backlog = AudioBacklog(static_cast<size_t>(_settings.audioBufferSecs * kAudioBytesPerSecond) & ~size_t{1});
        _unanswered = AudioBacklog(_backlog.maxBytes());
        _pacer = AudioPacer(kMaxAudioRate * kAudioBytesPerSecond, kAudioBurstBytes);
    }

    _source = parameters.at("source").get<std::string>();
    _idx = readIndex(parameters, "idx");
    _wantText = readFlag(parameters, "wantText");
    // Only a literal true asks for error messages: without it a client gets exactly what it always got.
    _wantErrors = parameters.is_object() && parameters.contains("wantErrors") && parameters["wantErrors"].is_boolean() &&
                  parameters["wantErrors"].get<bool>();
    _type = readInt(parameters, "type");
    _cmd = readText(parameters, "cmd");
    _brevity = readInt(parameters, "brevity");
    _creativity = readInt(parameters, "creativity");
    _depth = readInt(parameters, "depth");
    readTargets(parameters.at("targets"));
}

void Pipeline::readTargets(const nlohmann::json& targets) {
    // null has no elements; an array or object has its size; any other value counts as one
    // element, whose read throws (as does the first member of a non-empty object).
    const size_t count = targets.is_null() ? 0 : (targets.is_array() || targets.is_object()) ? targets.size() : 1;
    for (size_t i = 0; i < count; ++i) {
        const nlohmann::json& element = targets.at(i);
        std::string language = element.at("language").get<std::string>();
        if (!language.empty() && language[0] == '-') {
            continue;
        }
        PipelineTarget target;
        target.language = std::move(language);
        target.consumer = _consumer;
        target.idx = readIndex(element, "idx");
        target.wantText = readFlag(element, "wantText");
        target.wantAudio = readFlag(element, "wantAudio");
        target.voice = readText(element, "voice");
        _targets.push_back(std::move(target));
    }
}

void Pipeline::start() {
    eventLoopRole.assertActing();
    if (_started) {
        return;
    }
    _started = true;
    // The voices are needed only to speak; a pipeline that never speaks never lists them,
    // and one that does lists them beside its stream, never before it. Its synthesis
    // steps wait for the listing without holding a thread, and not for long: the results
    // behind them wait too.
    const bool speaks = std::any_of(_targets.begin(), _targets.end(), [](const PipelineTarget& t) { return t.wantAudio; });
    if (speaks) {
        _replies.setGate(false);
        const double limitSecs = std::min(_settings.voicesTimeoutSecs, 86400.0);
        _voicesTimer = _loop->runAfter(static_cast<int64_t>(std::ceil(limitSecs * 1000)), [this]() ON_LOOP {
            _voicesTimer = 0;
            voicesWaitExpired();
        });
        requestSynVoices(*this);
    } else {
        setVoices(-1);
    }
    prepare();
}

void Pipeline::voicesReady(bool loaded) {
    setVoices(loaded ? 1 : -1);
    _replies.setGate(true);
}

void Pipeline::voicesWaitExpired() {
    if (!voicesListing()) {
        return;
    }
    // The listing goes on and still answers this pipeline; until then each clip is given up.
    speechLog().w(_name, "the voice listing has not ended within %.1f s: speech is given up until it has",
                  _settings.voicesTimeoutSecs);
    _replies.setGate(true);
}

void Pipeline::prepare() {
    _transcribeRequest.languageCode = awswire::transcribeLanguageCodeForName(_source);
    _transcriptionHandler.onTranscriptEvent = [this](const awswire::TranscriptEvent& event) {
        _myStartStreamTranscriptionHandler(this, event);
    };
    _transcribeRequest.mediaSampleRateHertz = parseInt("8000", 8000);
    _transcribeRequest.mediaEncoding = "pcm";
    applyRecognition(_recognition, _transcribeRequest);
    // Everything a start needs is in place: from here on a push may start the stream.
    _prepared = true;
    setPreparation(1);
    schedule();
}

// Starts a stream once its back-off is over and audio waits (also when the client pushes
// nothing more), writes a backlog at the pace the service takes, and replaces a stream that
// reaches the end of its allowed life without a final result; then sets the loop's timer
// for the next of these. Then the feeder is held back or let go as the backlog now stands.
void Pipeline::schedule() {
    scheduleStreams();
    afterBacklogMoved();
}

void Pipeline::scheduleStreams() {
    for (;;) {
        if (_stopped) {
            armWake(Clock::time_point::max(), Clock::now());
            return;
        }
        const Clock::time_point now = Clock::now();
        if (_current && _current->ready && now - _current->readyAt >= _rollover.switchBy) {
            speechLog().i(_name, "stream reached %.0f s without a pause: moving to a new stream",
                          std::chrono::duration<double>(now - _current->readyAt).count());
            retireCurrent(now);
        }
        if (startDue(now)) {
            startStreamTranscription();
            continue;
        }
        drain(now);
        armWake(nextWake(now), now);
        return;
    }
}

void Pipeline::armWake(Clock::time_point wake, Clock::time_point now) {
    if (_wakeTimer != 0 && _wakeAt == wake) {
        return;
    }
    _loop->cancelTimer(_wakeTimer);
    _wakeTimer = 0;
    if (wake == Clock::time_point::max()) {
        return;
    }
    // Whole milliseconds, rounded up: a timer that fires early would only set itself again.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
    _wakeAt = wake;
    _wakeTimer = _loop->runAfter(delay.count(), [this]() ON_LOOP {
        _wakeTimer = 0;
        schedule();
    });
}

Clock::time_point Pipeline::nextWake(Clock::time_point now) const {
    Clock::time_point wake = Clock::time_point::max();
    if (!_current && !_starting && !_ended && _prepared && !_backlog.empty()) {
        wake = std::min(wake, _restartAt);
    }
    if (_current && _current->ready && _current->stream != nullptr) {
        wake = std::min(wake, _current->readyAt + _rollover.switchBy);
        if (!_backlog.empty()) {
            // Paced, or refused by a full queue: try again shortly either way.
            wake = std::min(wake, std::max(_paceAt, now + std::chrono::milliseconds(_refusing ? 50 : 0)));
        }
    }
    return wake;
}

void Pipeline::setPreparation(int state) {
    MutexLock lock(_preparationMutex);
    _preparation = state;
    _preparationChanged.notify_all();
}

void Pipeline::setVoices(int state) {
    MutexLock lock(_preparationMutex);
    _voices = state;
    _preparationChanged.notify_all();
}

bool Pipeline::waitUntilPrepared(int timeoutMs) {
    UniqueMutexLock lock(_preparationMutex);
    _preparationChanged.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                                 [this]() REQUIRES(_preparationMutex) { return _preparation != 0; });
    return _preparation == 1;
}

bool Pipeline::waitForVoices(int timeoutMs) {
    UniqueMutexLock lock(_preparationMutex);
    _preparationChanged.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                                 [this]() REQUIRES(_preparationMutex) { return _voices != 0; });
    return _voices == 1;
}

bool Pipeline::voicesLoaded() {
    MutexLock lock(_preparationMutex);
    return _voices == 1;
}

bool Pipeline::voicesListing() {
    MutexLock lock(_preparationMutex);
    return _voices == 0;
}

bool Pipeline::startDue(Clock::time_point now) const {
    return _prepared && !_stopped && !_ended && !_starting && !_current && !_backlog.empty() && now >= _restartAt;
}

void Pipeline::startStreamTranscription() {
    if (!startDue(Clock::now())) {
        return;
    }
    _starting = true;
    std::shared_ptr<CallState> call = std::make_shared<CallState>();
    call->number = ++_calls;
    if (call->number > 1) metrics::registry().streamRestarts.add();
    speechLog().d(_name, "(re)starting stream transcription");
    // The stream client calls these on the stream loop, which is this pipeline's loop.
    awswire::StartStreamTranscriptionHandler handler;
    handler.onTranscriptEvent = [this, call](const awswire::TranscriptEvent& event) ON_LOOP {
        _transcriptEventHandler(call, event);
    };
    handler.onError = [this, call](const awswire::AwsError& error) ON_LOOP { _transcriptionErrorHandler(call, error); };
    _transcribeClient->startStreamTranscriptionAsync(
        _transcribeRequest, handler,
        [this, call](awswire::AudioStream& stream) ON_LOOP { _streamReadyHandler(call, stream); },
        [this, call](const awswire::Outcome<awswire::NoResult>& outcome) ON_LOOP {
            _transcribeResponseHandler(call, outcome);
        });
    _starting = false;
}

int Pipeline::pushPcm(const unsigned char* pcm, size_t count, int /*reserved*/, unsigned short /*flags*/) {
    eventLoopRole.assertActing();
    const size_t samples = count / 2;
    if (_stopped) {
        return 0;
    }
    if (pcm == nullptr || samples == 0) {
        if (_current && _current->stream != nullptr) {
            speechLog().d(_name, "%s pushing - flushing", "pushPcm");
            _current->stream->flush();
        }
        return 0;
    }
    if (_ended) {
        return 0;  // the stream ended for good and was reported once; nothing takes audio
    }
    if (_inputFlow != nullptr && takesAudio()) {
        // Nothing is dropped while a stream takes audio: a full backlog holds the feeder
        // back instead (afterBacklogMoved), so this goes beyond the bound by one push at most.
        _backlog.append(pcm, samples * 2);
    } else {
        noteDropped(_backlog.push(pcm, samples * 2));
    }
    const Clock::time_point now = Clock::now();
    const bool start = startDue(now);
    drain(now);
    if (_backlog.empty() && !start && !_inputPaused && _droppedToTell == 0) {
        return 0;  // the push went straight into the stream
    }
    schedule();  // starts a stream if one is due; what is left goes out paced
    return 0;
}

bool Pipeline::takesAudio() const { return _current && _current->stream != nullptr && !_refusing; }

void Pipeline::noteDropped(size_t bytes) {
    if (bytes == 0) {
        return;
    }
    metrics::registry().audioDroppedBytes.add(bytes);
    if (_droppedBytes == 0) {
        if (takesAudio()) {
            // Only a pipeline that has nobody to hold back (no input flow) gets here.
            speechLog().w(_name, "audio comes faster than the stream takes it: dropping the oldest beyond %.1f s",
                          _settings.audioBufferSecs);
        } else {
            speechLog().w(_name, "no stream takes audio: dropping the oldest beyond %.1f s", _settings.audioBufferSecs);
        }
    }
    _droppedBytes += bytes;
}

// While a stream takes audio and the backlog is at its bound, the feeder waits; it goes on
// once the pacer has written the backlog down to half the bound, or at once when no stream
// takes audio any more (then the bound holds by dropping the oldest, as nothing else can).
Pipeline::FlowChange Pipeline::inputFlowChange() {
    if (_inputFlow == nullptr) {
        return FlowChange::None;
    }
    if (_stopped) {
        _inputPaused = false;  // the feeder lets go of a stopped pipeline by itself
        return FlowChange::None;
    }
    if (!_inputPaused) {
        if (_backlog.bytes() < _backlog.maxBytes() || !takesAudio()) {
            return FlowChange::None;
        }
        _inputPaused = true;
        if (!_holdingBack) {
            _holdingBack = true;
            speechLog().w(_name, "the stream takes audio more slowly than it comes: holding the client back beyond %.1f s",
                          _settings.audioBufferSecs);
        }
        return FlowChange::Pause;
    }
    if (_ended || !takesAudio() || _backlog.bytes() < _backlog.maxBytes() / 2) {
        _inputPaused = false;
        return FlowChange::Resume;
    }
    return FlowChange::None;
}

void Pipeline::afterBacklogMoved() {
    const FlowChange change = inputFlowChange();
    const size_t dropped = _stopped ? 0 : _droppedToTell;
    _droppedToTell = 0;
    if (change == FlowChange::Pause) {
        _inputFlow->pauseInput();
    } else if (change == FlowChange::Resume) {
        _inputFlow->resumeInput();
    }
    if (dropped > 0 && _wantErrors) {
        tellAudioDropped(dropped);
    }
}

void Pipeline::tellAudioDropped(size_t bytes) {
    const std::string json = errorMessage(
        "transcribe", "AudioDropped",
        std::to_string(bytes) + " bytes of the oldest audio were dropped while no stream took audio", true);
    // In the pipeline's order: after the replies to what was transcribed before.
    _replies.runInOrder([this, json] {
        if (_consumer != nullptr) {
            _consumer(this, 9, reinterpret_cast<const unsigned char*>(json.data()), json.size(), "", _idx);
        }
    });
}

void Pipeline::drain(Clock::time_point now) {
    while (_current && _current->stream != nullptr && !_backlog.empty()) {
        const size_t size = _backlog.frontSize(kMaxAudioEventBytes);
        if (!_pacer.allows(size, now, &_paceAt)) {
            return;
        }
        std::vector<uint8_t> chunk = _backlog.takeFront(kMaxAudioEventBytes);
        speechLog().d(_name, "%s pushing - %zu samples", "pushPcm", chunk.size() / 2);
        if (!_current->stream->writeAudioEvent(chunk.data(), chunk.size())) {
            // A full queue (or a stream that is closing) refused it: it stays first in line
            // for this stream or the next.
            if (!_refusing) {
                speechLog().w(_name, "the stream refuses audio: keeping %zu bytes until it takes them again",
                              _backlog.bytes() + chunk.size());
                _refusing = true;
            }
            _backlog.pushFront(std::move(chunk));
            return;
        }
        _refusing = false;
        _pacer.consume(size);
        metrics::registry().audioHandover.observeNanoseconds(metrics::monotonicNanoseconds() - _backlog.takenArrivalNs());
        if (!_current->delivered) {
            _unanswered.push(chunk.data(), chunk.size());
        }
    }
    if (_backlog.empty()) {
        _holdingBack = false;
        if (_droppedBytes > 0) {
            speechLog().w(_name, "audio flows again; %zu bytes of the oldest audio were dropped", _droppedBytes);
            _droppedToTell += _droppedBytes;
            _droppedBytes = 0;
        }
    }
    if (_audioEnding && _backlog.empty() && _current && _current->stream != nullptr) {
        // The client's last audio is with the service: its input ends, its last results come.
        endStream(*_current);
    }
}

void Pipeline::endAudio() {
    eventLoopRole.assertActing();
    if (_stopped || _audioEnding) {
        return;
    }
    _audioEnding = true;
    speechLog().d(_name, "the client's audio has ended: %zu bytes still to send", _backlog.bytes());
    drain(Clock::now());
    schedule();
}

bool Pipeline::audioDone() {
    eventLoopRole.assertActing();
    if (!_audioEnding) {
        return false;
    }
    const bool streamsOver = _stopped || _ended || (_backlog.empty() && !_current && !_starting);
    if (!streamsOver || !_retiring.empty() || !_held.empty()) {
        return false;
    }
    return _replies.idle();
}

void Pipeline::_streamReadyHandler(const std::shared_ptr<CallState>& call, awswire::AudioStream& stream) {
    speechLog().d(_name, "we have a pcm stream");
    metrics::registry().streamsOpen.add();
    const Clock::time_point now = Clock::now();
    call->stream = &stream;
    call->ready = true;
    call->readyAt = now;
    if (_stopped) {
        endStream(*call);
        return;
    }
    _current = call;
    _refusing = false;
    _unanswered.clear();
    _pacer.reset(now);
    drain(now);
}

// Ends the call's audio input (the service then finishes its results and the call ends).
void Pipeline::endStream(CallState& call) {
    awswire::AudioStream* stream = call.stream;
    call.stream = nullptr;
    if (stream != nullptr) {
        stream->flush();
        stream->setEofInput();
    }
}

// Hands the audio over to a new stream: the current one gets its end frame and finishes its
// last results, which are delivered before anything of the next stream.
void Pipeline::retireCurrent(Clock::time_point now) {
    std::shared_ptr<CallState> old = std::move(_current);
    _current.reset();
    _unanswered.clear();
    endStream(*old);
    if (!old->finished) {
        _retiring.push_back(std::move(old));
    }
    _restartAt = now;
}

bool Pipeline::failCurrent(const std::shared_ptr<CallState>& call, bool retry, Clock::time_point now) {
    endStream(*call);
    if (_current != call) {
        return false;  // an earlier stream, already replaced
    }
    _current.reset();
    if (_stopped) {
        return false;
    }
    if (!retry) {
        _ended = true;
        _backlog.clear();  // nothing will take it
        _unanswered.clear();
        return true;
    }
    if (!call->delivered) {
        // The service gave nothing for this audio: the next stream gets it again.
        noteDropped(_backlog.prepend(_unanswered));
    }
    _unanswered.clear();
    const Clock::duration lifetime = call->ready ? now - call->readyAt : Clock::duration::zero();
    _restartAt = now + _backoff.nextDelay(lifetime);
    return true;
}

bool Pipeline::heldBack(const CallState& call) const {
    return std::any_of(_retiring.begin(), _retiring.end(),
                       [&call](const auto& old) ON_LOOP { return old->number < call.number; });
}

void Pipeline::_transcriptEventHandler(const std::shared_ptr<CallState>& call, const awswire::TranscriptEvent& event) {
    // The results of a replaced stream come first: the successor's wait until it has
    // finished. Bounded, so a replaced stream that never finishes cannot hold them for good.
    if (!_stopped && heldBack(*call)) {
        _held.emplace_back(call, event);
        if (_holdTimer == 0) {
            const auto limitMs = static_cast<int64_t>(std::ceil(_settings.responseTimeoutSecs * 1000));
            _holdTimer = _loop->runAfter(limitMs, [this]() ON_LOOP {
                _holdTimer = 0;
                releaseHeld(HeldRelease::Expired);
            });
        }
        return;
    }
    processEvent(call, event);
    schedule();
}

void Pipeline::releaseHeld(HeldRelease mode) {
    for (;;) {
        std::shared_ptr<CallState> call;
        awswire::TranscriptEvent event;
        if (_held.empty()) {
            break;
        }
        if (heldBack(*_held.front().first)) {
            if (mode == HeldRelease::Ready && !_stopped) {
                break;
            }
            if (mode == HeldRelease::Expired && !_stopped) {
                speechLog().w(_name, "a replaced stream has not finished: its last results may come late");
                const uint64_t number = _held.front().first->number;
                _retiring.erase(std::remove_if(_retiring.begin(), _retiring.end(),
                                               [number](const auto& old) ON_LOOP { return old->number < number; }),
                                _retiring.end());
            }
        }
        call = std::move(_held.front().first);
        event = std::move(_held.front().second);
        _held.erase(_held.begin());
        processEvent(call, event);
    }
    if (_held.empty() && _holdTimer != 0) {
        _loop->cancelTimer(_holdTimer);
        _holdTimer = 0;
    }
}

void Pipeline::processEvent(const std::shared_ptr<CallState>& call, const awswire::TranscriptEvent& event) {
    bool recovered = false;
    if (!call->delivered) {
        call->delivered = true;
        if (_current == call) {
            _unanswered.clear();  // the service has taken up this stream's audio
        }
        recovered = _failing && _current == call;
        if (recovered) {
            _failing = false;
        }
    }
    // A final result is a pause between words: past the look-out point of its life the
    // stream hands over to the next one right here.
    const bool hasFinal = std::any_of(event.results.begin(), event.results.end(),
                                      [](const awswire::TranscriptResult& r) { return !r.isPartial; });
    const Clock::time_point now = Clock::now();
    if (hasFinal && _current == call && call->ready && !_stopped && now - call->readyAt >= _rollover.lookFrom) {
        speechLog().i(_name, "stream is %.0f s old: moving to a new stream after this result",
                      std::chrono::duration<double>(now - call->readyAt).count());
        retireCurrent(now);
    }
    if (recovered) {
        _errors.recovered("transcribe");
    }
    if (_transcriptionHandler.onTranscriptEvent) {
        _transcriptionHandler.onTranscriptEvent(event);
    }
}

void Pipeline::_transcriptionErrorHandler(const std::shared_ptr<CallState>& call, const awswire::AwsError& error) {
    speechLog().d(_name, "Received error: %s. with msg: %s", error.exceptionName.c_str(),
                  awswire::firstSentence(error.message).c_str());
    // The service ended the stream with an exception; a new stream (after the back-off)
    // heals it, whatever its kind: one that asked for no audio for a while, for instance,
    // must come back when the client speaks again.
    const bool retrying = !_audioEnding;  // after the client's last audio nothing is sent again
    const bool report = failCurrent(call, retrying, Clock::now());
    _failing = _failing || report;
    if (report) {
        _errors.failed("transcribe", "StartStreamTranscription", error, retrying);
    }
    schedule();
}

void Pipeline::_transcribeResponseHandler(const std::shared_ptr<CallState>& call, const awswire::Outcome<awswire::NoResult>& outcome) {
    speechLog().d(_name, "_transcribeResponseHandler called");
    countCall("transcribe", "StartStreamTranscription", outcome);
    const bool failed = !outcome.isSuccess();
    const bool retry = failed && outcome.getError().shouldRetry();
    if (retry) {
        speechLog().w(_name, "_transcribeResponseHandler ShouldRetry");
    } else {
        speechLog().d(_name, "_transcribeResponseHandler non-retryable outcome");
    }
    bool report = false;
    bool retrying = false;
    if (call->ready) metrics::registry().streamsOpen.sub();
    call->finished = true;
    _retiring.erase(std::remove(_retiring.begin(), _retiring.end(), call), _retiring.end());
    const bool current = _current == call;
    // A stream that ends cleanly while audio still flows (the service's time limit, for
    // one) is replaced like a failed one, but it is no failure to report.
    const bool cancelled = failed && outcome.getError().kind == awswire::ErrorKind::UserCancelled;
    if (current && !cancelled) {
        // After the client's last audio the stream's end is the end, clean or not: its
        // last results are what the client waits for, and nothing is sent again.
        retrying = !_audioEnding && (retry || !failed);
        report = failCurrent(call, retrying, Clock::now()) && failed;
        _failing = _failing || report;
    } else {
        endStream(*call);
        if (current) {
            _current.reset();
            _ended = true;  // the client is shutting down: no stream can follow
        }
    }
    if (report) {
        _errors.failed("transcribe", "StartStreamTranscription", outcome.getError(), retrying);
    }
    releaseHeld(HeldRelease::Ready);  // a successor's results may have waited for this stream's end
    schedule();
}

void Pipeline::stop() {
    // From here on the loop starts, feeds and reports no stream; the rest of the stop is
    // the loop's to do (stopOnLoop).
    if (_stopped.exchange(true)) {
        return;
    }
    // The pipeline's own calls give up instead of being waited for: the reply step's
    // Translate, Polly and companion, and its wait for the voice catalogue.
    _companionCancel.store(true);
    if (_translateClient) {
        _translateClient->shutdown();
    }
    if (_pollyClient) {
        _pollyClient->shutdown();
    }
    cancelSynVoices(*this);
    _replies.stopAndWait();
    // The audio side belongs to the loop: it ends the stream there (the service then
    // finishes its last results) and drops the timers.
    if (_loop != nullptr && _loop->onLoopThread()) {
        eventLoopRole.assertActing();
        stopOnLoop();
    } else {
        postToLoop([this]() ON_LOOP { stopOnLoop(); });
    }
}

void Pipeline::stopOnLoop() {
    if (_current) {
        endStream(*_current);
    }
    releaseHeld(HeldRelease::All);
    _loop->cancelTimer(_wakeTimer);
    _wakeTimer = 0;
    _loop->cancelTimer(_holdTimer);
    _holdTimer = 0;
    _loop->cancelTimer(_voicesTimer);
    _voicesTimer = 0;
}

}  // namespace AwsServices
