// The real daemon and emulator as an operator runs them: the metrics of a session whose
// counts are known match exactly, and the drain after SIGTERM (no new clients, /healthz
// 503, running sessions finish, the drain ends when the last client leaves, at its time
// limit or at a second signal; without drainSecs the shutdown is immediate as before).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "OperationsSupport.h"
#include "localaws/Fixture.h"
#include "support/WireClient.h"

using namespace e2e;
using namespace testsupport;
using nlohmann::json;

namespace {

// Upper bound in milliseconds on every wait for the daemon process to exit; each test that reaches
// an exit passes it to waitExit.
constexpr int kExitWaitMs = 10000;

// True only for a normal exit with the given code; an empty status, meaning no exit within the
// wait, or a death by signal both give false.
bool exitedWith(const std::optional<int>& status, int code) {
    return status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Final transcripts are spotted by a plain substring search on the JSON text, so the check relies
// on the daemon writing the field without spaces.
bool isFinal(const WireMessage& m) {
    return m.type == MSG_TYPE_JSON && m.data.find("\"stage\":\"final\"") != std::string::npos;
}

// Reads until count messages satisfying which have come, or timeoutMs passes; returns how
// many did.
size_t readCounting(WireClient& client, const std::function<bool(const WireMessage&)>& which, size_t count,
                    int timeoutMs = 15000, std::string* audio = nullptr) {
    size_t seen = 0;
    // Each receive waits up to 500 ms, so the loop can run past the deadline by about that much.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
        auto message = client.receiveResult(500);
        // An empty receive just retries until the deadline, so a silent server costs the full
        // timeout rather than ending the loop.
        if (!message) continue;
        // Audio is collected whether or not the predicate matches it, which lets a caller count
        // other messages while gathering the speech that arrives between them.
        if (audio != nullptr && message->type == MSG_TYPE_AUDIO) *audio += message->data;
        if (which(*message)) ++seen;
    }
    return seen;
}

// Each test gets its own temporary directory and emulator; the daemon is started per test, or per
// case, by startDaemon once the emulator is up.
class Operated : public ::testing::Test {
protected:
    // The assertions are in a void helper, so a failure only returns from here; callers run on
    // with a null daemon or a zero metrics port.
    void startDaemon(int drainSecs) {
        ASSERT_NE(emulator.port, 0) << emulator.process->output();
        daemon = std::make_unique<Daemon>(dir, operationsConfiguration(emulator.endpoint(), drainSecs));
        ASSERT_NE(daemon->waitReady(), 0) << daemon->process->output();
        // The metrics port is read from the daemon's output.
        metrics = metricsPort(*daemon->process);
        ASSERT_NE(metrics, 0) << daemon->process->output();
    }
    double figure(const std::string& series) {
        // A missing series reads as -1, so a polled comparison with 0 cannot pass just because the
        // series is absent.
        return metricValue(httpGet(metrics, "/metrics").body, series).value_or(-1);
    }

