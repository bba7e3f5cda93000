/*
 * Runs one streaming-transcription POST over libcurl and hands what comes back to the caller's
 * handlers. prepare builds and signs the request headers, seeds the chunk signer with that
 * signature and configures the easy handle. Audio threads sign event frames into pending_ under
 * writeMutex_ and then queueMutex_, always in that order. The network thread pulls those frames
 * through readBody, pausing curl when nothing is queued and resuming on requestWake. Decoded
 * messages and the final outcome go through post to a dispatch queue, drained on the call's own
 * thread or on a stream loop, with Finish always the last item.
 */
#include "aws/StreamCall.h"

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

// Cap on errorBody_: once a non-2xx body reaches 65536 bytes the rest is dropped but still
// reported as consumed, so the transfer runs to its end.
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr long kUploadBufferSize = 16 * 1024;  // curl's minimum; frames are far smaller

// Allows only letters, digits, '-', '_' and '.'; an empty value passes because all_of over nothing
// is true. No CR, LF or colon can therefore reach the "name: value" line that prepare builds.
bool isHeaderSafe(const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

// The byte count is size * count; user is the StreamCall set through CURLOPT_READDATA. readBody's
// result, including CURL_READFUNC_PAUSE, goes back to curl unchanged.
size_t readCallback(char* buffer, size_t size, size_t count, void* user) {
    return static_cast<StreamCall*>(user)->readBody(buffer, size * count);
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    return static_cast<StreamCall*>(user)->receiveBody(data, size * count);
}

// Always reports the whole line as taken, so a header line never aborts the transfer.
size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    static_cast<StreamCall*>(user)->receiveHeader(std::string_view(data, size * count));
    return size * count;
}

}  // namespace

// Appends to headers without clearing it. Only mediaEncoding is checked; on failure error is set
// and headers is left untouched.
bool streamRequestHeaders(const StartStreamTranscriptionRequest& request, HeaderList& headers, std::string& error) {
    if (!isHeaderSafe(request.mediaEncoding)) {
        error = "media encoding is not a plain token";
        return false;
    }
    // A code without a name goes out empty, so the service rejects the call itself.
    headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
    headers.emplace_back("x-amzn-transcribe-language-code", transcribeNameForLanguageCode(request.languageCode));
    headers.emplace_back("x-amzn-transcribe-sample-rate", std::to_string(request.mediaSampleRateHertz));
    headers.emplace_back("x-amzn-transcribe-media-encoding", request.mediaEncoding);
    return true;
}

// Signs with the current wall-clock time, an empty query and the streaming payload literal.
// prepare uses the returned signature as the seed of the chunk-signature chain.
std::string signStreamRequest(const StreamCallSetup& setup, HeaderList& headers) {
    return signHeaders("POST", kStreamPath, "", setup.endpoint.host, "STREAMING-AWS4-HMAC-SHA256-EVENTS", headers,
                       setup.credentials, setup.config.region, "transcribe", nowEpochMs());
}

// lastReceived_ starts equal to startedAt_, so the idle limit counts from construction until the
// first byte arrives. A null loop_ selects a dedicated dispatch thread.
StreamCall::StreamCall(NetworkThread* network, StreamCallSetup setup)
    : network_(network),
      setup_(std::move(setup)),
      loop_(setup_.config.streamLoop),
      startedAt_(std::chrono::steady_clock::now()),
      lastReceived_(startedAt_) {}

StreamCall::~StreamCall() {
    // The owner joins the dispatch thread; a client destroyed from inside a callback
    // cannot, so that thread is left to finish on its own.
    if (dispatchThread_.joinable()) dispatchThread_.detach();
    // The easy handle is cleaned up before the header list it references through
    // CURLOPT_HTTPHEADER is freed.
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
}

