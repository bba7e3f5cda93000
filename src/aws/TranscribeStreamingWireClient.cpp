#include "aws/TranscribeStreamingWireClient.h"

#include <algorithm>

#include "aws/StreamCall.h"
#include "aws/WireLog.h"

namespace awswire {

TranscribeStreamingWireClient::TranscribeStreamingWireClient(const Credentials& credentials,
                                                             const ClientConfiguration& config)
    : credentials_(credentials), config_(config), network_(NetworkThread::acquire()) {}

TranscribeStreamingWireClient::~TranscribeStreamingWireClient() {
    shutdown();
    std::vector<std::shared_ptr<StreamCall>> calls;
    {
        MutexLock lock(mutex_);
        calls.swap(calls_);
        current_.reset();
    }
    for (auto& call : calls) {
        // With a stream loop the client is destroyed on that loop (or once it has
        // stopped), so no delivery runs now and none that is still queued will.
        call->closeDelivery();
        if (call->isDispatchThread()) {
            wireLog(WireLogLevel::Error, "transcription client destroyed inside its own callback");
            continue;  // its thread cannot join itself; the call's destructor detaches it
        }
        call->joinDispatch();
    }
    calls.clear();
    network_.reset();
}

void TranscribeStreamingWireClient::shutdown() {
    std::vector<std::shared_ptr<StreamCall>> calls;
    {
        MutexLock lock(mutex_);
        shutdown_ = true;
        calls = calls_;
    }
    for (auto& call : calls) call->cancel();
}

void TranscribeStreamingWireClient::reapEndedCalls() {
    std::vector<std::shared_ptr<StreamCall>> ended;
    {
        MutexLock lock(mutex_);
        auto split = std::stable_partition(calls_.begin(), calls_.end(), [this](const auto& call) REQUIRES(mutex_) {
            return call == current_ || !call->dispatchDone();
        });
        ended.assign(split, calls_.end());
        calls_.erase(split, calls_.end());
    }
    for (auto& call : ended)
        if (!call->isDispatchThread()) call->joinDispatch();
}

void TranscribeStreamingWireClient::startStreamTranscriptionAsync(const StartStreamTranscriptionRequest& request,
                                                                  const StartStreamTranscriptionHandler& handler,
                                                                  const StreamReadyHandler& streamReady,
                                                                  const StreamResponseHandler& responseHandler) {
    reapEndedCalls();
    StreamCallSetup setup{credentials_, config_, Endpoint{}, request, handler, responseHandler};
    std::string reason;
    bool resolved = resolveEndpoint(config_, "transcribestreaming", setup.endpoint, reason);
    AwsError error = localError(ErrorKind::Validation, reason);
    // The call keeps these credentials to its end: its frame signatures chain from them.
    resolved = resolved && signingCredentials(credentials_, config_, setup.credentials, error);
    auto call = std::make_shared<StreamCall>(network_.get(), std::move(setup));
    bool ready = resolved && call->prepare(error);
    std::shared_ptr<StreamCall> previous;
    bool refused;
    {
        MutexLock lock(mutex_);
        refused = shutdown_;
        calls_.push_back(call);
        previous = std::move(current_);
        current_ = call;
    }
    if (refused) {
        call->failLocally(cancelledError("the client is shut down"));
    } else if (!ready) {
        wireLog(WireLogLevel::Warn, "stream transcription not started: %s", error.message.c_str());
        call->failLocally(error);
    } else {
        network_->add(call);
    }
    // Events wait in the call's queue until the caller has its stream.
    try {
        if (streamReady) streamReady(*call);
    } catch (...) {
        call->startDispatch();
        throw;
    }
    call->startDispatch();
}

}  // namespace awswire