    TempDir dir;
    Emulator emulator{dir};
    std::unique_ptr<Daemon> daemon;
    uint16_t metrics = 0;
};

TEST_F(Operated, MetricsOfAKnownSessionMatchExactly) {
    startDaemon(0);
    EXPECT_EQ(httpGet(metrics, "/healthz").status, 200);
    // 40 frames of 320 bytes: two phrases of two words (3200 bytes a word) in the emulator,
    // so two partial and two final transcripts, two captions and their speech.
    constexpr size_t kFrames = 40;
    // The test expects this to be the only client, which the exact connection counts below depend
    // on.
    WireClient client(daemon->port);
    ASSERT_TRUE(client.create({{"source", "en-US"},
                               {"targets", json::array({{{"language", "de-DE"}, {"idx", 1}, {"voice", "Vicki"}}})}}));
    client.startAudio(true, kFrames);
    const std::string caption = localaws::defaultTranslation(" hello world", "en", "de");
    // Expected speech is computed with the same helpers the emulator uses, so the byte totals can
    // be compared exactly: two captions give twice this length.
    const std::string speech = localaws::synthesizePcm(caption, "Vicki", 8000);
    std::string audio;
    const auto isCaption = [](const WireMessage& m) {
        return m.type == MSG_TYPE_JSON && m.data.find("\"subtype\":\"caption\"") != std::string::npos;
    };
    ASSERT_EQ(readCounting(client, isCaption, 2, 20000, &audio), 2u) << daemon->process->output();
    // Speech may still arrive after the second caption; reading stops at the expected length or
    // after a 5 s silence, and the assertion below catches both a shortfall and an overshoot.
    while (audio.size() < 2 * speech.size()) {
        auto message = client.receiveResult(5000);
        if (!message) break;
        if (message->type == MSG_TYPE_AUDIO) audio += message->data;
    }
    client.stopAudio();
    ASSERT_EQ(audio.size(), 2 * speech.size());

    // Sampled while the session is still open, so the open gauges are expected at 1.
    const std::string text = httpGet(metrics, "/metrics").body;
    const std::vector<std::pair<std::string, double>> expected{
        {"vqxgated_connections_open", 1},
        {"vqxgated_connections_accepted_total", 1},
        {"vqxgated_connections_refused_total", 0},
        {"vqxgated_pipelines_open", 1},
        {"vqxgated_streams_open", 1},
        {"vqxgated_audio_in_frames_total", kFrames},
        {"vqxgated_audio_in_bytes_total", kFrames * 320},
        {R"(vqxgated_transcripts_total{stage="partial"})", 2},
        {R"(vqxgated_transcripts_total{stage="final"})", 2},
        {"vqxgated_captions_total", 2},
        {"vqxgated_error_messages_total", 0},
        {"vqxgated_audio_out_bytes_total", static_cast<double>(2 * speech.size())},
        {R"(vqxgated_aws_calls_total{service="translate",operation="TranslateText",outcome="success"})", 2},
        {R"(vqxgated_aws_calls_total{service="polly",operation="SynthesizeSpeech",outcome="success"})", 2},
        {R"(vqxgated_aws_calls_total{service="polly",operation="DescribeVoices",outcome="success"})", 1},
        {"vqxgated_stream_restarts_total", 0},
        {"vqxgated_audio_dropped_bytes_total", 0},
        {"vqxgated_send_queue_bytes", 0},
        // Each push is one audio event into the stream.
        {"vqxgated_audio_handover_seconds_count", kFrames},
        {R"(vqxgated_audio_handover_seconds_bucket{le="+Inf"})", kFrames},
    };
    // Every series must match exactly; a missing one reads as -1 and fails, with the whole metrics
    // text printed.
    for (const auto& [series, value] : expected) {
        EXPECT_EQ(metricValue(text, series).value_or(-1), value) << series << "\n" << text;
    }
    // Durations vary from run to run, so only a positive sum is required.
    EXPECT_GT(metricValue(text, "vqxgated_audio_handover_seconds_sum").value_or(0), 0);
    // Thread and descriptor counts depend on the platform, so only lower bounds are checked.
    EXPECT_GT(metricValue(text, "vqxgated_process_threads").value_or(0), 3);
    EXPECT_GT(metricValue(text, "process_open_fds").value_or(0), 3);

    // The session ends: nothing stays open, and the stream was one call that ended.
    EXPECT_TRUE(client.send(OP_DESTROY_PIPEPLINE));
    // The open gauges fall only once the daemon notices the close, so the check polls instead of
    // reading once.
    client.hangUp();
    EXPECT_TRUE(eventually([&] {
        return figure("vqxgated_connections_open") == 0 && figure("vqxgated_pipelines_open") == 0 &&
               figure("vqxgated_streams_open") == 0;
    })) << httpGet(metrics, "/metrics").body;
    const std::string after = httpGet(metrics, "/metrics").body;
    double streamCalls = 0;
    // Summing over every outcome checks that exactly one streaming call was made, whatever outcome
    // the ended stream is recorded with.
    for (const char* outcome : {"success", "retryable_error", "error", "cancelled"}) {
        streamCalls += metricValue(after, std::string(R"(vqxgated_aws_calls_total{service="transcribe",operation="StartStreamTranscription",outcome=")") +
                                              outcome + "\"}")
                           .value_or(0);
    }
    EXPECT_EQ(streamCalls, 1) << after;
    // With no drain configured, SIGTERM is expected to give a clean exit with code 0.
    daemon->process->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon->process->waitExit(kExitWaitMs), 0)) << daemon->process->output();
}

