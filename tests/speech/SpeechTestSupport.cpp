/*
 * Implements the speech test doubles and the helpers around them. The factory builds the fake
 * clients: each transcription client forwards to its own FakeTranscribeCore, and every translate
 * and Polly client shares one ServiceBehaviour, so tests can script and observe them through the
 * factory. A core's worker thread takes what the test sends and hands each item to the pipeline's
 * loop, waiting for each to run so callbacks arrive in order. Pipeline output reaches the
 * OutputRecorder through a plain function and a global pointer. PipelineLoop runs work on the loop
 * synchronously from the test thread.
 */
#include "SpeechTestSupport.h"

#include "speech/ReplyQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "aws/LanguageCodes.h"
#include "shared/WorkerPool.h"
#include "speech/AwsServices.h"
#include "speech/Pipeline.h"
#include "speech/ServiceState.h"

namespace speechtest {
namespace {

// The consumer is a plain function pointer with no context, so it finds the recorder through this
// pointer; output arriving while no recorder exists is dropped.
std::atomic<OutputRecorder*> activeRecorder{nullptr};  // set while a recorder exists

// The outcome every double returns for a call ended by its client's shutdown.
awswire::AwsError cancelledError() {
    awswire::AwsError error;
    error.kind = awswire::ErrorKind::UserCancelled;
    error.exceptionName = "UserCancelled";
    error.message = "client shut down";
    return error;
}

// Forwards every call to a core that the factory also holds, so the test can keep driving and
// inspecting it after the client is gone; the shared counter tracks live clients for
// liveClients().
class FakeTranscribeClient : public awswire::TranscribeStreamingClient {
public:
    FakeTranscribeClient(std::shared_ptr<FakeTranscribeCore> core, std::shared_ptr<std::atomic<int>> live)
        : core_(std::move(core)), live_(std::move(live)) {
        ++*live_;
    }
    // Closing first means no callback of this client runs once the destructor has returned.
    ~FakeTranscribeClient() override {
        core_->close();
        --*live_;
    }
    void startStreamTranscriptionAsync(const awswire::StartStreamTranscriptionRequest& request,
                                       const awswire::StartStreamTranscriptionHandler& handler,
                                       const awswire::StreamReadyHandler& ready,
                                       const awswire::StreamResponseHandler& response) override {
        core_->start(request, handler, ready, response);
    }
    void shutdown() override { core_->shutdown(); }

private:
    std::shared_ptr<FakeTranscribeCore> core_;
    std::shared_ptr<std::atomic<int>> live_;
};

class FakeTranslateClient : public awswire::TranslateClient {
public:
    FakeTranslateClient(std::shared_ptr<ServiceBehaviour> behaviour, std::shared_ptr<std::atomic<int>> live)
        : behaviour_(std::move(behaviour)), live_(std::move(live)) {
        ++*live_;
    }
    ~FakeTranslateClient() override { --*live_; }
    // The behaviour's function is copied under the lock and called after it is released, so a
    // custom translate may lock the behaviour's non-recursive mutex without deadlocking.
    awswire::Outcome<awswire::TranslateTextResult> translateText(const awswire::TranslateTextRequest& request) override {
        std::function<awswire::Outcome<awswire::TranslateTextResult>(const awswire::TranslateTextRequest&)> translate;
        {
            std::unique_lock<std::mutex> lock(behaviour_->mutex);
            // Recorded before any blocking, so a test sees the request while the call is still
            // held.
            behaviour_->translations.push_back(request);
            translate = behaviour_->translate;
            // Each blocked call is counted and announced for waitForBlockedCalls.
            // translateReleased is never reset, so once released, later calls pass straight
            // through.
            if (behaviour_->translateBlocks) {
                ++behaviour_->blockedCalls;
                behaviour_->blockedChanged.notify_all();
                behaviour_->released.wait(lock, [this] { return shutDown_ || behaviour_->translateReleased; });
                --behaviour_->blockedCalls;
            }
            // Covers a blocked call woken by shutdown and any call made after it; both end as
            // cancelled.
            if (shutDown_) {
                return cancelledError();
            }
        }
        if (translate) {
            return translate(request);
        }
        awswire::TranslateTextResult result;
        // Default answer, e.g. target "de-DE" and text "hi" give "[de-DE]hi".
        result.translatedText = "[" + request.targetLanguageCode + "]" + request.text;
        return result;
    }
    // Like the wire client: a call in flight ends as cancelled, later ones at once.
    void shutdown() override {
        std::lock_guard<std::mutex> lock(behaviour_->mutex);
        // released is shared by every client of the factory; the others wake too, see their own
        // shutDown_ still false and wait again.
        shutDown_ = true;
        behaviour_->released.notify_all();
    }

private:
    std::shared_ptr<ServiceBehaviour> behaviour_;
    std::shared_ptr<std::atomic<int>> live_;
    // Per client, while the behaviour it guards is shared by all translate and Polly clients of
    // the factory.
    bool shutDown_ = false;  // guarded by behaviour_->mutex
};

class FakePollyClient : public awswire::PollyClient {
public:
    FakePollyClient(std::shared_ptr<ServiceBehaviour> behaviour, std::shared_ptr<std::atomic<int>> live)
        : behaviour_(std::move(behaviour)), live_(std::move(live)) {
        ++*live_;
    }
    ~FakePollyClient() override { --*live_; }