bool StreamCall::prepare(AwsError& error) {
    HeaderList headers;
    std::string reason;
    if (!streamRequestHeaders(setup_.request, headers, reason)) {
        error = localError(ErrorKind::Validation, reason);
        return false;
    }
    // Signing must come before the slist is built, so the list carries the headers exactly as
    // signed.
    const std::string seed = signStreamRequest(setup_, headers);
    {
        // No writer can exist yet; the lock only keeps the contract on signer_ whole.
        MutexLock lock(writeMutex_);
        signer_.emplace(setup_.credentials.secretKey, setup_.config.region, "transcribe", seed);
    }
    for (const auto& header : headers) {
        std::string line = header.first + ": " + header.second;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // A header name with nothing after the colon removes curl's own header of that name. This
    // drops Expect, so the body is not held back waiting for 100-continue, and drops curl's
    // default Accept.
    headerList_ = curl_slist_append(headerList_, "Expect:");
    headerList_ = curl_slist_append(headerList_, "Accept:");
    url_ = setup_.endpoint.baseUrl + kStreamPath;
    easy_ = curl_easy_init();
    // A null list after the appends, or a failed easy init, is reported as out of memory.
    if (easy_ == nullptr || headerList_ == nullptr) {
        error = localError(ErrorKind::Unknown, "out of memory");
        return false;
    }
    configureHandle();
    return true;
}

void StreamCall::configureHandle() {
    const ClientConfiguration& config = setup_.config;
    setCommonOptions(easy_, url_, config);
    // Lets CURLINFO_PRIVATE recover this call from the bare handle.
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    // With TLS, HTTP/2 is negotiated during the handshake. Without TLS, HTTP/2 is spoken from the
    // first byte, because the TLS-only setting would fall back to HTTP/1.1 on plain connections.
    long version = setup_.endpoint.tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, version);
    // Do not wait to multiplex onto another connection; the next two options give every stream a
    // connection of its own anyway.
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 0L);
    // Each stream on its own connection, closed with it.
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 10L);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    // No body size is set, so the request body stays open-ended until readBody returns 0.
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, readCallback);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
}

// ---- audio side (any thread) ----

bool StreamCall::writeAudioEvent(const uint8_t* bytes, size_t count) {
    if (count == 0) return !ended_.load();  // an empty event would end the stream; nothing to send
    // writeMutex_ keeps encoding into inner_ and each signEvent call in sequence; every chunk
    // signature chains on the previous one, so the order of frames matters.
    MutexLock writeLock(writeMutex_);
    // Refused after the stream ended, after closeInput, after setEofInput, or before prepare has
    // created the signer.
    if (ended_.load() || inputClosed_.load() || eofWritten_ || !signer_) return false;
    inner_.clear();
    encodeAudioEvent(bytes, count, inner_);
    {
        MutexLock queueLock(queueMutex_);
        // The limit is checked before signing because signEvent advances the signature chain. A
        // refused event therefore leaves the chain as it was, and the same audio can be offered
        // again.
        if (pending_.size() + inner_.size() > kMaxQueuedAudioBytes) {
            // The caller keeps the audio and tries again: one line per episode.
            if (!refusing_) wireLog(WireLogLevel::Warn, "audio event of %zu bytes refused: the network is not taking the stream", count);
            refusing_ = true;
            return false;
        }
        refusing_ = false;
        // Appending under queueMutex_ means readBody never sees half a frame in pending_.
        signer_->signEvent(inner_, nowEpochMs(), pending_);
    }
    // The wake is sent after both locks are released.
    requestWake();
    return true;
}

// Nothing is buffered locally to push out; the result only says whether the stream still takes
// audio.
bool StreamCall::flush() { return !ended_.load() && !inputClosed_.load(); }

