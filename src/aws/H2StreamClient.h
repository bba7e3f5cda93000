// The TranscribeStreamingClient of a pipeline that runs on an event loop: each call is an
// HTTP/2 stream of its own connection (H2Connection), driven by the loop given as
// ClientConfiguration::streamLoop. Audio is encoded, chunk-signed and handed to nghttp2 in
// the caller's turn and written once at the end of that turn; transcripts are decoded and
// delivered in the turn that reads them. Every callback (stream ready, transcript events,
// errors, then the response handler exactly once) runs on the loop's thread, and the
// AudioStream may be used only there.
// Created by the wire factory and owned by its user; the loop must outlive the client.
// startStreamTranscriptionAsync and the destructor may run on any thread (off the loop they
// wait for the loop to do the work); shutdown() may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "aws/ServiceClients.h"

class EventLoop;

namespace awswire {

class H2StreamCall;

class H2StreamClient final : public TranscribeStreamingClient {
public:
    H2StreamClient(const Credentials& credentials, const ClientConfiguration& config);
    ~H2StreamClient() override;
    H2StreamClient(const H2StreamClient&) = delete;
    H2StreamClient& operator=(const H2StreamClient&) = delete;

    void startStreamTranscriptionAsync(const StartStreamTranscriptionRequest& request,
                                       const StartStreamTranscriptionHandler& handler,
                                       const StreamReadyHandler& streamReady,
                                       const StreamResponseHandler& responseHandler) override;
    void shutdown() override;

private:
    void startOnLoop(const StartStreamTranscriptionRequest& request, const StartStreamTranscriptionHandler& handler,
                     const StreamReadyHandler& streamReady, const StreamResponseHandler& responseHandler);
    // Runs work on the loop's thread and waits for it; false when the loop did not run it.
    bool runOnLoop(const std::function<void()>& work);
    void cancelAll();
    // Hands ended calls (all of them with everything true) to a later turn of the loop to be
    // destroyed: one may be the very call whose callback is running now.
    void releaseCalls(bool everything);

    Credentials credentials_;
    ClientConfiguration config_;
    EventLoop* loop_;
    std::atomic<bool> shutdown_{false};
    // False once the client is gone; read and written on the loop's thread only, so a
    // shutdown() posted from another thread does nothing to a client destroyed meanwhile.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Loop thread only.
    std::vector<std::shared_ptr<H2StreamCall>> calls_;  // calls not yet released
    std::shared_ptr<H2StreamCall> current_;             // keeps the latest AudioStream valid
};

}  // namespace awswire