    // Checks run in a fixed order: count, block, shutdown, fault, fixed failure, success. The
    // count rises before blocking, so attempts are visible while held. describeFault runs with the
    // behaviour mutex held and must not lock it.
    awswire::Outcome<awswire::DescribeVoicesResult> describeVoices() override {
        std::unique_lock<std::mutex> lock(behaviour_->mutex);
        ++behaviour_->describeCount;
        if (behaviour_->describeBlocks) {
            blockUntil(lock, [this] { return behaviour_->describeReleased; });
        }
        if (shutDown_) {
            return cancelledError();
        }
        if (behaviour_->describeFault) {
            if (std::optional<awswire::AwsError> error = behaviour_->describeFault()) {
                return *error;
            }
        }
        // A fully populated 403 error, giving tests every field of an error to check.
        if (behaviour_->describeFails) {
            awswire::AwsError error;
            error.responseCode = 403;
            error.remoteIp = "127.0.0.1";
            error.requestId = "req-1";
            error.exceptionName = "AccessDeniedException";
            error.message = "denied";
            error.headers = {{"content-type", "application/json"}};
            return error;
        }
        awswire::DescribeVoicesResult result;
        result.voices = behaviour_->voices;
        return result;
    }

    // The request is recorded first. When blocking, the predicate never becomes true, so only
    // shutdown ends the call, always as cancelled. synthesizeFault runs under the behaviour mutex,
    // as describeFault does.
    awswire::Outcome<awswire::SynthesizeSpeechResult> synthesizeSpeech(
        const awswire::SynthesizeSpeechRequest& request) override {
        std::unique_lock<std::mutex> lock(behaviour_->mutex);
        behaviour_->syntheses.push_back(request);
        if (behaviour_->synthesizeBlocks) {
            blockUntil(lock, [] { return false; });
        }
        if (shutDown_) {
            return cancelledError();
        }
        if (behaviour_->synthesizeFault) {
            if (std::optional<awswire::AwsError> error = behaviour_->synthesizeFault()) {
                return *error;
            }
        }
        if (behaviour_->synthesizeFails) {
            return serviceError("ValidationException", "bad text", false);
        }
        awswire::SynthesizeSpeechResult result;
        result.contentType = "audio/pcm";
        // With synthesizeEmpty the result keeps its content type but carries no audio.
        if (!behaviour_->synthesizeEmpty) {
            const std::string clip = fakeClip(request.text, request.voiceId);
            result.audio.assign(clip.begin(), clip.end());
        }
        return result;
    }

    void shutdown() override {
        std::lock_guard<std::mutex> lock(behaviour_->mutex);
        shutDown_ = true;
        behaviour_->released.notify_all();
    }

private:
    // Shared by both Polly calls: counts the call as blocked for waitForBlockedCalls and returns
    // once this client shuts down or the call's own condition holds.
    template <typename Predicate>
    void blockUntil(std::unique_lock<std::mutex>& lock, Predicate done) {
        ++behaviour_->blockedCalls;
        behaviour_->blockedChanged.notify_all();
        behaviour_->released.wait(lock, [&] { return shutDown_ || done(); });
        --behaviour_->blockedCalls;
    }