// Queues a signed event with an empty payload, which ends the audio stream, then sets eofQueued_
// so readBody ends the body once everything queued has been sent. eofWritten_ makes this happen
// only once.
void StreamCall::setEofInput() {
    {
        MutexLock writeLock(writeMutex_);
        if (ended_.load() || eofWritten_ || !signer_) return;
        eofWritten_ = true;
        MutexLock queueLock(queueMutex_);
        signer_->signEvent(std::string_view(), nowEpochMs(), pending_);
        eofQueued_ = true;
    }
    requestWake();
}

void StreamCall::closeInput() {
    // Only the first caller clears the queues. A later call only wakes the network thread, and
    // only after a terminal error message has arrived.
    if (inputClosed_.exchange(true)) {
        if (terminalMessage_) requestWake();
        return;
    }
    {
        MutexLock lock(queueMutex_);
        // Everything not yet handed to curl is dropped, and eofQueued_ makes the next readBody
        // that finds no bytes end the body.
        pending_.clear();
        sending_.clear();
        sendOffset_ = 0;
        eofQueued_ = true;
    }
    requestWake();  // unpausing inside a curl callback is left to the loop
}

void StreamCall::requestWake() {
    // wakePosted_ folds many requests into one pending wake until resume clears it.
    // shared_from_this requires the call to be owned by a shared_ptr.
    if (!wakePosted_.exchange(true)) network_->wake(shared_from_this());
}

void StreamCall::cancel() {
    // Only the first call reaches the network thread.
    if (cancelRequested_.exchange(true)) return;
    network_->cancel(shared_from_this());
}

// ---- network thread ----

bool StreamCall::resume() {
    // Cleared first, so a wake requested while resume runs is posted again. Returns true only once
    // a terminal error message has been seen.
    wakePosted_.store(false);
    if (terminalMessage_) return true;
    // Done only once, after the request body has ended: pause receiving, then continue both
    // directions.
    if (bodyEnded_ && !recvNudged_) {
        recvNudged_ = true;
        curl_easy_pause(easy_, CURLPAUSE_RECV);
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        return false;
    }
    bool wasPaused;
    {
        MutexLock lock(queueMutex_);
        wasPaused = paused_;
        paused_ = false;
    }
    // The unpause happens outside queueMutex_ because curl_easy_pause can call readBody straight
    // away, and readBody takes that lock.
    if (wasPaused) curl_easy_pause(easy_, CURLPAUSE_CONT);
    return false;
}

size_t StreamCall::readBody(char* buffer, size_t room) {
    MutexLock lock(queueMutex_);
    // pending_ is swapped in only once sending_ is fully sent, so a frame split across calls
    // resumes at sendOffset_. Example: with 20000 bytes in sending_ and room 16384, one call
    // returns 16384, the next returns 3616, and the one after that swaps.
    if (sendOffset_ == sending_.size()) {
        sending_.clear();
        sendOffset_ = 0;
        sending_.swap(pending_);
    }
    size_t n = std::min(room, sending_.size() - sendOffset_);
    if (n == 0) {
        if (eofQueued_) {
            bodyEnded_ = true;
            // Set and woken directly, bypassing requestWake, so this wake goes out even if one is
            // already pending; resume then performs the receive nudge.
            wakePosted_.store(true);
            network_->wake(shared_from_this());
            return 0;  // ends the request body
        }
        paused_ = true;
        // paused_ tells resume that curl is actually paused and needs CURLPAUSE_CONT.
        return CURL_READFUNC_PAUSE;
    }
    std::memcpy(buffer, sending_.data() + sendOffset_, n);
    sendOffset_ += n;
    return n;
}

void StreamCall::receiveHeader(std::string_view line) {
    lastReceived_ = std::chrono::steady_clock::now();
    // Each status line starts a new header set, so only the last response's headers are kept. A
    // status of 300 or more stops the upload to a rejected request.
    if (line.rfind("HTTP/", 0) == 0) {
        responseSeen_ = true;
        responseHeaders_.clear();
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        status_ = status;
        if (status >= 300) closeInput();
        return;
    }
    size_t colon = line.find(':');
    // Lines without a colon, such as the blank line ending the headers, and names starting with a
    // colon are skipped.
    if (colon == std::string_view::npos || colon == 0) return;
    responseHeaders_.emplace_back(std::string(line.substr(0, colon)), std::string(trimAscii(line.substr(colon + 1))));
}

