// One StartStreamTranscription call on an event loop: the signed request, the queue of
// signed audio frames nghttp2 takes as the stream's body, the decoding of the response
// event stream, the idle and response time-outs, and the delivery of events and of the
// outcome, all on the loop's thread. Created and owned by H2StreamClient; every method
// (AudioStream included) runs on the loop's thread only.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/H2Connection.h"
#include "aws/StreamCall.h"

namespace awswire {

class H2StreamCall final : public AudioStream,
                           private H2Connection::Listener,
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
    void onFailed(int transportCode, const std::string& detail) override;

    // The service has given its answer (an error status or an exception event): the rest
    // of the audio is dropped and the request body is ended.
    void closeInput();
    void armIdleTimer(int64_t delayMs);
    void deliverQueued();
    void deliver(Item& item);
    // Ends the exchange: what was decoded is delivered, then the response handler runs.
    void finishTransport(int transportCode);
    void finish(Outcome<NoResult> outcome);
    void cancelTimers();

    EventLoop* loop_;
    StreamCallSetup setup_;
    std::vector<std::pair<std::string, std::string>> requestHeaders_;
    std::unique_ptr<H2Connection> connection_;

    std::optional<EventSigner> signer_;
    std::string inner_;
    std::string pending_;  // signed frames nghttp2 has not taken yet, from pendingOffset_
    size_t pendingOffset_ = 0;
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

    EventLoop::TimerId startTimer_ = 0;
    EventLoop::TimerId responseTimer_ = 0;
    EventLoop::TimerId idleTimer_ = 0;
    // The time-outs count from the start and from the last bytes the service sent, never
    // from uploads (a service that takes audio and answers nothing is still silent).
    int64_t lastReceivedMs_ = 0;
    bool responseTimedOut_ = false;
    bool cancelled_ = false;
    bool ended_ = false;     // no more I/O
    bool finished_ = false;  // the response handler has run
    std::optional<AwsError> localFailure_;  // the outcome of a call that never started
};

}  // namespace awswire