    std::shared_ptr<ServiceBehaviour> behaviour_;
    std::shared_ptr<std::atomic<int>> live_;
    bool shutDown_ = false;  // guarded by behaviour_->mutex
};

}  // namespace

// ---- OutputRecorder ----
OutputRecorder::OutputRecorder() { activeRecorder = this; }
OutputRecorder::~OutputRecorder() { activeRecorder = nullptr; }

// The text argument is ignored; only the bytes, copied with their length, are kept, along with
// type and idx.
void OutputRecorder::consumer(AwsServices::IPipeline* pipeline, unsigned short type, const unsigned char* bytes,
                              unsigned long length, const char* /*text*/, unsigned short idx) {
    OutputRecorder* recorder = activeRecorder;
    if (recorder == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(recorder->mutex_);
    recorder->outputs_.push_back({pipeline, type, std::string(reinterpret_cast<const char*>(bytes), length), idx});
    // Wakes waitForCount.
    recorder->changed_.notify_all();
}

void OutputRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.clear();
}

std::vector<Output> OutputRecorder::outputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

// True once at least count outputs exist since the last clear(), false if the timeout passes
// first.
bool OutputRecorder::waitForCount(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return outputs_.size() >= count; });
}

// ---- FakeAudioStream ----
bool FakeAudioStream::writeAudioEvent(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before refusing, so a write after the end of input is counted even while writes are
    // refused; refused writes neither append audio nor count as events.
    if (eof_) {
        ++writesAfterEof_;
        return false;
    }
    if (refusing_) {
        return false;
    }
    audio_.append(reinterpret_cast<const char*>(bytes), count);
    ++events_;
    return true;
}

void FakeAudioStream::setRefusing(bool refusing) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = refusing;
}

bool FakeAudioStream::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every flush is counted; it reports failure only after the end of input.
    ++flushes_;
    return !eof_;
}

void FakeAudioStream::setEofInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
}

std::string FakeAudioStream::audio() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audio_;
}
size_t FakeAudioStream::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}
size_t FakeAudioStream::flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
}
bool FakeAudioStream::eof() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eof_;
}
size_t FakeAudioStream::writesAfterEof() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writesAfterEof_;
}

// ---- PipelineLoop ----
PipelineLoop::PipelineLoop() : loop_("pipelines", 0, nullptr) {
    // Reported as a non-fatal failure; the test continues and later posts fail.
    if (!loop_.start()) {
        ADD_FAILURE() << "the pipelines' loop did not start";
    }
}

PipelineLoop::~PipelineLoop() { loop_.stop(); }

void PipelineLoop::run(const std::function<void()>& task) {
    // On the loop thread the task runs inline, because posting and then waiting there would block
    // the loop that has to run it.
    if (loop_.onLoopThread()) {
        task();
        return;
    }
    // These locals are captured by reference; they stay alive because the wait below returns only
    // after the task has set done.
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    const bool posted = loop_.post([&] {
        task();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ran.notify_all();
    });
    // The task is not run; the failure is recorded and the caller does not wait.
    if (!posted) {
        ADD_FAILURE() << "the pipelines' loop does not run";
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    ran.wait(lock, [&] { return done; });
}

// ---- FakeTranscribeCore ----
FakeTranscribeCore::FakeTranscribeCore(EventLoop* loop) : loop_(loop), thread_([this] { worker(); }) {}

// close() already joins unless it runs on the worker thread; the second check covers that case.
FakeTranscribeCore::~FakeTranscribeCore() {
    close();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The worker returns only when the queue is empty: when closed without a loop, queued items still
// run before it exits. running_ covers the item being delivered, so drain() waits for it, and the
// lock is released meanwhile so tests may send concurrently.
void FakeTranscribeCore::worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        deliver(task);
        lock.lock();
        --running_;
        changed_.notify_all();
    }
}