size_t StreamCall::receiveBody(const char* data, size_t bytes) {
    lastReceived_ = std::chrono::steady_clock::now();
    // If no status line has been seen yet, the status is read from curl before the body is
    // classified.
    if (status_ == 0) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ < 200 || status_ >= 300) {
        // Example: with 65000 bytes already kept and 1000 arriving, 536 are appended, reaching the
        // 65536 cap.
        errorBody_.append(data, std::min(bytes, kMaxErrorBody - std::min(kMaxErrorBody, errorBody_.size())));
        return bytes;
    }
    // Messages decoded before the error are still dispatched below, ahead of the StreamError item.
    if (decoder_.feed(reinterpret_cast<const uint8_t*>(data), bytes) == EventStreamDecoder::Status::Error) {
        corrupt_ = true;
        corruptReason_ = "corrupt event stream: " + decoder_.error();
    }
    while (decoder_.hasMessage()) {
        EventMessage message = decoder_.popMessage();
        // After an exception the service takes no more audio and ends the stream.
        if (classifyStreamMessage(message) == StreamMessageKind::Error) {
            terminalMessage_ = true;
            closeInput();
        }
        post(DispatchItem{DispatchItem::Kind::Message, std::move(message), {}, {}});
    }
    if (!corrupt_) return bytes;
    AwsError error = localError(ErrorKind::NetworkConnection, corruptReason_);
    error.retryable = true;
    post(DispatchItem{DispatchItem::Kind::StreamError, {}, {}, error});
    // Returning less than bytes makes curl abort the transfer with a write error. corrupt_ stays
    // set, and streamOutcome reports it.
    return 0;  // ends the transfer
}

// Three limits apply, checked in order. First, no response while the connect limit has passed and
// the connection is not up. Second, no response within the response limit, which alone sets
// responseTimedOut_. Third, nothing received for the idle limit. Example: connect 3000 ms,
// response 10000 ms, with the TLS handshake still open at 3500 ms, the first check ends the call.
bool StreamCall::idleExpired(std::chrono::steady_clock::time_point now) {
    // libcurl's own connect time-out has been seen not to fire on a loaded machine while the
    // TLS handshake waited for a silent peer, leaving the call to the response time-out; this
    // check ends such a connection as curl would have, within a second of the limit.
    if (!responseSeen_ && now - startedAt_ > std::chrono::milliseconds(setup_.config.connectTimeoutMs) &&
        !connectionUp()) {
        return true;
    }
    if (!responseSeen_ && now - startedAt_ > std::chrono::milliseconds(setup_.config.streamResponseTimeoutMs)) {
        responseTimedOut_ = true;
        return true;
    }
    return now - lastReceived_ > std::chrono::milliseconds(setup_.config.streamIdleTimeoutMs);
}

// curl reports connect and handshake times in microseconds and leaves them at 0 until reached.
// Over TLS only a finished handshake counts.
bool StreamCall::connectionUp() {
    curl_off_t connected = 0, handshaken = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    if (!setup_.endpoint.tls) return connected > 0;
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    return handshaken > 0;
}

Outcome<NoResult> StreamCall::outcomeFor(CURLcode result) {
    StreamEnd end;
    end.status = status_;
    end.headers = responseHeaders_;
    end.errorBody = errorBody_;
    end.transportCode = result;
    end.cancelled = cancelRequested_.load();
    char* ip = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) end.remoteIp = ip;
    end.responseTimedOut = responseTimedOut_;
    end.responseTimeoutMs = setup_.config.streamResponseTimeoutMs;
    end.corrupt = corrupt_;
    end.corruptReason = corruptReason_;
    end.bufferedBytes = decoder_.bufferedBytes();
    return streamOutcome(std::move(end));
}