TEST_F(Operated, DrainLetsRunningSessionsFinishAndEndsWhenTheLastLeaves) {
    // A 20 s drain is long enough that an exit within a few seconds can only come from the last
    // client leaving.
    startDaemon(20);
    WireClient client(daemon->port);
    // No targets, so only transcripts flow; one final transcript before the signal shows the
    // session is running.
    ASSERT_TRUE(client.create({{"source", "en-US"}, {"targets", nullptr}}));
    client.startAudio();
    ASSERT_EQ(readCounting(client, isFinal, 1), 1u) << daemon->process->output();

    daemon->process->signal(SIGTERM);
    // The log line reports the open connection count, here 1, and the limit from drainSecs.
    ASSERT_TRUE(daemon->process->waitForLine("draining: no new clients; 1 connections may run for up to 20 s"))
        << daemon->process->output();
    const HttpResult health = httpGet(metrics, "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "draining: no new clients\n");
    // A new connection attempt during the drain must fail while the existing session keeps
    // working.
    EXPECT_FALSE(WireClient(daemon->port).ok()) << "the client port is closed during the drain";
    // The running session goes on: two more phrases are transcribed.
    EXPECT_EQ(readCounting(client, isFinal, 2), 2u) << daemon->process->output();
    client.stopAudio();
    EXPECT_TRUE(client.send(OP_DESTROY_PIPEPLINE));
    client.hangUp();
    // Timing starts at the hang-up, so the bound below measures how fast the drain notices the
    // last client leaving.
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(exitedWith(daemon->process->waitExit(kExitWaitMs), 0)) << daemon->process->output();
    // Six seconds is well under the 20 s limit, so passing shows the drain did not simply run out
    // its time.
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(6)) << "the drain ends with the last client";
    EXPECT_TRUE(daemon->process->hasLine("(no connection left): 0 connections left")) << daemon->process->output();
    EXPECT_TRUE(daemon->process->hasLine("done!"));
}

TEST_F(Operated, DrainEndsAtItsLimitOrASecondSignalAndZeroMeansNone) {
    struct Case {
        const char* name;
        int drainSecs;
        int secondSignal;    // 0: none
        const char* ending;  // nullptr: no drain at all
        int minMs;
        int maxMs;
    };
    // The minimum for the time limit case is 900 ms, a little under its 1 s drain, to allow for
    // timing slack; the other cases only need to finish within the exit wait.
    const std::vector<Case> cases{
        {"time limit", 1, 0, "(time is up): 1 connections left", 900, 7000},
        {"second signal", 30, SIGINT, "(second stop signal): 1 connections left", 0, 7000},
        {"second SIGTERM", 30, SIGTERM, "(second stop signal): 1 connections left", 0, 7000},
        {"no drain", 0, 0, nullptr, 0, 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh daemon in the same directory against the same emulator; the
        // previous daemon has already exited by the end of its case.
        startDaemon(c.drainSecs);
        // A connected client that never leaves on its own.
        WireClient idle(daemon->port);
        ASSERT_TRUE(idle.create({{"source", "en-US"}, {"targets", nullptr}}));
        // Waiting for the pipeline gauge ensures the session exists before the signal, so the
        // drain sees one connection left.
        ASSERT_TRUE(eventually([&] { return figure("vqxgated_pipelines_open") == 1; }));
        const auto signalled = std::chrono::steady_clock::now();
        daemon->process->signal(SIGTERM);
        // The second signal is sent only after the drain has begun, so it ends a drain that is
        // under way.
        if (c.ending != nullptr) {
            ASSERT_TRUE(daemon->process->waitForLine("draining: no new clients"));
            EXPECT_EQ(httpGet(metrics, "/healthz").status, 503);
        }
        if (c.secondSignal != 0) daemon->process->signal(c.secondSignal);
        EXPECT_TRUE(exitedWith(daemon->process->waitExit(kExitWaitMs), 0)) << daemon->process->output();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
        EXPECT_GE(took.count(), c.minMs);
        EXPECT_LE(took.count(), c.maxMs);
        if (c.ending != nullptr) {
            EXPECT_TRUE(daemon->process->hasLine(c.ending)) << daemon->process->output();
        } else {
            // With drainSecs 0 the daemon must skip the drain entirely and log nothing about it.
            EXPECT_FALSE(daemon->process->hasLine("draining")) << daemon->process->output();
        }
        // The shutdown after it is the usual one.
        EXPECT_TRUE(daemon->process->hasLine("shutting down"));
        EXPECT_TRUE(daemon->process->hasLine("done!"));
        // The idle client never leaves on its own, so its connection has to be closed by the
        // daemon shutting down.
        EXPECT_TRUE(idle.waitClosed(1000));
    }
}

TEST_F(Operated, AnUnusableMetricsAddressStopsStartUp) {
    ASSERT_NE(emulator.port, 0);
    json configuration = daemonConfiguration(emulator.endpoint());
    // A host name in place of a numeric address is expected to be refused, with exit code 1 and a
    // message naming the setting.
    configuration["settings"]["metrics"]["listen"] = "localhost:9464";
    Daemon bad(dir, configuration);
    EXPECT_TRUE(exitedWith(bad.process->waitExit(kExitWaitMs), 1)) << bad.process->output();
    EXPECT_TRUE(bad.process->hasLine(": settings.metrics.listen: not an address and port such as 127.0.0.1:9464"))
        << bad.process->output();
}

}  // namespace
