// The limits that keep one client from costing the others: output that waits with no byte
// taken, a message begun and never completed, the connection limit (and how a storm of refusals
// is told), and a pipeline whose stop is slow. Each runs the listener and loops in-process with
// shortened limits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DaemonTestSupport.h"
#include "shared/Metrics.h"
#include "shared/Utilities.h"

using namespace daemontest;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kCreate = R"({"source":"en-US","targets":[]})";

AwsServices::IPipeline* attachedPipeline(DaemonHarness& daemon, WireClient& client, size_t n) {
    if (!client.sendCreate(kCreate)) return nullptr;
    AwsServices::IPipeline* pipeline = daemon.recorder.waitForPipeline(n);
    if (pipeline == nullptr) return nullptr;
    daemon.drain();
    return pipeline->getUserData() != nullptr ? pipeline : nullptr;
}

void emit(AwsServices::IPipeline* pipeline, const std::vector<unsigned char>& data, uint16_t index) {
    static_cast<FakePipeline*>(pipeline)->emit(MSG_TYPE_JSON, data, index);
}

std::vector<unsigned char> halfSentPcm() {
    std::vector<unsigned char> partial(kMessageHeaderSize);
    buildMessageHeader(partial.data(), 0, OP_PUSH_PIPELINE_PCM, 0, 100);
    partial.resize(kMessageHeaderSize + 50, 0);
    return partial;
}

