/*
 * Runs one streaming transcription call as an HTTP/2 stream on an event loop. prepare validates
 * and signs the request and seeds the event signer; start defers open to the end of the loop's
 * turn, and open arms the response and idle timers and opens the connection. Audio written through
 * the AudioStream methods is encoded, signed and queued in pending_, and produceBody feeds the
 * request body from that queue. Response bytes are decoded into queued_ and handed to the caller
 * from onProgress. Every ending (local failure, cancel, time-out, transport failure or normal end)
 * reaches finish, which delivers what is still queued and then runs the response handler once.
 */
#include "aws/H2StreamCall.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "aws/AsciiText.h"
#include "aws/LanguageCodes.h"
#include "aws/TranscribeEvents.h"
#include "aws/WireLog.h"
#include "shared/Utilities.h"

namespace awswire {
namespace {

// Cap on the error body kept from a non-2xx response; bytes past it are dropped in onBody.
constexpr size_t kMaxErrorBody = 64 * 1024;

// Accepts only ASCII letters, digits, '-', '_' and '.', plus ',' when list is set, so no value can
// carry a CR, LF or other separator into a header. An empty string passes, because all_of over
// nothing is true.
bool isHeaderSafe(const std::string& value, bool list = false) {
    return std::all_of(value.begin(), value.end(), [list](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || (list && c == ',');
    });
}

// One header taken from the request: its wire name, a pointer to the request's string member, and
// whether commas are allowed in it.
struct OptionalHeader {
    const char* name;
    const std::string StartStreamTranscriptionRequest::*value;
    bool list;
};

// The recognition settings sent as they are (names and lists of names or codes).
constexpr OptionalHeader kOptionalHeaders[] = {
    {"x-amzn-transcribe-vocabulary-name", &StartStreamTranscriptionRequest::vocabularyName, false},
    {"x-amzn-transcribe-vocabulary-names", &StartStreamTranscriptionRequest::vocabularyNames, true},
    {"x-amzn-transcribe-vocabulary-filter-name", &StartStreamTranscriptionRequest::vocabularyFilterName, false},
    {"x-amzn-transcribe-vocabulary-filter-names", &StartStreamTranscriptionRequest::vocabularyFilterNames, true},
    {"x-amzn-transcribe-vocabulary-filter-method", &StartStreamTranscriptionRequest::vocabularyFilterMethod, false},
    {"x-amzn-transcribe-language-model-name", &StartStreamTranscriptionRequest::languageModelName, false},
    {"x-amzn-transcribe-language-options", &StartStreamTranscriptionRequest::languageOptions, true},
    {"x-amzn-transcribe-preferred-language", &StartStreamTranscriptionRequest::preferredLanguage, false},
    {"x-amzn-transcribe-content-identification-type", &StartStreamTranscriptionRequest::contentIdentificationType, false},
    {"x-amzn-transcribe-content-redaction-type", &StartStreamTranscriptionRequest::contentRedactionType, false},
    {"x-amzn-transcribe-pii-entity-types", &StartStreamTranscriptionRequest::piiEntityTypes, true},
};

}  // namespace

// Every value is checked before any header is added, so on false headers is left as it was and
// error names the first bad field.
bool streamRequestHeaders(const StartStreamTranscriptionRequest& request, HeaderList& headers, std::string& error) {
    if (!isHeaderSafe(request.mediaEncoding)) {
        error = "media encoding is not a plain token";
        return false;
    }
    if (!isHeaderSafe(request.partialResultsStability)) {
        error = "partial results stability is not a plain token";
        return false;
    }
    for (const OptionalHeader& optional : kOptionalHeaders) {
        if (!isHeaderSafe(request.*optional.value, optional.list)) {
            error = std::string(optional.name) + " is not a plain token";
            return false;
        }
    }
    // With either identification flag set, the language code is left out and the service is asked
    // to pick the language.
    const bool identifying = request.identifyLanguage || request.identifyMultipleLanguages;
    headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
    // A code without a name goes out empty, so the service rejects the call itself.
    if (!identifying) {
        headers.emplace_back("x-amzn-transcribe-language-code", transcribeNameForLanguageCode(request.languageCode));
    }
    // Sent as a decimal string, for example 16000 becomes "16000".
    headers.emplace_back("x-amzn-transcribe-sample-rate", std::to_string(request.mediaSampleRateHertz));
    headers.emplace_back("x-amzn-transcribe-media-encoding", request.mediaEncoding);
    // A non-empty stability level turns on stabilization and sends the level; when it is empty,
    // neither header goes out.
    if (!request.partialResultsStability.empty()) {
        headers.emplace_back("x-amzn-transcribe-enable-partial-results-stabilization", "true");
        headers.emplace_back("x-amzn-transcribe-partial-results-stability", request.partialResultsStability);
    }
    if (request.identifyLanguage) headers.emplace_back("x-amzn-transcribe-identify-language", "true");
    if (request.identifyMultipleLanguages) headers.emplace_back("x-amzn-transcribe-identify-multiple-languages", "true");
    if (request.showSpeakerLabel) headers.emplace_back("x-amzn-transcribe-show-speaker-label", "true");
    // Empty optional values passed the check above and are skipped here, so only settings the
    // caller filled in reach the service.
    for (const OptionalHeader& optional : kOptionalHeaders) {
        if (!(request.*optional.value).empty()) headers.emplace_back(optional.name, request.*optional.value);
    }
    return true;
}

// Signs with the literal streaming payload hash in place of a body hash, since the body is a
// stream of events signed one by one; the query is empty and the time is the current wall clock.
std::string signStreamRequest(const StreamCallSetup& setup, HeaderList& headers) {
    return signHeaders("POST", kStreamPath, "", setup.endpoint.host, "STREAMING-AWS4-HMAC-SHA256-EVENTS", headers,
                       setup.credentials, setup.config.region, "transcribe", nowEpochMs());
}

// Messages that are neither errors nor transcripts fall to the default case and are ignored.
void deliverStreamMessage(const StartStreamTranscriptionHandler& handler, const EventMessage& message) {
    switch (classifyStreamMessage(message)) {
        case StreamMessageKind::Error:
            if (handler.onError) handler.onError(streamMessageError(message));
            break;
        case StreamMessageKind::Transcript: {
            TranscriptEvent event;
            std::string reason;
            if (!parseTranscriptEvent(message.payload, event, reason))
                wireLog(WireLogLevel::Warn, "transcript event dropped: %s", reason.c_str());
            else if (handler.onTranscriptEvent)
                handler.onTranscriptEvent(event);
            break;
        }
        default:
            break;
    }
}

H2StreamCall::H2StreamCall(EventLoop* loop, StreamCallSetup setup) : loop_(loop), setup_(std::move(setup)) {}

// Timers and any pending turn-end request are cancelled before the connection is destroyed, so
// none of them can call back into a dead object.
H2StreamCall::~H2StreamCall() {
    cancelTimers();
    connection_.reset();
}

// The order matters: validation and authority splitting come before signing, and the signature
// from signStreamRequest must seed signer_ before any audio event is signed, because each event's
// signature chains from it.
bool H2StreamCall::prepare(AwsError& error) {
    HeaderList headers;
    std::string reason;
    if (!streamRequestHeaders(setup_.request, headers, reason)) {
        error = localError(ErrorKind::Validation, reason);
        return false;
    }
    H2Target target;
    if (!splitAuthority(setup_.endpoint.host, setup_.endpoint.tls, target)) {
        error = localError(ErrorKind::Validation, "the endpoint's host cannot be reached");
        return false;
    }
    target.caFile = setup_.config.caFile;
    target.connectTimeoutMs = setup_.config.connectTimeoutMs;
    // Signing adds the SigV4 headers to headers; they become part of the HTTP/2 request in the
    // loop below.
    const std::string seed = signStreamRequest(setup_, headers);
    signer_.emplace(setup_.credentials.secretKey, setup_.config.region, "transcribe", seed);
    // The signed host travels as :authority; HTTP/2 wants every other name in lower case.
    requestHeaders_ = {{":method", "POST"},
                       {":scheme", setup_.endpoint.tls ? "https" : "http"},
                       {":authority", setup_.endpoint.host},
                       {":path", kStreamPath}};
    // The Host header that signHeaders added is dropped here, because the same host already
    // travels as :authority.
    for (auto& [name, value] : headers) {
        std::string lower = lowerAscii(name);
        if (lower != "host") requestHeaders_.emplace_back(std::move(lower), std::move(value));
    }
    // The connection is only built here; it does not open until open() runs at the end of the turn
    // that called start.
    connection_ = std::make_unique<H2Connection>(loop_, static_cast<H2Connection::Listener*>(this), std::move(target));
    return true;
}

void H2StreamCall::start() {
    // The idle timer measures quiet from this point until the service sends its first bytes.
    lastReceivedMs_ = steadyMilliseconds();
    // At the end of this turn: the caller's start returns before anything can be reported,
    // and the request goes out in the same turn's flush.
    opening_ = true;
    loop_->atTurnEnd(this);
}

// A local failure wins over a pending open, so a call that failed locally never touches the
// network.
void H2StreamCall::onTurnEnd() {
    if (localFailure_) {
        finish(Outcome<NoResult>(*localFailure_));
    } else if (opening_) {
        opening_ = false;
        open();
    }
}

// The response timer ends the call only if no :status has arrived by then; once a status has been
// seen, the idle timer alone watches the stream.
void H2StreamCall::open() {
    responseTimer_ = loop_->runAfter(setup_.config.streamResponseTimeoutMs, [this] {
        responseTimer_ = 0;
        if (responseSeen_) return;
        responseTimedOut_ = true;
        finishTransport(StreamFailure::TimedOut);
    });
    armIdleTimer(setup_.config.streamIdleTimeoutMs);
    connection_->open();
}

// Rather than being reset on each received frame, the timer checks the time since the last
// received bytes when it fires. Example: a 10000 ms timeout that fires 4000 ms after the last
// bytes re-arms for 6000 ms; at 10000 ms or more of quiet, the call ends as timed out.
void H2StreamCall::armIdleTimer(int64_t delayMs) {
    idleTimer_ = loop_->runAfter(delayMs, [this] {
        idleTimer_ = 0;
        // Re-armed for what is left rather than moved on every frame the service sends.
        const int64_t quiet = steadyMilliseconds() - lastReceivedMs_;
        if (quiet < setup_.config.streamIdleTimeoutMs) {
            armIdleTimer(setup_.config.streamIdleTimeoutMs - quiet);
            return;
        }
        finishTransport(StreamFailure::TimedOut);
    });
}

// ended_ is set first, so writes are refused and no I/O starts. With now set, the outcome is
// delivered inside this call, which suits a loop that does not run; otherwise it waits for the end
// of the turn.
void H2StreamCall::failLocally(AwsError error, bool now) {
    ended_ = true;
    localFailure_ = std::move(error);
    if (now) {
        finish(Outcome<NoResult>(*localFailure_));
        return;
    }
    // At the end of this turn, as any other outcome: never inside the caller's start.
    loop_->atTurnEnd(this);
}

// A call that failed locally but has not reported yet reports at once. A call that already ended
// its transport is left alone, since its outcome is already on its way. Anything else ends as
// cancelled.
void H2StreamCall::cancel() {
    if (finished_) return;
    if (localFailure_) {
        cancelTimers();
        finish(Outcome<NoResult>(*localFailure_));
        return;
    }
    if (ended_) return;
    finishTransport(StreamFailure::Cancelled);
}

// ---- audio side ----

bool H2StreamCall::writeAudioEvent(const uint8_t* bytes, size_t count) {
    // A zero-length write is not an error: it reports true while the call is still live.
    if (count == 0) return !ended_;  // an empty event would end the stream; nothing to send
    if (ended_ || inputClosed_ || eofWritten_ || !signer_) return false;
    // inner_ is a reusable buffer for the encoded, still unsigned event.
    inner_.clear();
    encodeAudioEvent(bytes, count, inner_);
    // The limit is checked against the encoded event before signing; a refused event is not
    // queued, and refusing_ keeps the warning to one line until a write succeeds again.
    if (pending_.size() + inner_.size() > kMaxQueuedAudioBytes) {
        // The caller keeps the audio and tries again: one line per episode.
        if (!refusing_) wireLog(WireLogLevel::Warn, "audio event of %zu bytes refused: the network is not taking the stream", count);
        refusing_ = true;
        return false;
    }
    refusing_ = false;
    // Signs the encoded event with the current wall-clock time, appends it to the pending queue
    // and asks the connection to read the body again.
    signer_->signEvent(inner_, nowEpochMs(), pending_.back());
    connection_->resumeBody();
    return true;
}

// Events are queued as they are written, so there is nothing left to push; the result only says
// whether input is still accepted.
bool H2StreamCall::flush() { return !ended_ && !inputClosed_; }

// The end of audio is an empty signed event. When input was already closed, no frame is signed,
// but the body is still marked to end.
void H2StreamCall::setEofInput() {
    if (ended_ || eofWritten_ || !signer_) return;
    eofWritten_ = true;
    if (!inputClosed_) signer_->signEvent(std::string_view(), nowEpochMs(), pending_.back());
    eofQueued_ = true;
    connection_->resumeBody();
}

// Queued audio is thrown away and the body ends as soon as the connection next reads it; this runs
// when the service has already answered with an error.
void H2StreamCall::closeInput() {
    if (inputClosed_) return;
    inputClosed_ = true;
    pending_.clear();
    eofQueued_ = true;
    connection_->resumeBody();
}

// End of body is reported only once the queue has drained and an end was queued, so audio already
// queued goes out before the stream closes.
size_t H2StreamCall::produceBody(uint8_t* buffer, size_t size, bool* eof) {
    const size_t n = pending_.take(buffer, size);
    if (pending_.empty()) *eof = eofQueued_;
    return n;
}

// ---- response side ----

void H2StreamCall::onConnected() {
    // The headers are needed only for this submission, so their memory is released right after it,
    // whether or not it succeeded.
    const bool submitted = connection_->submitRequest(requestHeaders_);
    // nghttp2 keeps its own copy.
    requestHeaders_.clear();
    requestHeaders_.shrink_to_fit();
    if (!submitted) finishTransport(StreamFailure::Http2Failed);
}

// Each received header counts as traffic for the idle timer.
void H2StreamCall::onHeader(std::string_view name, std::string_view value) {
    lastReceivedMs_ = steadyMilliseconds();
    // A new :status starts a new header set, so headers kept from an earlier response are dropped.
    // Digits are accumulated, so "200" gives 200.
    if (name == ":status") {
        responseSeen_ = true;
        responseHeaders_.clear();
        status_ = 0;
        for (char c : value) status_ = status_ * 10 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : 0);
        // Any status of 300 or above means no audio will be taken, so the input side is closed at
        // once.
        if (status_ >= 300) closeInput();
        return;
    }
    responseHeaders_.emplace_back(std::string(name), std::string(value));
}

