#include "speech/Pipeline.h"

#include <cstdio>
#include <vector>

#include "aws/LanguageCodes.h"
#include "shared/Utilities.h"
#include "speech/ReadingRules.h"
#include "speech/ServiceState.h"
#include "speech/TranscriptHandler.h"
#include "speech/VoiceCatalogue.h"

namespace AwsServices {

// One streaming call: the audio stream it was given and whether it has been ended. Shared
// by the closures of that call, so a late callback of an earlier call can tell that the
// current stream is not its own.
struct Pipeline::CallState {
    std::atomic<awswire::AudioStream*> stream{nullptr};
    std::atomic<bool> ended{false};
};

Pipeline::Pipeline(PipelineConsumer consumer) : _consumer(consumer) {}

Pipeline::~Pipeline() {
    abortServiceCalls();
    if (_runThread.joinable()) {
        stop();
    }
    // Returns only once no callback of the client runs or can still run; those callbacks
    // use everything below, so it goes first.
    _transcribeClient.reset();
    _translateClient.reset();
    _pollyClient.reset();
    _stopSemaphore.reset();
    _pcmStream.store(nullptr);
    if (_sdkOptions && _sdkOptions->apiInitialised) {
        awswire::shutdownApi();
    }
    _sdkOptions.reset();
    _clientConfiguration.reset();
    _credentials.reset();
    _targets.clear();
}

// Makes a callback that is busy in a service request or a companion run give up, so
// destruction does not wait for it.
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
    std::snprintf(_name, sizeof _name, "PL.%s", parameters.at("source").get<std::string>().c_str());
    setupAws(*this);
    std::shared_ptr<awswire::ClientFactory> factory = clientFactory();
    _transcribeClient = factory->createTranscribeStreaming(*_credentials, *_clientConfiguration);
    _translateClient = factory->createTranslate(*_credentials, *_clientConfiguration);
    _pollyClient = factory->createPolly(*_credentials, *_clientConfiguration);
    _stopSemaphore = std::make_unique<CorvelSemaphore>();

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
    if (_runThread.joinable()) {
        return;
    }
    _runThread = std::thread([this] { run(); });
}

void Pipeline::run() {
    setThreadName("pipeline");
    if (!loadSynVoices(*this)) {
        setPreparation(-1);
        return;
    }
    _transcribeRequest.languageCode = awswire::transcribeLanguageCodeForName(_source);
    _transcriptionHandler.onTranscriptEvent = [this](const awswire::TranscriptEvent& event) {
        _myStartStreamTranscriptionHandler(this, event);
    };
    _transcribeRequest.mediaSampleRateHertz = parseInt("8000", 8000);
    _transcribeRequest.mediaEncoding = "pcm";
    // Everything a push needs to start a call is in place: from here on the next push may
    // start it on the main executor's thread.
    _restartStream.store(true);
    setPreparation(1);
    _stopSemaphore->wait();
}

void Pipeline::setPreparation(int state) {
    std::lock_guard<std::mutex> lock(_preparationMutex);
    _preparation = state;
    _preparationChanged.notify_all();
}

bool Pipeline::waitUntilPrepared(int timeoutMs) {
    std::unique_lock<std::mutex> lock(_preparationMutex);
    _preparationChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return _preparation != 0; });
    return _preparation == 1;
}

void Pipeline::startStreamTranscription() {
    speechLog().d(_name, "(re)starting stream transcription");
    auto call = std::make_shared<CallState>();
    awswire::StartStreamTranscriptionHandler handler;
    handler.onTranscriptEvent = _transcriptionHandler.onTranscriptEvent;
    handler.onError = [this, call](const awswire::AwsError& error) { _transcriptionErrorHandler(call, error); };
    _transcribeClient->startStreamTranscriptionAsync(
        _transcribeRequest, handler, [this, call](awswire::AudioStream& stream) { _streamReadyHandler(call, stream); },
        [this, call](const awswire::Outcome<awswire::NoResult>& outcome) { _transcribeResponseHandler(call, outcome); });
}

int Pipeline::pushPcm(const unsigned char* pcm, size_t count, int /*reserved*/, unsigned short /*flags*/) {
    const size_t samples = count / 2;
    if (_restartStream.exchange(false)) {
        startStreamTranscription();
    }
    awswire::AudioStream* stream = _pcmStream.load();
    if (stream == nullptr) {
        speechLog().w(_name, "%s no _pcmStream yet", "pushPcm");
        return 0;
    }
    if (pcm == nullptr || samples == 0) {
        speechLog().d(_name, "%s pushing - flushing", "pushPcm");
        stream->flush();
        return 0;
    }
    speechLog().d(_name, "%s pushing - %zu samples", "pushPcm", samples);
    const std::vector<uint8_t> bytes(pcm, pcm + samples * 2);
    stream->writeAudioEvent(bytes.data(), bytes.size());
    return 0;
}

void Pipeline::_streamReadyHandler(const std::shared_ptr<CallState>& call, awswire::AudioStream& stream) {
    speechLog().d(_name, "we have a pcm stream");
    call->stream.store(&stream);
    _pcmStream.store(&stream);
}

void Pipeline::_transcriptionErrorHandler(const std::shared_ptr<CallState>& call, const awswire::AwsError& error) {
    speechLog().d(_name, "Received error: %s. with msg: %s", error.exceptionName.c_str(), error.message.c_str());
    // The restart is asked for after the stream is ended, so the push that acts on it
    // never races with the end of the old stream.
    if (endCall(*call)) {
        _restartStream.store(true);
    }
}

void Pipeline::_transcribeResponseHandler(const std::shared_ptr<CallState>& call, const awswire::Outcome<awswire::NoResult>& outcome) {
    speechLog().d(_name, "_transcribeResponseHandler called");
    if (!outcome.isSuccess() && outcome.getError().shouldRetry()) {
        speechLog().w(_name, "_transcribeResponseHandler ShouldRetry");
        if (endCall(*call)) {
            _restartStream.store(true);
        }
        return;
    }
    speechLog().d(_name, "_transcribeResponseHandler non-retryable outcome");
    // Nothing reads this call's audio any more: later pushes are dropped, not written.
    endCall(*call);
}

// Ends the call's audio stream if it is still the current one. True for the first end of
// this call only, so one failed call asks for at most one restart.
bool Pipeline::endCall(CallState& call) {
    if (call.ended.exchange(true)) {
        return false;
    }
    awswire::AudioStream* stream = call.stream.load();
    if (stream != nullptr && _pcmStream.compare_exchange_strong(stream, nullptr)) {
        stream->flush();
        stream->setEofInput();
    }
    return true;
}

void Pipeline::endAudioStream() {
    awswire::AudioStream* stream = _pcmStream.exchange(nullptr);
    if (stream != nullptr) {
        stream->flush();
        stream->setEofInput();
    }
}

void Pipeline::stop() {
    endAudioStream();
    if (_stopSemaphore) {
        _stopSemaphore->notify();
    }
    if (_runThread.joinable()) {
        _runThread.join();
    }
}

}  // namespace AwsServices
