#include "aws/H2StreamClient.h"

#include <algorithm>
#include <future>

#include "aws/H2StreamCall.h"
#include "aws/HttpTransport.h"
#include "aws/WireLog.h"
#include "shared/EventLoop.h"

namespace awswire {

H2StreamClient::H2StreamClient(const Credentials& credentials, const ClientConfiguration& config)
    : credentials_(credentials), config_(config), loop_(config.streamLoop) {}

H2StreamClient::~H2StreamClient() {
    shutdown_.store(true);
    auto endAll = [this] {
        *alive_ = false;
        cancelAll();
        releaseCalls(true);
    };
    if (loop_->onLoopThread() || !runOnLoop(endAll)) {
        // On the loop, or the loop has stopped: nothing else can touch the calls now.
        endAll();
    }
}

bool H2StreamClient::runOnLoop(const std::function<void()>& work) {
    // Set when the task is destroyed, run or not: a loop stopping meanwhile drops it unrun.
    struct Done {
        std::promise<void> promise;
        ~Done() { promise.set_value(); }
    };
    auto done = std::make_shared<Done>();
    std::future<void> finished = done->promise.get_future();
    bool ran = false;
    if (!loop_->post([&work, &ran, done] {
            work();
            ran = true;
        }))
        return false;
    done.reset();
    finished.wait();
    return ran;
}

void H2StreamClient::shutdown() {
    shutdown_.store(true);
    if (loop_->onLoopThread()) {
        cancelAll();
        return;
    }
    loop_->post([this, alive = alive_] {
        if (*alive) cancelAll();
    });
}

void H2StreamClient::cancelAll() {
    // A response handler may start a new call on this client, so the calls are taken out
    // first. Taking them moves the vector and allocates nothing: this runs in teardowns,
    // which must not throw when memory has run out.
    std::vector<std::shared_ptr<H2StreamCall>> calls;
    calls.swap(calls_);
    for (auto& call : calls) call->cancel();
    if (calls_.empty()) {
        calls_.swap(calls);
    } else {
        calls_.insert(calls_.begin(), std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
    }
}

void H2StreamClient::releaseCalls(bool everything) {
    std::vector<std::shared_ptr<H2StreamCall>> released;
    if (everything) {
        released.swap(calls_);  // allocates nothing: this runs in the client's destructor
        current_.reset();
    } else {
        auto kept = std::stable_partition(calls_.begin(), calls_.end(),
                                          [&](const auto& call) { return call == current_ || !call->finished(); });
        released.assign(std::make_move_iterator(kept), std::make_move_iterator(calls_.end()));
        calls_.erase(kept, calls_.end());
    }
    if (released.empty()) return;
    // Destroyed in a later turn, when none of their callbacks can be on the stack. A loop
    // that no longer runs destroys the task (and the calls) at once, which is as safe; so is
    // a task there is no memory for: a call whose callback is on the stack holds itself.
    try {
        loop_->post([released = std::move(released)] {});
    } catch (const std::bad_alloc&) {
    }
}

void H2StreamClient::startStreamTranscriptionAsync(const StartStreamTranscriptionRequest& request,
                                                   const StartStreamTranscriptionHandler& handler,
                                                   const StreamReadyHandler& streamReady,
                                                   const StreamResponseHandler& responseHandler) {
    if (loop_->onLoopThread()) {
        startOnLoop(request, handler, streamReady, responseHandler);
        return;
    }
    std::exception_ptr thrown;
    bool ran = runOnLoop([&] {
        try {
            startOnLoop(request, handler, streamReady, responseHandler);
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    if (thrown) std::rethrow_exception(thrown);
    if (ran) return;
    // No loop to run on, so none to report on either: the caller hears it at once.
    wireLog(WireLogLevel::Warn, "stream transcription not started: %s", "the event loop is not running");
    StreamCallSetup setup{credentials_, config_, Endpoint{}, request, handler, responseHandler};
    auto call = std::make_shared<H2StreamCall>(loop_, std::move(setup));
    calls_.push_back(call);
    current_ = call;
    if (streamReady) streamReady(*call);
    AwsError error = localError(ErrorKind::NetworkConnection, "the event loop of the stream is not running");
    call->failLocally(error, true);
}

void H2StreamClient::startOnLoop(const StartStreamTranscriptionRequest& request,
                                 const StartStreamTranscriptionHandler& handler, const StreamReadyHandler& streamReady,
                                 const StreamResponseHandler& responseHandler) {
    releaseCalls(false);
    StreamCallSetup setup{credentials_, config_, Endpoint{}, request, handler, responseHandler};
    std::string reason;
    bool resolved = resolveEndpoint(config_, "transcribestreaming", setup.endpoint, reason);
    AwsError error = localError(ErrorKind::Validation, reason);
    // The call keeps these credentials to its end: its frame signatures chain from them.
    resolved = resolved && signingCredentials(credentials_, config_, setup.credentials, error, false);
    auto call = std::make_shared<H2StreamCall>(loop_, std::move(setup));
    bool ready = resolved && call->prepare(error);
    calls_.push_back(call);
    current_ = call;
    if (shutdown_.load()) {
        call->failLocally(cancelledError("the client is shut down"));
    } else if (!ready) {
        wireLog(WireLogLevel::Warn, "stream transcription not started: %s", error.message.c_str());
        call->failLocally(error);
    } else {
        call->start();
    }
    // Nothing is reported before this turn ends, so the caller has its stream first.
    if (streamReady) streamReady(*call);
}

}  // namespace awswire