// Any status outside 2xx stores the body as error text, up to kMaxErrorBody. Example: with 65000
// bytes kept and 1000 arriving, min(1000, 65536 − 65000) = 536 bytes are appended.
void H2StreamCall::onBody(const uint8_t* data, size_t size) {
    lastReceivedMs_ = steadyMilliseconds();
    if (status_ < 200 || status_ >= 300) {
        errorBody_.append(reinterpret_cast<const char*>(data),
                          std::min(size, kMaxErrorBody - std::min(kMaxErrorBody, errorBody_.size())));
        return;
    }
    // After the first decode error, later bytes are ignored, so only one StreamError item is ever
    // queued.
    if (corrupt_) return;
    if (decoder_.feed(data, size) == EventStreamDecoder::Status::Error) {
        corrupt_ = true;
        corruptReason_ = "corrupt event stream: " + decoder_.error();
    }
    // Messages complete before a decode error are still queued, and are delivered ahead of the
    // error item pushed below.
    while (decoder_.hasMessage()) {
        EventMessage message = decoder_.popMessage();
        // After an exception the service takes no more audio and ends the stream.
        if (classifyStreamMessage(message) == StreamMessageKind::Error) closeInput();
        queued_.push_back(Item{Item::Kind::Message, std::move(message), {}});
    }
    if (corrupt_) {
        AwsError error = localError(ErrorKind::NetworkConnection, corruptReason_);
        error.retryable = true;
        queued_.push_back(Item{Item::Kind::StreamError, {}, error});
    }
}

