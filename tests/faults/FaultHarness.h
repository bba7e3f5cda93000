// The fault suite's harness: one run of the real daemon and emulator with a warmed-up
// baseline of the daemon's descriptors and threads, a healthy client streaming alongside
// the fault, companion scripts in a scratch folder, and the checks every fault row shares.
// Used from the test thread only (client pacers run on their own threads).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Loopback.h"
#include "support/ProcessProbe.h"
#include "support/ServerProcesses.h"
#include "support/WireClient.h"

namespace faults {

using nlohmann::json;
using testsupport::childrenOf;
using testsupport::eventually;
using testsupport::ProcessFigures;
using testsupport::processAlive;
using testsupport::readFigures;

inline bool isTranscript(const testsupport::WireMessage& m, const std::string& stage) {
    return m.type == MSG_TYPE_JSON && m.data.find("\"stage\":\"" + stage + "\"") != std::string::npos;
}
inline bool isCaption(const testsupport::WireMessage& m) {
    return m.type == MSG_TYPE_JSON && m.data.find("\"subtype\":\"caption\"") != std::string::npos;
}

// Reads until done holds for a message (kept) or timeoutMs passes.
inline std::vector<testsupport::WireMessage> readUntil(testsupport::WireClient& client,
                                               const std::function<bool(const testsupport::WireMessage&)>& done,
                                               int timeoutMs) {
    std::vector<testsupport::WireMessage> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client.receiveResult(200);
        if (!message) continue;
        seen.push_back(*message);
        if (done(seen.back())) break;
    }
    return seen;
}

// Companion commands written into the run's scratch folder; each records its process id
// (and those of the children it starts) in the file "pids" there.
struct Companions {
    std::string reply, hang, crash, garbage, megabytesOfGarbage, megabyteReply, forksDetached, forksHoldingOutput;
    std::vector<std::string> all() const {
        return {reply, hang, crash, garbage, megabytesOfGarbage, megabyteReply, forksDetached, forksHoldingOutput};
    }
};

// One run: emulator with a script, daemon allowed to run the companions, a warm-up session.
class FaultRun {
public:
    static constexpr int kHealthyFrames = 160;  // 8 phrases of two words at 3200 bytes a word

    // transcribe: the daemon's settings.aws.transcribe (none: the defaults).
    explicit FaultRun(const json& script, const json& transcribe = nullptr) : emulator_(dir_, script) {
        companions = writeCompanions();
        pidFile_ = dir_.write("pids", "");
        json configuration = testsupport::daemonConfiguration(emulator_.endpoint());
        configuration["settings"]["companion"]["allowedCommands"] = companions.all();
        if (!transcribe.is_null()) configuration["settings"]["aws"]["transcribe"] = transcribe;
        // Short whole-request limits, so a silent or slow Translate or Polly times out in the test.
        configuration["settings"]["aws"]["translate"]["requestTimeoutSecs"] = 6;
        configuration["settings"]["aws"]["polly"]["requestTimeoutSecs"] = 6;
        daemon_ = std::make_unique<testsupport::Daemon>(dir_, configuration);
    }

    ~FaultRun() {
        // A companion process that escaped the daemon must not outlive the test either.
        for (pid_t companion : companionPids())
            if (processAlive(companion)) kill(companion, SIGKILL);
    }
    FaultRun(const FaultRun&) = delete;
    FaultRun& operator=(const FaultRun&) = delete;

    // Starts both programs and runs one short session so that everything the daemon sets up
    // once (network thread, voice catalogue, wire layer) exists before the baseline.
    ::testing::AssertionResult start() {
        if (emulator_.port == 0) return ::testing::AssertionFailure() << "emulator: " << emulator_.process->output();
        if (daemon_->waitReady() == 0) return ::testing::AssertionFailure() << "daemon: " << daemon_->process->output();
        {
            testsupport::WireClient warmUp(daemon_->port);
            if (!warmUp.create({{"source", "en-AU"}, {"targets", json::array()}}) || !startStreaming(warmUp, "en-AU"))
                return ::testing::AssertionFailure() << "warm-up stream never started";
            warmUp.startAudio(true, 40);
            if (readUntil(warmUp, [](const auto& m) { return isTranscript(m, "final"); }, 15000).empty())
                return ::testing::AssertionFailure() << "warm-up got no transcript";
            warmUp.hangUp();
        }
        if (!waitForLines("clientThread ended for", 1))
            return ::testing::AssertionFailure() << "warm-up connection never ended";
        baseline = settledFigures();
        return ::testing::AssertionSuccess();
    }