// With a loop, each delivery is posted there and waited for, so drain() still means
// "delivered"; the wait ends early when the client is closed (on the loop).
void FakeTranscribeCore::deliver(std::function<void()>& task) {
    // Without a loop, callbacks run on the worker thread itself.
    if (loop_ == nullptr) {
        task();
        return;
    }
    // Deliveries are numbered from 1; e.g. the third waits until delivered_ reaches 3. Since each
    // waits before the next is taken, they run on the loop in send order.
    const uint64_t ticket = ++postedDeliveries_;
    // Keeps the core alive while its delivery is pending on the loop.
    std::shared_ptr<FakeTranscribeCore> self = shared_from_this();
    const bool posted = loop_->post([self, task = std::move(task)] {
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // After close, a pending delivery is skipped but still counted, so later tickets keep
            // matching delivered_.
            if (self->deliveryClosed_) {
                ++self->delivered_;
                self->changed_.notify_all();
                return;
            }
        }
        task();
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->delivered_;
        self->changed_.notify_all();
    });
    // If the loop refuses the post, the task is dropped and the worker moves on.
    if (!posted) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The closing_ exit matters because close() on the loop joins this thread; otherwise the
    // worker would wait for a loop blocked in that join.
    changed_.wait(lock, [&] { return delivered_ >= ticket || closing_; });
}

void FakeTranscribeCore::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After close, sends are dropped without notice.
    if (closing_) {
        return;
    }
    queue_.push_back(std::move(task));
    changed_.notify_all();
}

size_t FakeTranscribeCore::callCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
}

bool FakeTranscribeCore::waitForCalls(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= count; });
}

std::shared_ptr<FakeCall> FakeTranscribeCore::call(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null for an index no call has reached.
    return index < calls_.size() ? calls_[index] : nullptr;
}

void FakeTranscribeCore::sendTranscript(size_t index, awswire::TranscriptEvent event) {
    std::shared_ptr<FakeCall> target = call(index);
    post([target, event = std::move(event)] { target->handler.onTranscriptEvent(event); });
}

void FakeTranscribeCore::sendError(size_t index, awswire::AwsError error) {
    std::shared_ptr<FakeCall> target = call(index);
    post([target, error = std::move(error)] { target->handler.onError(error); });
}

// The index must name a started call, since target is dereferenced here.
void FakeTranscribeCore::endCall(size_t index, awswire::Outcome<awswire::NoResult> outcome) {
    std::shared_ptr<FakeCall> target = call(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A call ends only once: whichever of shutdown and the test's endCall comes first delivers
        // its outcome, the other does nothing.
        if (target->ended) {
            return;
        }
        target->ended = true;
    }
    post([target, outcome = std::move(outcome)] { target->responseHandler(outcome); });
}

// First waits until nothing is queued or being delivered; with a loop, delivery includes the
// callback having run there.
void FakeTranscribeCore::drain() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
    }
    // And the reply steps the deliveries queued, each delivered on the loop, which begins
    // the next.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    // Then polls every millisecond for up to kWaitMs (10 s) until the reply queue is idle; on the
    // deadline it returns without reporting.
    while (AwsServices::ReplyQueue::workInFlight() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FakeTranscribeCore::start(const awswire::StartStreamTranscriptionRequest& request,
                               const awswire::StartStreamTranscriptionHandler& handler,
                               const awswire::StreamReadyHandler& ready, const awswire::StreamResponseHandler& response) {
    auto call = std::make_shared<FakeCall>();
    call->request = request;
    call->handler = handler;
    call->responseHandler = response;
    // As the real client: the stream is handed over before the test can send anything on
    // the call (so nothing of it can arrive before the caller has its stream).
    ready(call->stream);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
}

// Like the wire client: in-flight calls end as cancelled.
void FakeTranscribeCore::shutdown() {
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first shutdown acts; the call count is taken then, so calls started later are
        // not ended.
        if (shutDown_) {
            return;
        }
        shutDown_ = true;
        count = calls_.size();
    }
    for (size_t i = 0; i < count; ++i) {
        // Outside the lock, since endCall locks the non-recursive mutex itself.
        endCall(i, cancelledError());
    }
}

// With a loop, the queue is dropped and deliveries already posted are skipped; without one, the
// queue stays and the worker runs it out before exiting.
void FakeTranscribeCore::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        if (loop_ != nullptr) {
            deliveryClosed_ = true;
            queue_.clear();
        }
        changed_.notify_all();
    }
    // Skipped on the worker thread itself, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

// ---- FakeClientFactory ----
FakeClientFactory::FakeClientFactory()
    : behaviour_(std::make_shared<ServiceBehaviour>()), live_(std::make_shared<std::atomic<int>>(0)) {}

