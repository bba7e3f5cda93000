// The wire clients against loopback peers that refuse or never answer: how calls end,
// shutdown and destruction mid-call, idle time-outs, and the threads left behind. Streams
// run on an event loop of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "WireTestSupport.h"
#include "aws/ServiceClients.h"
#include "support/StreamLoop.h"

namespace awswire {
namespace {

using namespace std::chrono_literals;
using wiretest::Signal;

// Collects what one stream call hands back through its two callbacks. The test thread waits on
// `ended`, then reads the outcome under `mutex`. `responses` counts how often the response handler
// ran, so a test can check it fired exactly once per call.
struct StreamProbe {
    Signal ended;
    std::mutex mutex;  // guards outcome and stream
    std::optional<AwsError> error;
    bool success = false;
    AudioStream* stream = nullptr;
    // Atomic rather than guarded by `mutex`, so the final count checks can read it without taking
    // the lock.
    std::atomic<int> responses{0};

    // Stores the outcome under the lock before counting and signalling, so a waiter woken by
    // `ended` finds the error already recorded.
    StreamResponseHandler responseHandler() {
        return [this](const Outcome<NoResult>& outcome) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                success = outcome.isSuccess();
                if (!outcome.isSuccess()) error = outcome.getError();
            }
            ++responses;
            ended.set();
        };
    }
    // Keeps a pointer to the stream the client hands over. The refused-connection test writes
    // through it after the call has ended, so that test relies on the pointer staying usable then.
    StreamReadyHandler readyHandler() {
        return [this](AudioStream& audio) {
            std::lock_guard<std::mutex> lock(mutex);
            stream = &audio;
        };
    }
};

// Aims a configuration at a local endpoint with a 2000 ms connect limit. The loop defaults to
// null: the synchronous clients take that, and the stream factory refuses it, as
// AStreamClientWithoutAnEventLoopIsRefused checks.
ClientConfiguration loopbackConfig(const std::string& endpoint, EventLoop* loop = nullptr) {
    ClientConfiguration config;
    config.region = "us-east-1";
    config.endpointOverride = endpoint;
    config.connectTimeoutMs = 2000;
    config.streamLoop = loop;
    return config;
}

// The stream tests: their calls run on a loop of their own.
class WireStreamLoopback : public ::testing::Test {
protected:
    // Every stream call needs a running loop, so a loop that failed to start stops the test here
    // rather than somewhere inside a stream call.
    void SetUp() override { ASSERT_TRUE(loop.started()); }
    ClientConfiguration config(const std::string& endpoint) { return loopbackConfig(endpoint, loop.get()); }

    testsupport::StreamLoop loop;
};

// The secret key is searched for in error text later, to show it never leaks into an error.
const Credentials kCredentials{"AKIDLOCAL", "never-shown-secret", ""};

// Sets a non-zero language code. A code of 0 goes out as an empty header, as the parsing tests
// show.
StartStreamTranscriptionRequest englishRequest() {
    StartStreamTranscriptionRequest request;
    request.languageCode = 1;
    return request;
}

// A refused peer must end the call once, as a retryable network error whose text lacks the secret.
// After that, writing and flushing through the dead stream return false.
TEST_F(WireStreamLoopback, RefusedConnectionEndsRetryableAndTheStreamGoesDead) {
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, config(wiretest::refusedEndpoint()));
    StreamProbe probe;
    client->startStreamTranscriptionAsync(englishRequest(), {}, probe.readyHandler(), probe.responseHandler());
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        ASSERT_NE(probe.stream, nullptr) << "the stream is handed over before the start call returns";
    }
    ASSERT_TRUE(probe.ended.wait(10000));
    std::lock_guard<std::mutex> lock(probe.mutex);
    ASSERT_TRUE(probe.error.has_value());
    EXPECT_EQ(probe.error->kind, ErrorKind::NetworkConnection);
    EXPECT_TRUE(probe.error->shouldRetry());
    EXPECT_EQ(probe.error->toString().find(kCredentials.secretKey), std::string::npos);
    // Stream methods run on the test's own loop, the thread the stream itself runs on.
    loop.run([&] {
        const uint8_t audio[4] = {1, 2, 3, 4};
        EXPECT_FALSE(probe.stream->writeAudioEvent(audio, sizeof audio));
        EXPECT_FALSE(probe.stream->flush());
        probe.stream->setEofInput();  // harmless after the end
    });
    EXPECT_EQ(probe.responses.load(), 1);
}

// An empty override with an invalid region makes endpoint resolution fail. That failure still
// arrives through the response handler instead of a throw, and it is not retryable, since a retry
// cannot change the configuration.
TEST_F(WireStreamLoopback, BadEndpointFailsThroughTheResponseHandler) {
    ClientConfiguration configuration = config("");
    configuration.region = "not a region";
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, configuration);
    StreamProbe probe;
    client->startStreamTranscriptionAsync(englishRequest(), {}, probe.readyHandler(), probe.responseHandler());
    ASSERT_TRUE(probe.ended.wait(5000));
    std::lock_guard<std::mutex> lock(probe.mutex);
    ASSERT_TRUE(probe.error.has_value());
    EXPECT_FALSE(probe.error->shouldRetry());
}

// A stream has nowhere to run without an event loop: the factory says so at once.
TEST(WireStreamFactory, AStreamClientWithoutAnEventLoopIsRefused) {
    EXPECT_THROW(wireClientFactory()->createTranscribeStreaming(kCredentials, loopbackConfig("http://127.0.0.1:9")),
                 std::invalid_argument);
}