// Precedence, with timeout and corruption ignored once cancelled: response timeout, corrupt
// stream, a curl timeout after a 2xx, a clean 2xx end with bytes left in the decoder, a 2xx
// transport failure, and then errorFromResponse, whose false result means success. Example: 200,
// CURLE_OK and 12 buffered bytes give a retryable truncated-message error.
Outcome<NoResult> streamOutcome(StreamEnd end) {
    HttpResponse response;
    response.status = end.status;
    response.headers = std::move(end.headers);
    response.body = std::move(end.errorBody);
    response.curlCode = end.transportCode;
    response.cancelled = end.cancelled;
    response.remoteIp = end.remoteIp;
    normaliseHeaders(response.headers);
    const long status = end.status;
    const int result = end.transportCode;
    AwsError error;
    if (end.responseTimedOut && !response.cancelled) {
        error = localError(ErrorKind::RequestTimeout,
                           "no response from the service within " + std::to_string(end.responseTimeoutMs) + " ms");
        error.retryable = true;
    } else if (end.corrupt && !response.cancelled) {
        error = localError(ErrorKind::NetworkConnection, end.corruptReason);
        error.retryable = true;
    } else if (result == CURLE_OPERATION_TIMEDOUT && status >= 200 && status < 300) {
        error = localError(ErrorKind::NetworkConnection, "the service sent nothing for too long");
        error.retryable = true;
    } else if (status >= 200 && status < 300 && result == CURLE_OK && end.bufferedBytes > 0) {
        error = localError(ErrorKind::NetworkConnection, "the event stream ended inside a message");
        error.retryable = true;
    } else if (status >= 200 && status < 300 && result != CURLE_OK && !response.cancelled) {
        response.status = 0;  // the stream broke after it started: a transport failure
        errorFromResponse(response, error);
    } else if (!errorFromResponse(response, error)) {
        return Outcome<NoResult>(NoResult{});
    }
    error.remoteIp = response.remoteIp;
    return Outcome<NoResult>(error);
}

void StreamCall::finished(CURLcode result) {
    Outcome<NoResult> outcome = outcomeFor(result);
    // ended_ is set before Finish is posted, so audio writers are refused from this point.
    ended_.store(true);
    if (!outcome.isSuccess())
        wireLog(WireLogLevel::Debug, "stream transcription ended: %s (curl %d)",
                outcome.getError().message.c_str(), static_cast<int>(result));
    post(DispatchItem{DispatchItem::Kind::Finish, {}, std::move(outcome), {}});
}

void StreamCall::failLocally(AwsError error) {
    ended_.store(true);
    post(DispatchItem{DispatchItem::Kind::Finish, {}, Outcome<NoResult>(std::move(error)), {}});
}

// ---- dispatch (the call's own thread, or the stream loop) ----

void StreamCall::post(DispatchItem item) {
    // In loop mode, items posted before startDispatch wait in the queue, and drainPosted_ keeps at
    // most one drain task scheduled. In own-thread mode the dispatch thread is woken.
    bool schedule = false;
    {
        MutexLock lock(dispatchMutex_);
        dispatchQueue_.push_back(std::move(item));
        schedule = loop_ != nullptr && dispatchStarted_ && !drainPosted_;
        if (schedule) drainPosted_ = true;
    }
    if (loop_ == nullptr) {
        dispatchReady_.notify_one();
    } else if (schedule) {
        postDrain();
    }
}

void StreamCall::postDrain() {
    // The task keeps the call alive; a loop that no longer runs drops it, and the call's
    // events with it (the loop's owner is shutting down).
    std::shared_ptr<StreamCall> self = shared_from_this();
    // If the post fails, the flag is reset so a later post can try again.
    if (!loop_->post([self] { self->drainOnLoop(); })) {
        MutexLock lock(dispatchMutex_);
        drainPosted_ = false;
    }
}