    // Pushes single frames until the pipeline's stream exists, so that every frame pushed
    // afterwards goes straight into it (none waits in the pipeline's buffer).
    bool startStreaming(testsupport::WireClient& client, const std::string& source) {
        const size_t before = countLines({"PL." + source, "we have a pcm stream"});
        const std::string frame(320, '\x11');
        return eventually(
            [&] {
                client.pushPcm(frame);
                return countLines({"PL." + source, "we have a pcm stream"}) > before;
            },
            10000);
    }

    // The healthy client: transcripts only, en-US, index 7, a fixed amount of audio.
    std::unique_ptr<testsupport::WireClient> startHealthy() {
        auto client = std::make_unique<testsupport::WireClient>(daemon_->port);
        EXPECT_TRUE(client->create({{"source", "en-US"}, {"idx", 7}, {"targets", json::array()}}));
        EXPECT_TRUE(startStreaming(*client, "en-US")) << daemon_->process->output();
        client->startAudio(true, kHealthyFrames);
        // Its stream request has reached the emulator once its first transcript is back.
        auto first = readUntil(*client, [](const auto&) { return true; }, 10000);
        EXPECT_EQ(first.size(), 1u);
        if (!first.empty()) healthySeen_.push_back(first.front());
        return client;
    }

    // Every result of the healthy client, in order, nothing missing, nothing foreign.
    void expectHealthyComplete(testsupport::WireClient& client) {
        constexpr size_t kExpected = 2 * kHealthyFrames * 320 / 6400;
        size_t count = healthySeen_.size();
        const auto rest = readUntil(client, [&](const auto&) { return ++count >= kExpected; }, 30000);
        healthySeen_.insert(healthySeen_.end(), rest.begin(), rest.end());
        client.stopAudio();
        ASSERT_EQ(healthySeen_.size(), kExpected);
        for (size_t i = 0; i < healthySeen_.size(); ++i) {
            const auto& m = healthySeen_[i];
            EXPECT_EQ(m.index, 7);
            EXPECT_TRUE(isTranscript(m, i % 2 == 0 ? "inProgress" : "final")) << i << ": " << m.data;
            EXPECT_NE(m.data.find(i % 2 == 0 ? "\" hello\"" : "\" hello world\""), std::string::npos) << m.data;
            EXPECT_NE(m.data.find("\"languageCode\":\"en-US\""), std::string::npos) << m.data;
        }
    }

    // After every client has gone: descriptors and threads back to the baseline, no child
    // process left, no companion process alive; then an orderly exit with status 0.
    void expectRecoveredAndStops() {
        ProcessFigures now;
        const bool recovered = eventually(
            [&] {
                now = readFigures(pid());
                return now.descriptors <= baseline.descriptors && now.threads <= baseline.threads;
            },
            15000);
        EXPECT_TRUE(recovered) << "descriptors " << now.descriptors << " (baseline " << baseline.descriptors
                               << "), threads " << now.threads << " (baseline " << baseline.threads << ")";
        EXPECT_TRUE(eventually([&] { return childrenOf(pid()).empty(); }, 5000)) << "child processes left";
        for (pid_t companion : companionPids())
            EXPECT_TRUE(eventually([&] { return !processAlive(companion); }, 5000))
                << "companion process " << companion << " outlived its pipeline";
        daemon_->process->signal(SIGTERM);
        const auto status = daemon_->process->waitExit(10000);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "daemon did not stop cleanly\n" << tail(60);
    }

