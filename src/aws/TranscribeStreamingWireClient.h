// The wire implementation of TranscribeStreamingClient: each call is a StreamCall driven
// by the shared network thread; its callbacks run on the configuration's stream loop, or
// without one on a dispatch thread of each call's own. Created by the wire factory and owned
// by its user. startStreamTranscriptionAsync and shutdown may be called from any thread (with
// a stream loop, from that loop's thread); the destructor must not run inside one of the
// client's own callbacks, and with a stream loop runs on that loop's thread or after it stopped.
#pragma once

#include <memory>
#include <vector>

#include "aws/NetworkThread.h"
#include "aws/ServiceClients.h"
#include "shared/ThreadSafety.h"

namespace awswire {

class StreamCall;

class TranscribeStreamingWireClient final : public TranscribeStreamingClient {
public:
    TranscribeStreamingWireClient(const Credentials& credentials, const ClientConfiguration& config);
    ~TranscribeStreamingWireClient() override;
    TranscribeStreamingWireClient(const TranscribeStreamingWireClient&) = delete;
    TranscribeStreamingWireClient& operator=(const TranscribeStreamingWireClient&) = delete;

    void startStreamTranscriptionAsync(const StartStreamTranscriptionRequest& request,
                                       const StartStreamTranscriptionHandler& handler,
                                       const StreamReadyHandler& streamReady,
                                       const StreamResponseHandler& responseHandler) override;
    void shutdown() override EXCLUDES(mutex_);

private:
    // Joins the dispatch threads of calls that have ended, except the current one.
    void reapEndedCalls() EXCLUDES(mutex_);

    Credentials credentials_;
    ClientConfiguration config_;
    std::shared_ptr<NetworkThread> network_;
    Mutex mutex_;
    // Every call whose dispatch thread is not joined.
    std::vector<std::shared_ptr<StreamCall>> calls_ GUARDED_BY(mutex_);
    std::shared_ptr<StreamCall> current_ GUARDED_BY(mutex_);  // keeps the latest AudioStream valid
    bool shutdown_ GUARDED_BY(mutex_) = false;
};

}  // namespace awswire