// Queued items go out first. ended_ is checked again because a callback may cancel the call. Then
// a corrupt stream takes precedence over a normal end, and a normal end takes precedence over a
// closed stream.
void H2StreamCall::onProgress() {
    if (ended_) return;
    deliverQueued();
    if (ended_) return;
    if (corrupt_) {
        finishTransport(StreamFailure::ResponseUnreadable);
    } else if (connection_->responseEnded()) {
        finishTransport(StreamFailure::None);
    } else if (connection_->streamClosed()) {
        // Reset by the service (RST_STREAM), or refused by its GOAWAY.
        wireLog(WireLogLevel::Debug, "the service closed the stream (HTTP/2 error %u)", connection_->resetCode());
        // A stream closed after a GOAWAY is reported as a receive failure; any other close counts
        // as a reset.
        finishTransport(connection_->goawayReceived() ? StreamFailure::ReceiveFailed : StreamFailure::StreamReset);
    }
}

// Failures after the call has ended are ignored; the detail goes only to the debug log.
void H2StreamCall::onFailed(StreamFailure failure, const std::string& detail) {
    if (ended_) return;
    wireLog(WireLogLevel::Debug, "stream connection failed: %s", detail.c_str());
    finishTransport(failure);
}

// ---- the end ----

void H2StreamCall::finishTransport(StreamFailure failure) {
    if (ended_) return;
    ended_ = true;
    cancelTimers();
    StreamEnd end;
    end.status = status_;
    end.headers = std::move(responseHeaders_);
    end.errorBody = std::move(errorBody_);
    end.failure = failure;
    end.remoteIp = connection_->remoteIp();
    end.responseTimedOut = responseTimedOut_;
    end.responseTimeoutMs = setup_.config.streamResponseTimeoutMs;
    end.corrupt = corrupt_;
    end.corruptReason = corruptReason_;
    end.bufferedBytes = decoder_.bufferedBytes();
    connection_->close();
    pending_.release();
    // Building the outcome may allocate; on bad_alloc, a bare error still ends the call so the
    // response handler runs.
    Outcome<NoResult> outcome = [&] {
        try {
            return streamOutcome(std::move(end));
        } catch (const std::bad_alloc&) {
            // With no memory for the error's texts the call still ends, and its owner still
            // hears of it: a cancel comes from a pipeline's teardown, which must not throw.
            AwsError error;
            // A cancel becomes UserCancelled and is not retryable; any other failure becomes a
            // retryable NetworkConnection error.
            error.kind = failure == StreamFailure::Cancelled ? ErrorKind::UserCancelled : ErrorKind::NetworkConnection;
            error.retryable = failure != StreamFailure::Cancelled;
            return Outcome<NoResult>(std::move(error));
        }
    }();
    if (!outcome.isSuccess())
        wireLog(WireLogLevel::Debug, "stream transcription ended: %s (%s)", outcome.getError().message.c_str(),
                streamFailureName(failure));
    finish(std::move(outcome));
}

