// One StartStreamTranscription call: the signed HTTP/2 request, the queue of signed audio
// frames that the network thread uploads, the decoding of the response event stream, and
// the call's own dispatch thread that runs the caller's callbacks one at a time, in order,
// then the response handler exactly once. Created and owned by TranscribeStreamingWireClient
// (shared with the network thread while the transfer runs). AudioStream operations may come
// from any thread; the NetworkTransfer hooks and curl callbacks run on the network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/HttpTransport.h"
#include "aws/NetworkThread.h"
#include "aws/ServiceClients.h"
#include "aws/WireLog.h"
#include "shared/EventLoop.h"
#include "shared/ThreadSafety.h"

namespace awswire {

struct StreamCallSetup {
    Credentials credentials;
    ClientConfiguration config;
    Endpoint endpoint;
    StartStreamTranscriptionRequest request;
    StartStreamTranscriptionHandler handler;
    StreamResponseHandler responseHandler;
};

// Bytes of signed audio a call may hold while the network cannot take them (minutes of
// 8 kHz audio); beyond it writes are refused rather than letting memory grow without end.
constexpr size_t kMaxQueuedAudioBytes = 4u << 20;

// The request headers of a streaming call before signing; false when a value could not
// travel in a header (the call then fails locally).
bool streamRequestHeaders(const StartStreamTranscriptionRequest& request, HeaderList& headers, std::string& error);

// Where a streaming call is sent on the service's endpoint.
constexpr const char* kStreamPath = "/stream-transcription";

// Signs a streaming call's request now with the setup's credentials, adding the SigV4
// headers to headers; returns the signature, which seeds the signer of its audio events.
std::string signStreamRequest(const StreamCallSetup& setup, HeaderList& headers);

// How a streaming call's exchange ended, as far as its outcome depends on it. Both stream
// clients (libcurl's and the event loop's) describe their end this way, so they report
// the same errors with the same retry classes.
struct StreamEnd {
    long status = 0;  // the response's HTTP status, 0 when none came
    HeaderList headers;
    std::string errorBody;  // the body of a non-2xx response
    int transportCode = 0;  // libcurl's code for how the transfer ended (CURLE_OK: cleanly)
    bool cancelled = false;
    std::string remoteIp;
    bool responseTimedOut = false;
    long responseTimeoutMs = 0;
    bool corrupt = false;
    std::string corruptReason;
    size_t bufferedBytes = 0;  // of an event-stream message cut short
};

Outcome<NoResult> streamOutcome(StreamEnd end);

// Hands one decoded message of a call's response stream to the caller: an exception event
// to onError, a transcript event to onTranscriptEvent (one that cannot be read is dropped
// with a warning); other messages are not for the caller. What a handler throws goes on.
void deliverStreamMessage(const StartStreamTranscriptionHandler& handler, const EventMessage& message);

// Runs one of the caller's stream callbacks; what it throws is logged and goes no further, so
// the call's later events and its response handler are still delivered.
template <typename Callback>
void runStreamCallback(Callback&& callback) {
    try {
        callback();
    } catch (const std::exception& e) {
        wireLog(WireLogLevel::Error, "a stream callback threw: %s", e.what());
    } catch (...) {
        wireLog(WireLogLevel::Error, "a stream callback threw");
    }
}

class StreamCall final : public AudioStream,
                         public NetworkTransfer,
                         public std::enable_shared_from_this<StreamCall> {
public:
    // network must outlive every use of the call's AudioStream (the client guarantees it).
    StreamCall(NetworkThread* network, StreamCallSetup setup);
    ~StreamCall() override;
    StreamCall(const StreamCall&) = delete;
    StreamCall& operator=(const StreamCall&) = delete;

    // Builds and signs the request and seeds the frame signer; false with the error when
    // the call cannot be made.
    bool prepare(AwsError& error);
    // Ends the call without network I/O (bad set-up, client shut down).
    void failLocally(AwsError error);
    // Starts the delivery (the dispatch thread, or posting to the stream loop); events
    // queued so far are delivered from here on.
    void startDispatch();
    // Stream loop only: nothing more is delivered (the client is being destroyed there).
    void closeDelivery();
    // Any thread: aborts the transfer; the call ends with UserCancelled.
    void cancel();
    // True once the response handler has run (the dispatch thread is about to end).
    bool dispatchDone() const { return dispatchDone_.load(); }
    void joinDispatch();
    bool isDispatchThread() const { return std::this_thread::get_id() == dispatchThread_.get_id(); }

    // AudioStream
    bool writeAudioEvent(const uint8_t* bytes, size_t count) override;
    bool flush() override;
    void setEofInput() override;

    // NetworkTransfer
    CURL* handle() override { return easy_; }
    bool resume() override;
    void finished(CURLcode result) override;
    bool idleExpired(std::chrono::steady_clock::time_point now) override;
    // True once the TCP connection (and the TLS handshake, over https) is complete.
    bool connectionUp();
    bool cancelRequested() const override { return cancelRequested_.load(); }

    // curl callbacks (network thread).
    size_t readBody(char* buffer, size_t room);
    size_t receiveBody(const char* data, size_t bytes);
    void receiveHeader(std::string_view line);

private:
    struct DispatchItem {
        enum class Kind { Message, StreamError, Finish } kind;
        EventMessage message;
        std::optional<Outcome<NoResult>> outcome;
        AwsError error;
    };

    void configureHandle();
    void requestWake();
    // Network thread: the service has given its answer (an error status or an exception
    // event), so the rest of the audio is dropped and the request body is ended.
    void closeInput();
    void post(DispatchItem item);
    void postDrain();
    void drainOnLoop();
    void finishDispatch();
    void dispatchLoop();
    void deliver(DispatchItem& item);
    Outcome<NoResult> outcomeFor(CURLcode result);

    NetworkThread* network_;
    StreamCallSetup setup_;
    EventLoop* const loop_;  // where callbacks run; null: on dispatchThread_
    CURL* easy_ = nullptr;
    curl_slist* headerList_ = nullptr;
    std::string url_;

    std::atomic<bool> ended_{false};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> wakePosted_{false};
    std::atomic<bool> inputClosed_{false};  // set by closeInput; writes are refused

    Mutex writeMutex_;  // taken by the writers of audio
    std::optional<EventSigner> signer_ GUARDED_BY(writeMutex_);
    std::string inner_ GUARDED_BY(writeMutex_);
    bool eofWritten_ GUARDED_BY(writeMutex_) = false;

    Mutex queueMutex_;
    std::string pending_ GUARDED_BY(queueMutex_);  // signed frames not yet taken by the network thread
    std::string sending_ GUARDED_BY(queueMutex_);  // frames the read callback is copying out
    size_t sendOffset_ GUARDED_BY(queueMutex_) = 0;
    bool eofQueued_ GUARDED_BY(queueMutex_) = false;
    bool paused_ GUARDED_BY(queueMutex_) = false;
    bool refusing_ GUARDED_BY(queueMutex_) = false;  // writes are being refused (the queue is full)

    // Network thread only.
    long status_ = 0;
    HeaderList responseHeaders_;
    std::string errorBody_;
    EventStreamDecoder decoder_;
    bool corrupt_ = false;
    // An exception or error message arrived: the service has ended the stream. libcurl
    // 7.88 may never notice the end of an HTTP/2 stream whose upload it then closes, so
    // the call is ended here once the message is queued for delivery.
    bool terminalMessage_ = false;
    // The read callback has ended the request body; resume() then makes curl look at the
    // response side once more (a server may have ended its response first, which libcurl
    // 7.88 does not notice on its own).
    bool bodyEnded_ = false;
    bool recvNudged_ = false;
    std::string corruptReason_;
    // When the call was handed to the network thread and when the service last sent
    // anything: the response and idle time-outs count from these, never from uploads (a
    // service that takes audio and answers nothing is still silent).
    std::chrono::steady_clock::time_point startedAt_;
    std::chrono::steady_clock::time_point lastReceived_;
    bool responseSeen_ = false;
    bool responseTimedOut_ = false;

    Mutex dispatchMutex_;
    std::condition_variable dispatchReady_;
    std::deque<DispatchItem> dispatchQueue_ GUARDED_BY(dispatchMutex_);
    std::thread dispatchThread_;
    std::atomic<bool> dispatchDone_{false};
    bool dispatchStarted_ GUARDED_BY(dispatchMutex_) = false;  // with a loop: startDispatch has run
    bool drainPosted_ GUARDED_BY(dispatchMutex_) = false;  // with a loop: a drain task is queued or running
    std::atomic<bool> deliveryClosed_{false};  // set where the client is destroyed
};

}  // namespace awswire
