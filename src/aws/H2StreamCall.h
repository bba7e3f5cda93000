// One StartStreamTranscription call on an event loop: the signed request, the queue of
// signed audio frames nghttp2 takes as the stream's body, the decoding of the response
// event stream, the idle and response time-outs, and the delivery of events and of the
// outcome, all on the loop's thread. Created and owned by H2StreamClient; every method
// (AudioStream included) runs on the loop's thread only.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/H2Connection.h"
#include "aws/HttpTransport.h"
#include "aws/ServiceClients.h"
#include "aws/StreamOutcome.h"
#include "aws/WireLog.h"
#include "shared/ByteQueue.h"
#include "shared/EventLoop.h"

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

class H2StreamCall final : public AudioStream,
                           private H2Connection::Listener,
                           private EventLoop::TurnEnd,
                           public std::enable_shared_from_this<H2StreamCall> {
public:
    // loop must outlive the call.
    H2StreamCall(EventLoop* loop, StreamCallSetup setup);
    ~H2StreamCall() override;
    H2StreamCall(const H2StreamCall&) = delete;
    H2StreamCall& operator=(const H2StreamCall&) = delete;

    // Builds and signs the request and seeds the frame signer; false with the error when
    // the call cannot be made.
    bool prepare(AwsError& error);
    // Connects and sends the request; audio written before waits in the queue.
    void start();
    // Ends the call without network I/O (bad set-up, client shut down), at the end of this
    // turn of the loop, or at once with now set (for a loop that does not run).
    void failLocally(AwsError error, bool now = false);
    // Aborts the exchange; the call ends with UserCancelled unless it has ended already.
    void cancel();
    // True once the response handler has run.
    bool finished() const { return finished_; }

    // AudioStream
    bool writeAudioEvent(const uint8_t* bytes, size_t count) override;
    bool flush() override;
    void setEofInput() override;

private:
    struct Item {
        enum class Kind { Message, StreamError } kind;
        EventMessage message;
        AwsError error;
    };

    // H2Connection::Listener
    void onConnected() override;
    void onHeader(std::string_view name, std::string_view value) override;
    void onBody(const uint8_t* data, size_t size) override;
    size_t produceBody(uint8_t* buffer, size_t size, bool* eof) override;
    void onProgress() override;
    void onFailed(StreamFailure failure, const std::string& detail) override;
    // EventLoop::TurnEnd: the start, or the local failure, asked for in this turn.
    void onTurnEnd() override;
    void open();

    // The service has given its answer (an error status or an exception event): the rest
    // of the audio is dropped and the request body is ended.
    void closeInput();
    void armIdleTimer(int64_t delayMs);
    void deliverQueued();
    void deliver(Item& item);
    // Ends the exchange: what was decoded is delivered, then the response handler runs.
    void finishTransport(StreamFailure failure);
    void finish(Outcome<NoResult> outcome);
    void cancelTimers();

    EventLoop* loop_;
    StreamCallSetup setup_;
    std::vector<std::pair<std::string, std::string>> requestHeaders_;
    std::unique_ptr<H2Connection> connection_;

    std::optional<EventSigner> signer_;
    std::string inner_;
    ByteQueue pending_;  // signed frames nghttp2 has not taken yet
    bool eofWritten_ = false;
    bool eofQueued_ = false;
    bool inputClosed_ = false;
    bool refusing_ = false;  // writes are being refused (the queue is full)

    long status_ = 0;
    bool responseSeen_ = false;
    HeaderList responseHeaders_;
    std::string errorBody_;
    EventStreamDecoder decoder_;
    bool corrupt_ = false;
    std::string corruptReason_;
    std::deque<Item> queued_;  // decoded while nghttp2 was reading, delivered right after

    bool opening_ = false;  // start() was called: the connection opens at the end of the turn
    EventLoop::TimerId responseTimer_ = 0;
    EventLoop::TimerId idleTimer_ = 0;
    // The time-outs count from the start and from the last bytes the service sent, never
    // from uploads (a service that takes audio and answers nothing is still silent).
    int64_t lastReceivedMs_ = 0;
    bool responseTimedOut_ = false;
    bool ended_ = false;     // no more I/O
    bool finished_ = false;  // the response handler has run
    std::optional<AwsError> localFailure_;  // the outcome of a call that never started
};

}  // namespace awswire
