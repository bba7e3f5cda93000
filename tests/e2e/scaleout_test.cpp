// Two daemons behind HAProxy on loopback, as README.md shows them: HAProxy in TCP mode
// checks each daemon's /healthz on its metrics port. One daemon is drained with SIGTERM
// while its clients stream: they finish their sessions with every transcript, new clients
// go to the other daemon, and the drained one exits once its last client has left.
// Skipped when haproxy is not installed (scripts/setup installs it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OperationsSupport.h"
#include "support/WireClient.h"

using namespace e2e;
using namespace testsupport;
using nlohmann::json;

namespace {

std::string findHaproxy() {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::istringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/haproxy";
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool isFinal(const WireMessage& m) {
    return m.type == MSG_TYPE_JSON && m.data.find("\"stage\":\"final\"") != std::string::npos;
}

// The final transcripts a client receives, until count have come or timeoutMs passes.
std::vector<std::string> finals(WireClient& client, size_t count, int timeoutMs) {
    std::vector<std::string> texts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (texts.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto message = client.receiveResult(500);
        if (message && isFinal(*message)) texts.push_back(json::parse(message->data).at("text").get<std::string>());
    }
    return texts;
}

struct Gateway {
    std::unique_ptr<Daemon> daemon;
    uint16_t metrics = 0;
    double figure(const std::string& series) const {
        return metricValue(httpGet(metrics, "/metrics").body, series).value_or(-1);
    }
};

TEST(ScaleOut, DrainedDaemonFinishesItsSessionsWhileNewClientsGoToTheOther) {
    const std::string haproxy = findHaproxy();
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";

    TempDir dir;
    Emulator emulator(dir);
    ASSERT_NE(emulator.port, 0) << emulator.process->output();
    Gateway gateways[2];
    for (int i = 0; i < 2; ++i) {
        TempDir* folder = &dir;
        json configuration = operationsConfiguration(emulator.endpoint(), 20);
        gateways[i].daemon =
            std::make_unique<Daemon>(std::vector<std::string>{folder->write("daemon" + std::to_string(i) + ".json",
                                                                            configuration.dump())});
        ASSERT_NE(gateways[i].daemon->waitReady(), 0) << gateways[i].daemon->process->output();
        gateways[i].metrics = metricsPort(*gateways[i].daemon->process);
        ASSERT_NE(gateways[i].metrics, 0);
    }
    Gateway& drained = gateways[0];
    Gateway& other = gateways[1];

    const uint16_t front = testsupport::freeLoopbackPort();
    std::ostringstream config;
    config << "global\n    maxconn 256\n"
           << "defaults\n    mode tcp\n    timeout connect 1s\n    timeout client 30s\n    timeout server 30s\n"
           << "    option redispatch\n    retries 3\n"
           << "frontend vqx\n    bind 127.0.0.1:" << front << "\n    default_backend vqxgated\n"
           << "backend vqxgated\n    balance roundrobin\n    option httpchk GET /healthz\n"
           << "    http-check expect status 200\n    default-server inter 100ms fall 1 rise 1\n";
    for (int i = 0; i < 2; ++i) {
        config << "    server gw" << i << " 127.0.0.1:" << gateways[i].daemon->port << " check port "
               << gateways[i].metrics << "\n";
    }
    ChildProcess balancer(haproxy, {"-db", "-f", dir.write("haproxy.cfg", config.str())});
    ASSERT_TRUE(eventually([&] { return WireClient(front).ok(); }, 10000)) << balancer.output();
    // Both servers checked healthy once before clients come.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    // Four clients of 8 phrases each (160 frames, 3.2 s of real-time audio): two per daemon.
    constexpr size_t kPhrases = 8;
    std::vector<std::unique_ptr<WireClient>> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(std::make_unique<WireClient>(front));
        ASSERT_TRUE(first.back()->create({{"source", "en-US"}, {"targets", nullptr}}));
        first.back()->startAudio(true, kPhrases * 20);
    }
    ASSERT_TRUE(eventually([&] {
        return drained.figure("vqxgated_pipelines_open") == 2 && other.figure("vqxgated_pipelines_open") == 2;
    })) << balancer.output();
    std::vector<std::vector<std::string>> received(first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        received[i] = finals(*first[i], 1, 10000);
        ASSERT_EQ(received[i].size(), 1u);
    }

    // Drain the first daemon: HAProxy sees /healthz answer 503 within its check interval.
    drained.daemon->process->signal(SIGTERM);
    ASSERT_TRUE(drained.daemon->process->waitForLine("draining: no new clients; 2 connections"))
        << drained.daemon->process->output();
    EXPECT_EQ(httpGet(drained.metrics, "/healthz").status, 503);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // New clients all reach the other daemon and are served there.
    std::vector<std::unique_ptr<WireClient>> later;
    for (int i = 0; i < 2; ++i) {
        later.push_back(std::make_unique<WireClient>(front));
        ASSERT_TRUE(later.back()->create({{"source", "en-US"}, {"targets", nullptr}}));
        later.back()->startAudio(true, 2 * 20);
    }
    for (auto& client : later) {
        const auto texts = finals(*client, 2, 10000);
        EXPECT_EQ(texts, std::vector<std::string>(2, " hello world"));
        client->stopAudio();
    }
    EXPECT_EQ(other.figure("vqxgated_connections_accepted_total"), 4);

    // The first clients, half of them on the draining daemon, get every phrase they spoke.
    for (size_t i = 0; i < first.size(); ++i) {
        const auto rest = finals(*first[i], kPhrases - 1, 15000);
        received[i].insert(received[i].end(), rest.begin(), rest.end());
        EXPECT_EQ(received[i], std::vector<std::string>(kPhrases, " hello world")) << "client " << i;
        first[i]->stopAudio();
        EXPECT_TRUE(first[i]->send(OP_DESTROY_PIPEPLINE));
        first[i]->hangUp();
    }
    // With its last client gone the drained daemon ends its drain and exits.
    const auto status = drained.daemon->process->waitExit(10000);
    ASSERT_TRUE(status.has_value()) << drained.daemon->process->output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << drained.daemon->process->output();
    EXPECT_TRUE(drained.daemon->process->hasLine("(no connection left): 0 connections left"))
        << drained.daemon->process->output();

    for (auto& client : later) client->hangUp();
    other.daemon->process->signal(SIGTERM);
    const auto otherStatus = other.daemon->process->waitExit(10000);
    EXPECT_TRUE(otherStatus.has_value() && WIFEXITED(*otherStatus) && WEXITSTATUS(*otherStatus) == 0)
        << other.daemon->process->output();
    balancer.signal(SIGTERM);
    balancer.waitExit(5000);
}

}  // namespace