// Three clients get output at a steady pace: one reads slowly but steadily through a tiny
// socket buffer, one reads nothing, one reads at once. Only the one that reads nothing is
// cut off (its output outgrows the kernel's buffers, then waits with no byte taken, while
// its queue stays within the bound), and the prompt one never waits for the others.
TEST(Limits, ASlowReaderKeepsItsConnectionAStalledOneIsCutOffAndNobodyElseWaits) {
    NetworkSettings settings;
    settings.sendQueueBytes = 16 << 20;
    settings.sendStallSecs = 1;
    DaemonHarness daemon(settings);
    WireClient slow(daemon.port, 4096);
    WireClient stalled(daemon.port, 4096);
    WireClient prompt(daemon.port);
    auto* slowPipeline = attachedPipeline(daemon, slow, 0);
    auto* stalledPipeline = attachedPipeline(daemon, stalled, 1);
    auto* promptPipeline = attachedPipeline(daemon, prompt, 2);
    ASSERT_TRUE(slowPipeline && stalledPipeline && promptPipeline);

    constexpr int kRounds = 60;  // 3 s at 20 a second
    const std::vector<unsigned char> caption(8000, 'c');
    const std::vector<unsigned char> audio(128 * 1024, 'a');  // more than loopback buffers hold in 3 s
    std::atomic<size_t> slowBytes{0};
    std::atomic<bool> slowClosed{false};
    std::thread slowReader([&] {
        unsigned char chunk[4096];
        const auto end = Clock::now() + std::chrono::seconds(8);
        while (Clock::now() < end && slowBytes.load() < kRounds * (caption.size() + 10)) {
            const ssize_t got = recv(slow.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0) return slowClosed.store(true);
            if (got > 0) slowBytes += static_cast<size_t>(got);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // at most ~800 KB/s
        }
    });
    std::vector<Clock::duration> promptWaits;
    std::thread promptReader([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto before = Clock::now();
            if (!prompt.receive(5000)) return;
            promptWaits.push_back(Clock::now() - before);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        emit(slowPipeline, caption, 1);
        emit(stalledPipeline, audio, 2);
        emit(promptPipeline, {'{', '}'}, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    promptReader.join();
    slowReader.join();

    EXPECT_EQ(kRounds * (caption.size() + 10), slowBytes.load()) << "the slow reader got everything";
    EXPECT_FALSE(slowClosed.load());
    ASSERT_EQ(static_cast<size_t>(kRounds), promptWaits.size());
    for (const auto wait : promptWaits) EXPECT_LT(wait, std::chrono::seconds(1));
    EXPECT_TRUE(stalled.waitClosed(5000)) << "the client that reads nothing is cut off";
    EXPECT_EQ(1u, [&] {
        size_t count = 0;
        for (const auto& line : daemon.logger.lines()) count += line == "E T1: send failure" ? 1 : 0;
        return count;
    }());
    EXPECT_FALSE(slow.waitClosed(200));
}

TEST(Limits, AMessageBegunAndNotCompletedInTimeClosesItsConnectionAnIdleOneStays) {
    NetworkSettings settings;
    settings.messageTimeoutSecs = 1;
    DaemonHarness daemon(settings);
    WireClient idle(daemon.port);
    WireClient halfSent(daemon.port);
    WireClient slowButComplete(daemon.port);
    ASSERT_NE(attachedPipeline(daemon, slowButComplete, 0), nullptr);
    const auto partial = halfSentPcm();
    ASSERT_TRUE(halfSent.sendBytes(partial));
    ASSERT_TRUE(slowButComplete.sendBytes(partial));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(slowButComplete.sendBytes(std::vector<unsigned char>(50, 1)));

    EXPECT_TRUE(halfSent.waitClosed(5000));
    EXPECT_TRUE(daemon.logger.waitFor("message not completed within 1 s, break"));
    EXPECT_EQ(1u, daemon.recorder.pushes().size()) << "the message completed within the limit was handled";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(idle.send(OP_PUSH_PIPELINE_TEXT, bytesOf("still here")));
    EXPECT_TRUE(daemon.logger.waitFor("has no pipeline to push to"));
    EXPECT_FALSE(idle.waitClosed(100));
    EXPECT_FALSE(slowButComplete.waitClosed(100));
}

size_t linesHolding(const testsupport::RecordingLogger& logger, const std::string& part) {
    size_t count = 0;
    for (const auto& line : logger.lines()) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// A storm of refused clients is one line when it begins and one with its count when a
// client is taken again; the metrics count every refusal.
TEST(Limits, AConnectionBeyondTheLimitIsClosedAtOnceAndTheNextIsServedOnceThereIsRoom) {
    NetworkSettings settings;
    settings.maxConnections = 2;
    DaemonHarness daemon(settings);
    auto first = std::make_unique<WireClient>(daemon.port);
    WireClient second(daemon.port);
    ASSERT_NE(attachedPipeline(daemon, *first, 0), nullptr);
    ASSERT_NE(attachedPipeline(daemon, second, 1), nullptr);

    constexpr size_t kRefused = 20;
    const uint64_t refusedBefore = metrics::registry().connectionsRefused.value();
    for (size_t i = 0; i < kRefused; ++i) {
        WireClient refused(daemon.port);
        EXPECT_TRUE(refused.waitClosed(3000));
    }
    EXPECT_TRUE(daemon.logger.waitFor("W T1: refusing a client: 2 connections open"));
    EXPECT_EQ(metrics::registry().connectionsRefused.value() - refusedBefore, kRefused);
    first.reset();
    ASSERT_TRUE(daemon.recorder.waitForDestroyed(1));
    daemon.drain();
    WireClient next(daemon.port);
    auto* pipeline = attachedPipeline(daemon, next, 2);
    ASSERT_NE(pipeline, nullptr);
    emit(pipeline, {'o', 'k'}, 0);
    EXPECT_TRUE(next.receive().has_value());
    EXPECT_EQ(linesHolding(daemon.logger, "refusing a client"), 1u);
    const size_t told = daemon.logger.find("W T1: refused 20 clients in ");
    ASSERT_NE(told, testsupport::RecordingLogger::npos);
    EXPECT_NE(daemon.logger.lines()[told].find(" s: settings.networking.maxConnections connections open"),
              std::string::npos);
    EXPECT_LT(told, daemon.logger.find("clientThread running for ", told)) << "told before the next client's lines";
    EXPECT_EQ(linesHolding(daemon.logger, "W T1: refused "), 1u);
}

// An episode also ends once no client has been refused for 10 s, and the next refusal begins
// a new one; a lone refusal is its own first line only.
TEST(Limits, RefusalsEndTheirEpisodeAfterTenQuietSeconds) {
    testsupport::RecordingLogger logger;
    ILogger* previous = globalLogger;
    globalLogger = &logger;
    {
        NetworkSettings settings;
        settings.maxConnections = 0;
        ConnectionLoops loops(settings);
        ASSERT_TRUE(loops.start());
        const auto refuseOne = [&loops] {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            loops.adopt(pair[0]);
            close(pair[1]);
        };
        for (int i = 0; i < 3; ++i) refuseOne();
        const int64_t last = steadyMilliseconds();
        loops.reportRefusals(last + 9000);
        EXPECT_EQ(linesHolding(logger, "refused "), 0u);
        loops.reportRefusals(last + 10500);
        EXPECT_EQ(linesHolding(logger, "W T1: refused 3 clients in "), 1u);
        refuseOne();
        loops.reportRefusals(steadyMilliseconds() + 10500);
        EXPECT_EQ(linesHolding(logger, "refusing a client: 0 connections open"), 2u);
        EXPECT_EQ(linesHolding(logger, "refused "), 1u) << "no count for a lone refusal";
        loops.stop();
    }
    globalLogger = previous;
}

// A stop that takes a while holds up neither the loop nor another client, and the same
// connection's next create waits for it: the old pipeline is gone before the new one exists.
TEST(Limits, ASlowPipelineStopDelaysOnlyItsOwnConnectionAndKeepsItsOrder) {
    DaemonHarness daemon;
    gStopDelayMs.store(1500);
    WireClient churn(daemon.port);
    WireClient other(daemon.port);
    ASSERT_NE(attachedPipeline(daemon, churn, 0), nullptr);
    ASSERT_NE(attachedPipeline(daemon, other, 1), nullptr);

    ASSERT_TRUE(churn.send(OP_DESTROY_PIPEPLINE));
    ASSERT_TRUE(churn.sendCreate(kCreate));
    ASSERT_TRUE(churn.sendPcm(std::vector<unsigned char>(320, 5)));
    const auto sent = Clock::now();
    ASSERT_TRUE(other.send(OP_PUSH_PIPELINE_TEXT, bytesOf("meanwhile")));
    EXPECT_TRUE(daemon.logger.waitFor("would have processed [meanwhile]", 1000));
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1000)) << "the other client waited for the stop";

    ASSERT_NE(daemon.recorder.waitForPipeline(2, 5000), nullptr);
    EXPECT_EQ(1u, daemon.recorder.destroyedCount()) << "the new pipeline was made before the old one was gone";
    daemon.drain();
    ASSERT_EQ(1u, daemon.recorder.pushes().size());
    gStopDelayMs.store(0);
}

}  // namespace

namespace {

// A creation that has to wait for the network (the credentials are fetched at the first
// one): it runs aside, its client's next messages wait for it in order, and a client on the
// same event thread is served meanwhile.
AwsServices::IPipeline* slowCreate(const nlohmann::json& parameters, AwsServices::PipelineConsumer consumer,
                                   EventLoop* loop) {
    if (parameters.value("slow", false)) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return fakeCreate(parameters, consumer, loop);
}
bool alwaysMayWait() { return true; }

TEST(Limits, ACreationThatMayWaitDelaysOnlyItsClient) {
    NetworkSettings settings;
    settings.eventThreads = 1;
    DaemonHarness daemon(settings);
    setPipelineServices({&slowCreate, &fakeDestroy, &alwaysMayWait});
    WireClient slow(daemon.port);
    WireClient prompt(daemon.port);
    ASSERT_TRUE(slow.sendCreate(R"({"source":"en-US","targets":[],"slow":true})"));
    ASSERT_TRUE(slow.sendPcm({1, 2, 3, 4}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = Clock::now();
    ASSERT_TRUE(prompt.sendCreate(kCreate));
    AwsServices::IPipeline* first = daemon.recorder.waitForPipeline(0);
    ASSERT_NE(first, nullptr);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000)) << "the loop waited for the slow creation";
    AwsServices::IPipeline* second = daemon.recorder.waitForPipeline(1);
    ASSERT_NE(second, nullptr);
    daemon.drain();
    EXPECT_TRUE(static_cast<FakePipeline*>(second)->started.load());
    // The audio sent after the slow create reached its pipeline once it existed.
    const auto pushes = daemon.recorder.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].bytes, (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_FALSE(daemon.logger.contains("createPipeline failed"));
}

}  // namespace