TEST_F(WireStreamLoopback, ShutdownAndDestructionEndSilentCallsPromptlyWithoutLeftoverThreads) {
    wiretest::SilentListener peer;
    // Threads are counted after the listener is up but before the client exists, so the final
    // check covers only threads the client created.
    const int baseline = wiretest::threadCount();
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, config(peer.endpoint()));
    StreamProbe first, second;
    client->startStreamTranscriptionAsync(englishRequest(), {}, first.readyHandler(), first.responseHandler());
    client->startStreamTranscriptionAsync(englishRequest(), {}, second.readyHandler(), second.responseHandler());
    // The ready handler runs inside the start call, as the first test asserts, so the stream is
    // already set here.
    ASSERT_NE(second.stream, nullptr);
    // Queuing audio before shutdown shows that a call holding data also ends promptly.
    loop.run([&] {
        const uint8_t audio[320] = {};
        EXPECT_TRUE(second.stream->writeAudioEvent(audio, sizeof audio));
    });
    auto started = std::chrono::steady_clock::now();
    // Shutdown must end both silent calls within 3 s as UserCancelled, which is not retryable.
    client->shutdown();
    ASSERT_TRUE(first.ended.wait(5000));
    ASSERT_TRUE(second.ended.wait(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    for (StreamProbe* probe : {&first, &second}) {
        std::lock_guard<std::mutex> lock(probe->mutex);
        ASSERT_TRUE(probe->error.has_value());
        EXPECT_EQ(probe->error->kind, ErrorKind::UserCancelled);
        EXPECT_FALSE(probe->error->shouldRetry());
    }

    // A call started after shutdown is refused through the same path.
    StreamProbe third;
    client->startStreamTranscriptionAsync(englishRequest(), {}, third.readyHandler(), third.responseHandler());
    ASSERT_TRUE(third.ended.wait(5000));
    // After destruction the thread count must return to the baseline, and each of the three calls
    // must have had exactly one response.
    client.reset();
    EXPECT_TRUE(wiretest::threadCountReturnsTo(baseline)) << wiretest::threadCount() << " vs " << baseline;
    EXPECT_EQ(first.responses.load() + second.responses.load() + third.responses.load(), 3);
}

TEST_F(WireStreamLoopback, DestroyingTheClientMidStreamReturnsPromptly) {
    wiretest::SilentListener peer;
    const int baseline = wiretest::threadCount();
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, config(peer.endpoint()));
    StreamProbe probe;
    client->startStreamTranscriptionAsync(englishRequest(), {}, probe.readyHandler(), probe.responseHandler());
    auto started = std::chrono::steady_clock::now();
    // No shutdown comes first here: the destructor itself must end the call and run the response
    // handler before it returns.
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(probe.responses.load(), 1) << "the response handler ran before the destructor returned";
    EXPECT_TRUE(wiretest::threadCountReturnsTo(baseline));
}

TEST_F(WireStreamLoopback, SilentPeerEndsTheCallAfterTheIdleTimeOut) {
    wiretest::SilentListener peer;
    ClientConfiguration configuration = config(peer.endpoint());
    // With a 500 ms idle limit, a peer that accepts and never answers ends the call with a
    // retryable error. The 15 s wait leaves ample room over that limit.
    configuration.streamIdleTimeoutMs = 500;
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, configuration);
    StreamProbe probe;
    client->startStreamTranscriptionAsync(englishRequest(), {}, probe.readyHandler(), probe.responseHandler());
    ASSERT_TRUE(probe.ended.wait(15000));
    std::lock_guard<std::mutex> lock(probe.mutex);
    ASSERT_TRUE(probe.error.has_value());
    EXPECT_TRUE(probe.error->shouldRetry());
}

TEST(WireSyncLoopback, SilentPeerTimesOutAndShutdownCancelsPromptly) {
    wiretest::SilentListener peer;
    ClientConfiguration config = loopbackConfig(peer.endpoint());
    // The synchronous clients take no loop. Translate's 300 ms request limit ends its call as a
    // retryable network error carrying the peer's address. Polly later gets 60 s, so only shutdown
    // can end its call.
    config.translateRequestTimeoutMs = 300;
    auto translate = wireClientFactory()->createTranslate(kCredentials, config);
    auto timedOut = translate->translateText({"hello", "en", "de"});
    ASSERT_FALSE(timedOut.isSuccess());
    EXPECT_EQ(timedOut.getError().kind, ErrorKind::NetworkConnection);
    EXPECT_TRUE(timedOut.getError().shouldRetry());
    EXPECT_EQ(timedOut.getError().remoteIp, "127.0.0.1");

    config.pollyRequestTimeoutMs = 60000;
    auto polly = wireClientFactory()->createPolly(kCredentials, config);
    std::optional<Outcome<DescribeVoicesResult>> outcome;
    // describeVoices blocks, so it runs on its own thread while this thread calls shutdown.
    std::thread caller([&] { outcome.emplace(polly->describeVoices()); });
    // Waiting for the second accepted connection makes sure Polly's request is in flight, so it is
    // the cancel that ends it.
    ASSERT_TRUE(peer.accepted().wait(5000, 2));  // the first call's connection, then this one
    auto started = std::chrono::steady_clock::now();
    polly->shutdown();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->isSuccess());
    EXPECT_EQ(outcome->getError().kind, ErrorKind::UserCancelled);
    // A call made after shutdown fails the same way, with UserCancelled.
    auto refused = polly->synthesizeSpeech({});
    ASSERT_FALSE(refused.isSuccess());
    EXPECT_EQ(refused.getError().kind, ErrorKind::UserCancelled);
}

}  // namespace
}  // namespace awswire