    size_t countLines(const std::vector<std::string>& parts) {
        size_t count = 0;
        for (const auto& line : daemon_->process->lines()) {
            bool all = true;
            for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
            count += all ? 1 : 0;
        }
        return count;
    }
    bool waitForLines(const std::string& text, size_t count, int timeoutMs = 10000) {
        return eventually([&] { return countLines({text}) >= count; }, timeoutMs);
    }
    std::vector<pid_t> companionPids() const {
        std::vector<pid_t> pids;
        std::ifstream file(pidFile_);
        pid_t pid;
        while (file >> pid) pids.push_back(pid);
        return pids;
    }
    bool daemonRunning() { return !daemon_->process->waitExit(0).has_value(); }
    // Sends SIGTERM and waits up to 10 s: how long the daemon took to exit with status 0,
    // or nothing when it did not (crashed, aborted, still running).
    std::optional<std::chrono::milliseconds> terminate() {
        const auto start = std::chrono::steady_clock::now();
        daemon_->process->signal(SIGTERM);
        const auto status = daemon_->process->waitExit(10000);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::string tail(size_t count) {
        const auto lines = daemon_->process->lines();
        std::string text;
        for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) text += lines[i] + "\n";
        return text;
    }
    pid_t pid() const { return daemonPid_ ? daemonPid_ : (daemonPid_ = findDaemonPid()); }
    uint16_t port() const { return daemon_->port; }

    Companions companions;
    ProcessFigures baseline;

private:
    // Figures once they have stopped changing for half a second.
    ProcessFigures settledFigures() {
        ProcessFigures last = readFigures(pid());
        for (int steady = 0, round = 0; steady < 10 && round < 200; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const ProcessFigures now = readFigures(pid());
            steady = now.descriptors == last.descriptors && now.threads == last.threads ? steady + 1 : 0;
            last = now;
        }
        return last;
    }

    pid_t findDaemonPid() const {
        // The child process keeps its id private; the daemon is our only vqxgated child.
        for (pid_t child : childrenOf(getpid())) {
            std::ifstream exe("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (std::getline(exe, name) && name == "vqxgated") return child;
        }
        return 0;
    }

    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_.write(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    Companions writeCompanions() {
        const std::string pids = dir_.path("pids");
        Companions c;
        c.reply = script("reply.sh", "echo $$ >> " + pids + "\nprintf '{\"response\":\"re:%s\",\"n\":1}' \"$1\"\n");
        c.hang = script("hang.sh", "echo $$ >> " + pids + "\nexec sleep 3600\n");
        c.crash = script("crash.sh", "echo $$ >> " + pids + "\nprintf '{\"resp'\nkill -SEGV $$\n");
        c.garbage = script("garbage.sh", "echo $$ >> " + pids + "\nhead -c 3000 /dev/urandom\n");
        c.megabytesOfGarbage =
            script("mb_garbage.sh", "echo $$ >> " + pids + "\nhead -c 8000000 /dev/zero | tr '\\0' 'x'\n");
        c.megabyteReply = script("mb_reply.sh", "echo $$ >> " + pids +
                                                    "\nprintf '{\"response\":\"'\nhead -c 1000000 /dev/zero | tr "
                                                    "'\\0' 'y'\nprintf '\"}'\n");
        c.forksDetached = script("forks_detached.sh", "sleep 3600 >/dev/null 2>&1 &\necho $! >> " + pids +
                                                          "\necho '{\"response\":\"forked\"}'\n");
        c.forksHoldingOutput = script("forks_holding.sh", "sleep 3600 &\necho $! >> " + pids +
                                                              "\necho '{\"response\":\"held\"}'\n");
        return c;
    }

    testsupport::TempDir dir_;
    testsupport::Emulator emulator_;
    std::unique_ptr<testsupport::Daemon> daemon_;
    std::string pidFile_;
    std::vector<testsupport::WireMessage> healthySeen_;
    mutable pid_t daemonPid_ = 0;
};

}  // namespace faults
