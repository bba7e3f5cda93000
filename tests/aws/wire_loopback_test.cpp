// The wire clients against loopback peers that refuse or never answer: how calls end,
// shutdown and destruction mid-call, idle time-outs, and the threads left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include "WireTestSupport.h"
#include "aws/NetworkThread.h"
#include "aws/ServiceClients.h"

namespace awswire {
namespace {

using namespace std::chrono_literals;
using wiretest::Signal;

struct StreamProbe {
    Signal ended;
    std::mutex mutex;  // guards outcome and stream
    std::optional<AwsError> error;
    bool success = false;
    AudioStream* stream = nullptr;
    std::atomic<int> responses{0};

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
    StreamReadyHandler readyHandler() {
        return [this](AudioStream& audio) {
            std::lock_guard<std::mutex> lock(mutex);
            stream = &audio;
        };
    }
};

ClientConfiguration loopbackConfig(const std::string& endpoint) {
    ClientConfiguration config;
    config.region = "us-east-1";
    config.endpointOverride = endpoint;
    config.connectTimeoutMs = 2000;
    return config;
}

const Credentials kCredentials{"AKIDLOCAL", "never-shown-secret", ""};

StartStreamTranscriptionRequest englishRequest() {
    StartStreamTranscriptionRequest request;
    request.languageCode = 1;
    return request;
}

TEST(WireStreamLoopback, RefusedConnectionEndsRetryableAndTheStreamGoesDead) {
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, loopbackConfig(wiretest::refusedEndpoint()));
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
    const uint8_t audio[4] = {1, 2, 3, 4};
    EXPECT_FALSE(probe.stream->writeAudioEvent(audio, sizeof audio));
    EXPECT_FALSE(probe.stream->flush());
    probe.stream->setEofInput();  // harmless after the end
    EXPECT_EQ(probe.responses.load(), 1);
}

TEST(WireStreamLoopback, BadEndpointFailsThroughTheResponseHandler) {
    ClientConfiguration config = loopbackConfig("");
    config.region = "not a region";
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, config);
    StreamProbe probe;
    client->startStreamTranscriptionAsync(englishRequest(), {}, probe.readyHandler(), probe.responseHandler());
    ASSERT_TRUE(probe.ended.wait(5000));
    std::lock_guard<std::mutex> lock(probe.mutex);
    ASSERT_TRUE(probe.error.has_value());
    EXPECT_FALSE(probe.error->shouldRetry());
}

TEST(NetworkThreads, UsersAreSpreadEvenlyAndEachThreadEndsWithItsLastUser) {
    // Sanitizers start a helper thread of their own with the first thread a program creates.
    std::thread([] {}).join();
    const int baseline = wiretest::threadCount();
    const size_t expected = NetworkThread::poolSize();
    EXPECT_GE(expected, 1u);
    EXPECT_LE(expected, 4u);
    std::vector<std::shared_ptr<NetworkThread>> users;
    for (size_t i = 0; i < 3 * expected; ++i) users.push_back(NetworkThread::acquire());
    std::set<NetworkThread*> distinct;
    for (auto& user : users) distinct.insert(user.get());
    EXPECT_EQ(distinct.size(), expected);
    for (NetworkThread* thread : distinct) {
        long count = 0;
        for (auto& user : users) count += user.get() == thread ? 1 : 0;
        EXPECT_EQ(count, 3) << "every thread gets the same share";
    }
    EXPECT_EQ(wiretest::threadCount(), baseline + static_cast<int>(expected));
    users.clear();
    EXPECT_TRUE(wiretest::threadCountReturnsTo(baseline)) << wiretest::threadCount() << " vs " << baseline;
}

TEST(WireStreamLoopback, ShutdownAndDestructionEndSilentCallsPromptlyWithoutLeftoverThreads) {
    wiretest::SilentListener peer;
    const int baseline = wiretest::threadCount();
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, loopbackConfig(peer.endpoint()));
    StreamProbe first, second;
    client->startStreamTranscriptionAsync(englishRequest(), {}, first.readyHandler(), first.responseHandler());
    client->startStreamTranscriptionAsync(englishRequest(), {}, second.readyHandler(), second.responseHandler());
    const uint8_t audio[320] = {};
    {
        std::lock_guard<std::mutex> lock(second.mutex);
        ASSERT_NE(second.stream, nullptr);
        EXPECT_TRUE(second.stream->writeAudioEvent(audio, sizeof audio));
    }
    auto started = std::chrono::steady_clock::now();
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
    client.reset();
    EXPECT_TRUE(wiretest::threadCountReturnsTo(baseline)) << wiretest::threadCount() << " vs " << baseline;
    EXPECT_EQ(first.responses.load() + second.responses.load() + third.responses.load(), 3);
}

TEST(WireStreamLoopback, DestroyingTheClientMidStreamReturnsPromptly) {
    wiretest::SilentListener peer;
    const int baseline = wiretest::threadCount();
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, loopbackConfig(peer.endpoint()));
    StreamProbe probe;
    client->startStreamTranscriptionAsync(englishRequest(), {}, probe.readyHandler(), probe.responseHandler());
    auto started = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(probe.responses.load(), 1) << "the response handler ran before the destructor returned";
    EXPECT_TRUE(wiretest::threadCountReturnsTo(baseline));
}

TEST(WireStreamLoopback, SilentPeerEndsTheCallAfterTheIdleTimeOut) {
    wiretest::SilentListener peer;
    ClientConfiguration config = loopbackConfig(peer.endpoint());
    config.streamIdleTimeoutMs = 500;
    auto client = wireClientFactory()->createTranscribeStreaming(kCredentials, config);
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
    std::thread caller([&] { outcome.emplace(polly->describeVoices()); });
    ASSERT_TRUE(peer.accepted().wait(5000, 2));  // the first call's connection, then this one
    auto started = std::chrono::steady_clock::now();
    polly->shutdown();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->isSuccess());
    EXPECT_EQ(outcome->getError().kind, ErrorKind::UserCancelled);
    auto refused = polly->synthesizeSpeech({});
    ASSERT_FALSE(refused.isSuccess());
    EXPECT_EQ(refused.getError().kind, ErrorKind::UserCancelled);
}

}  // namespace
}  // namespace awswire