// Runs until the queue is empty or Finish has been handled. After closeDelivery, items are still
// taken from the queue and Finish still releases the handlers, but nothing is delivered.
void StreamCall::drainOnLoop() {
    for (;;) {
        DispatchItem item{DispatchItem::Kind::Message, {}, {}, {}};
        {
            MutexLock lock(dispatchMutex_);
            if (dispatchQueue_.empty() || dispatchDone_.load()) {
                drainPosted_ = false;
                return;
            }
            item = std::move(dispatchQueue_.front());
            dispatchQueue_.pop_front();
        }
        const bool last = item.kind == DispatchItem::Kind::Finish;
        if (!deliveryClosed_.load()) deliver(item);
        if (last) {
            finishDispatch();
            MutexLock lock(dispatchMutex_);
            drainPosted_ = false;
            return;
        }
    }
}

void StreamCall::finishDispatch() {
    // Set first, so drainOnLoop takes nothing more. The moves leave the handlers in locals that
    // are destroyed as this function returns, on the dispatch side.
    dispatchDone_.store(true);
    // Nothing is delivered after the end: the caller's closures (and what they hold) go now.
    StartStreamTranscriptionHandler handler;
    StreamResponseHandler response;
    handler = std::move(setup_.handler);
    response = std::move(setup_.responseHandler);
}

void StreamCall::startDispatch() {
    if (loop_ == nullptr) {
        // The thread holds the raw this; the owner must join it through joinDispatch before
        // releasing the call.
        dispatchThread_ = std::thread([this] { dispatchLoop(); });
        return;
    }
    bool schedule;
    {
        MutexLock lock(dispatchMutex_);
        dispatchStarted_ = true;
        // Schedules a drain for items posted before dispatch started.
        schedule = !dispatchQueue_.empty() && !drainPosted_;
        if (schedule) drainPosted_ = true;
    }
    if (schedule) postDrain();
}

// Only drainOnLoop reads this flag; the own-thread dispatchLoop delivers every item.
void StreamCall::closeDelivery() { deliveryClosed_.store(true); }

void StreamCall::joinDispatch() {
    if (dispatchThread_.joinable()) dispatchThread_.join();
}

void StreamCall::dispatchLoop() {
    // Named so log lines written by transcript callbacks show where they ran.
    setThreadName("awsEvents");
    for (;;) {
        DispatchItem item{DispatchItem::Kind::Message, {}, {}, {}};
        {
            UniqueMutexLock lock(dispatchMutex_);
            // Finish is this loop's only exit, so joinDispatch returns only after finished or
            // failLocally has posted.
            dispatchReady_.wait(lock.native(), [this]() REQUIRES(dispatchMutex_) { return !dispatchQueue_.empty(); });
            item = std::move(dispatchQueue_.front());
            dispatchQueue_.pop_front();
        }
        bool last = item.kind == DispatchItem::Kind::Finish;
        deliver(item);
        if (last) {
            finishDispatch();
            return;
        }
    }
}

void deliverStreamMessage(const StartStreamTranscriptionHandler& handler, const EventMessage& message) {
    // Errors go to onError. Transcripts that fail to parse are logged and dropped. Any other
    // message kind is ignored, and a missing callback is skipped.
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

void StreamCall::deliver(DispatchItem& item) {
    const StartStreamTranscriptionHandler& handler = setup_.handler;
    runStreamCallback([&] {
        if (item.kind == DispatchItem::Kind::Finish) {
            // outcome is filled only in Finish items, which is the only case that reads it.
            if (setup_.responseHandler) setup_.responseHandler(*item.outcome);
        } else if (item.kind == DispatchItem::Kind::StreamError) {
            if (handler.onError) handler.onError(item.error);
        } else {
            deliverStreamMessage(handler, item.message);
        }
    });
}

}  // namespace awswire
