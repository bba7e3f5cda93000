// A client's audio against the real daemon and emulator: whatever speed a client sends at,
// from real time to as fast as its socket takes it, every word of its recording reaches
// the service and comes back, and nothing is dropped on the way (the daemon holds a fast
// client back instead); and a voice listing that is slow, silent or failing never holds a
// speaking client's transcripts longer than the speech may wait for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerProcesses.h"
#include "support/WireClient.h"

using namespace testsupport;
using nlohmann::json;

namespace {

constexpr int kExitWaitMs = 10000;
constexpr size_t kFrameBytes = 320;  // 20 ms
constexpr size_t kFrames = 1500;     // 30 s
// The emulator completes a word every 3200 bytes (0.2 s): 150 words, 30 phrases of 5.
constexpr size_t kWords = kFrames * kFrameBytes / 3200;

size_t wordsIn(const std::string& text) {
    std::istringstream words(text);
    size_t count = 0;
    for (std::string word; words >> word;) ++count;
    return count;
}

TEST(AudioFlow, EveryWordArrivesWhateverTheClientsSpeed) {
    TempDir dir;
    Emulator emulator(dir, {{"transcribe", {{"phrases", {"one two three four five"}}}}});
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Daemon daemon(dir, daemonConfiguration(emulator.endpoint()));
    ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();

    struct Row {
        const char* name;
        double speed;  // times real time; 0: as fast as the socket takes it
    };
    const Row rows[] = {{"real time", 1}, {"3x", 3}, {"as fast as possible", 0}};
    std::vector<std::unique_ptr<WireClient>> clients;
    std::vector<std::thread> senders;
    std::vector<int> sent(std::size(rows), 0);
    for (size_t i = 0; i < std::size(rows); ++i) {
        clients.push_back(std::make_unique<WireClient>(daemon.port));
        ASSERT_TRUE(clients[i]->create({{"source", "en-US"}, {"targets", json::array()}}));
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        senders.emplace_back([&, i] {
            const std::string frame(kFrameBytes, '\x21');
            const auto start = std::chrono::steady_clock::now();
            for (size_t n = 0; n < kFrames; ++n) {
                if (!clients[i]->pushPcm(frame)) return;
                ++sent[i];
                if (rows[i].speed > 0) {
                    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(
                                                              (n + 1) * 20000 / rows[i].speed)));
                }
            }
        });
    }
    for (std::thread& sender : senders) sender.join();

    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(sent[i], static_cast<int>(kFrames));
        size_t words = 0;
        size_t finals = 0;
        // The daemon passes a backlog on at twice real time: 15 s for the fastest.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (words < kWords && std::chrono::steady_clock::now() < deadline) {
            auto message = clients[i]->receiveResult(1000);
            if (!message || message->data.find("\"stage\":\"final\"") == std::string::npos) continue;
            const std::string text = json::parse(message->data).at("text").get<std::string>();
            EXPECT_EQ(text, " one two three four five");
            words += wordsIn(text);
            ++finals;
        }
        EXPECT_EQ(words, kWords);
        EXPECT_EQ(finals, kWords / 5);
    }
    clients.clear();
    daemon.process->signal(SIGTERM);
    EXPECT_TRUE(daemon.process->waitExit(kExitWaitMs).has_value());
    const std::string log = daemon.process->output();
    EXPECT_EQ(log.find("dropping the oldest"), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("holding the client back"), std::string::npos);  // the fastest was held back
}

// Each row a daemon of its own (the voice catalogue is process-wide) against one emulator
// whose DescribeVoices answers the rows in turn: refused, after 10 s, never.
TEST(VoiceListing, SlowSilentOrFailingNeverHoldsTranscripts) {
    TempDir dir;
    const json script = {
        {"transcribe", {{"phrases", {"hello world"}}}},
        {"polly",
         {{"faults",
           {{{"kind", "status"}, {"status", 403}, {"exception", "AccessDeniedException"}, {"operation", "DescribeVoices"}},
            {{"kind", "delay"}, {"delayMs", 10000}, {"operation", "DescribeVoices"}},
            {{"kind", "silence"}, {"operation", "DescribeVoices"}}}}}}};
    Emulator emulator(dir, script);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    for (const char* row : {"failing", "slow", "silent"}) {
        SCOPED_TRACE(row);
        json configuration = daemonConfiguration(emulator.endpoint());
        configuration["settings"]["aws"]["polly"]["voicesTimeoutSecs"] = 2;
        Daemon daemon(dir, configuration);
        ASSERT_NE(daemon.waitReady(), 0) << daemon.process->output();
        WireClient client(daemon.port);
        ASSERT_TRUE(client.create({{"source", "en-US"}, {"targets", json::array({{{"language", "de-DE"}}})}}));
        constexpr size_t kSpeechFrames = 300;  // 6 s: 15 phrases of 0.4 s
        client.startAudio(true, kSpeechFrames);
        const auto started = std::chrono::steady_clock::now();
        auto last = started;
        std::chrono::steady_clock::duration longestGap{};
        size_t finals = 0;
        while (finals < kSpeechFrames * kFrameBytes / 6400 &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
            auto message = client.receiveResult(500);
            if (!message || message->data.find("\"stage\":\"final\"") == std::string::npos) continue;
            const auto now = std::chrono::steady_clock::now();
            longestGap = std::max(longestGap, now - last);
            last = now;
            ++finals;
        }
        client.stopAudio();
        EXPECT_EQ(finals, 15u);
        // A final every 0.4 s; the speech waits at most 2 s for the voices, so no gap comes
        // near the listing's 10 s (or forever).
        EXPECT_LT(longestGap, std::chrono::seconds(5));
        daemon.process->signal(SIGTERM);
        EXPECT_TRUE(daemon.process->waitExit(kExitWaitMs).has_value());
    }
}

}  // namespace