// finished_ makes this run once. The self reference keeps the call alive while callbacks run, even
// if a callback drops the owner's last pointer.
void H2StreamCall::finish(Outcome<NoResult> outcome) {
    if (finished_) return;
    ended_ = true;
    finished_ = true;
    // A cancel from inside a callback lands here while the events are being delivered: the
    // outer delivery has taken its event already, the rest go out before the outcome.
    auto self = shared_from_this();
    // Queued events are delivered before the outcome, so the response handler is always the last
    // callback.
    deliverQueued();
    runStreamCallback([&] {
        if (setup_.responseHandler) setup_.responseHandler(outcome);
    });
}

// Clears opening_ and any pending turn-end request, so neither a pending start nor a deferred
// failure can run after this; each timer id is zeroed so a later cancel does not touch a timer
// twice.
void H2StreamCall::cancelTimers() {
    opening_ = false;
    loop_->cancelTurnEnd(this);
    for (EventLoop::TimerId* timer : {&responseTimer_, &idleTimer_}) {
        if (*timer != 0) loop_->cancelTimer(*timer);
        *timer = 0;
    }
}

// Each item is taken off the queue before it is delivered, so a nested call from finish, inside a
// callback, goes on with the remaining items and delivers none twice.
void H2StreamCall::deliverQueued() {
    auto self = shared_from_this();
    while (!queued_.empty()) {
        Item item = std::move(queued_.front());
        queued_.pop_front();
        deliver(item);
    }
}

// A throw from the caller's handler stops at runStreamCallback, and delivery of the remaining
// items continues.
void H2StreamCall::deliver(Item& item) {
    const StartStreamTranscriptionHandler& handler = setup_.handler;
    runStreamCallback([&] {
        if (item.kind == Item::Kind::StreamError) {
            if (handler.onError) handler.onError(item.error);
        } else {
            deliverStreamMessage(handler, item.message);
        }
    });
}

}  // namespace awswire