// One core per transcription client, delivering on the configuration's stream loop; credentials
// and configuration are kept for lastCredentials and lastConfiguration.
std::unique_ptr<awswire::TranscribeStreamingClient> FakeClientFactory::createTranscribeStreaming(
    const awswire::Credentials& credentials, const awswire::ClientConfiguration& configuration) {
    auto core = std::make_shared<FakeTranscribeCore>(configuration.streamLoop);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cores_.push_back(core);
        credentials_ = credentials;
        configuration_ = configuration;
    }
    return std::make_unique<FakeTranscribeClient>(core, live_);
}

// Every translate and Polly client shares the one behaviour and the live counter.
std::unique_ptr<awswire::TranslateClient> FakeClientFactory::createTranslate(const awswire::Credentials&,
                                                                             const awswire::ClientConfiguration&) {
    return std::make_unique<FakeTranslateClient>(behaviour_, live_);
}

std::unique_ptr<awswire::PollyClient> FakeClientFactory::createPolly(const awswire::Credentials&,
                                                                     const awswire::ClientConfiguration&) {
    return std::make_unique<FakePollyClient>(behaviour_, live_);
}

std::shared_ptr<FakeTranscribeCore> FakeClientFactory::transcribe(size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return n < cores_.size() ? cores_[n] : nullptr;
}

// The flag stays set, so later describe calls no longer block.
void FakeClientFactory::releaseDescribe() {
    std::lock_guard<std::mutex> lock(behaviour_->mutex);
    behaviour_->describeReleased = true;
    behaviour_->released.notify_all();
}

void FakeClientFactory::releaseTranslate() {
    std::lock_guard<std::mutex> lock(behaviour_->mutex);
    behaviour_->translateReleased = true;
    behaviour_->released.notify_all();
}

// Counts calls currently held in translate or Polly, across all clients.
bool FakeClientFactory::waitForBlockedCalls(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(behaviour_->mutex);
    return behaviour_->blockedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                               [&] { return behaviour_->blockedCalls >= count; });
}

awswire::Credentials FakeClientFactory::lastCredentials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return credentials_;
}

awswire::ClientConfiguration FakeClientFactory::lastConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

// ---- builders ----
std::string fakeClip(const std::string& text, int voiceId) {
    // E.g. text "Hallo" and voice id 7 give "pcm:7:Hallo", so tests can tell which text and voice
    // produced a clip.
    return "pcm:" + std::to_string(voiceId) + ":" + text;
}

// The id and language code come from the library's lookups by name; the display and id names are
// the same.
awswire::Voice makeVoice(const std::string& name, const std::string& language) {
    awswire::Voice voice;
    voice.name = name;
    voice.idName = name;
    voice.id = awswire::pollyVoiceIdForName(name);
    voice.languageCodeName = language;
    voice.languageCode = awswire::pollyLanguageCodeForName(language);
    return voice;
}

namespace {
// One result with a single alternative holding the transcript.
awswire::TranscriptEvent oneResult(const std::string& transcript, bool partial) {
    awswire::TranscriptResult result;
    result.isPartial = partial;
    result.alternatives.emplace_back();
    result.alternatives.back().transcript = transcript;
    awswire::TranscriptEvent event;
    event.results.push_back(result);
    return event;
}
}  // namespace

awswire::TranscriptEvent partialEvent(const std::string& transcript) { return oneResult(transcript, true); }
awswire::TranscriptEvent finalEvent(const std::string& transcript) { return oneResult(transcript, false); }

// Retryable errors get 500 and InternalFailure, others 400 and Validation; e.g.
// ("ValidationException", "bad text", false) gives a non-retryable 400.
awswire::AwsError serviceError(const std::string& name, const std::string& message, bool retryable) {
    awswire::AwsError error;
    error.responseCode = retryable ? 500 : 400;
    error.exceptionName = name;
    error.message = message;
    error.kind = retryable ? awswire::ErrorKind::InternalFailure : awswire::ErrorKind::Validation;
    error.retryable = retryable;
    return error;
}

// Creation runs on the loop, as a connection does; an exception is caught there and rethrown on
// the caller's thread, so it never escapes into the loop.
AwsServices::Pipeline* PipelineLoop::create(const nlohmann::json& parameters) {
    AwsServices::Pipeline* pipeline = nullptr;
    std::exception_ptr failure;
    run([&] {
        try {
            pipeline = static_cast<AwsServices::Pipeline*>(
                AwsServices::createPipeline(parameters, &OutputRecorder::consumer, get()));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
    return pipeline;
}

}  // namespace speechtest
