// Capacity of the real daemon: its threads do not grow with its clients, it refuses cleanly
// and keeps serving under an address-space or a thread limit, the memory of a storm of
// half-sent messages or stalled readers comes back, and a SIGTERM with many clients
// streaming ends it in time, also when every frame is a log line.
#include <sys/stat.h>

#include <filesystem>

#include "FaultHarness.h"

using namespace faults;
using testsupport::WireClient;
using Clock = std::chrono::steady_clock;

namespace {

// The daemon and the emulator, the daemon possibly started through a wrapper command
// (prlimit, setpriv) that execs it; networking settings merged into the configuration.
class CapacityRun {
public:
    explicit CapacityRun(const json& networking = json::object(), const std::vector<std::string>& wrapper = {},
                         const json& script = json::object(), const json& companions = json::array(),
                         const std::string& logLevel = "4")
        : emulator_(dir_, script) {
        json configuration = testsupport::daemonConfiguration(emulator_.endpoint());
        configuration["settings"]["networking"].update(networking);
        // Without debug lines the daemon does not log the port it got: give it a free one.
        if (logLevel != "4") configuration["settings"]["networking"]["listenPort"] = quietPort_ = testsupport::freeLoopbackPort();
        configuration["settings"]["companion"]["allowedCommands"] = companions;
        chmod(dir_.path("").c_str(), 0755);  // a wrapper may run the daemon as another user
        std::vector<std::string> args = wrapper;
        args.push_back(wrapper.empty() ? VQXGATED_PATH : reachableDaemon());
        args.push_back(dir_.write("daemon.json", configuration.dump()));
        const std::string program = args.front();
        args.erase(args.begin());
        daemon_ = std::make_unique<testsupport::Daemon>(std::make_unique<testsupport::ChildProcess>(
            program, args, std::vector<std::string>{"CORVEL_LOG_LEVEL=" + logLevel, "CORVEL_LOG_USE_COLORS=no"}));
    }

    bool start() {
        if (emulator_.port == 0) return false;
        if (quietPort_ != 0) {
            daemon_->port = quietPort_;
            if (!eventually([&] { return WireClient(quietPort_).ok(); }, 15000)) return false;
        } else if (daemon_->waitReady() == 0) {
            return false;
        }
        for (pid_t child : childrenOf(getpid())) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "vqxgated") pid_ = child;
        }
        return pid_ > 0;
    }
    size_t count(const std::string& text) {
        size_t n = 0;
        for (const auto& line : daemon_->process->lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool waitCount(const std::string& text, size_t n, int timeoutMs) {
        return eventually([&] { return count(text) >= n; }, timeoutMs);
    }
    // Figures once threads and memory have held still for a second.
    ProcessFigures settled() {
        ProcessFigures last = readFigures(pid_);
        for (int steady = 0, round = 0; steady < 10 && round < 300; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const ProcessFigures now = readFigures(pid_);
            steady = now.threads == last.threads && std::labs(now.residentKb - last.residentKb) < 512 ? steady + 1 : 0;
            last = now;
        }
        return last;
    }
    // A client that creates a pipeline, streams and gets its first final transcript.
    ::testing::AssertionResult serves(const std::string& source = "en-US") {
        WireClient client(port());
        if (!client.create({{"source", source}, {"targets", json::array()}}))
            return ::testing::AssertionFailure() << "create not sent";
        client.startAudio(true, 200);
        if (readUntil(client, [](const auto& m) { return isTranscript(m, "final"); }, 20000).empty())
            return ::testing::AssertionFailure() << "no transcript\n" << tail(30);
        return ::testing::AssertionSuccess();
    }
    // A client without a pipeline whose message is handled (the daemon logs its warning).
    ::testing::AssertionResult handlesMessages() {
        const size_t before = count("handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to");
        WireClient client(port());
        if (!client.send(OP_PUSH_PIPELINE_TEXT, "ping")) return ::testing::AssertionFailure() << "not sent";
        if (!waitCount("handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to", before + 1, 10000))
            return ::testing::AssertionFailure() << "message not handled\n" << tail(30);
        return ::testing::AssertionSuccess();
    }
    // SIGTERM: exit status 0, and how long it took.
    std::optional<Clock::duration> terminate() {
        const auto sent = Clock::now();
        daemon_->process->signal(SIGTERM);
        const auto status = daemon_->process->waitExit(10000);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            ADD_FAILURE() << "daemon ended with wait status " << (status ? *status : -1);
            return std::nullopt;
        }
        return Clock::now() - sent;
    }
    bool alive() { return !daemon_->process->waitExit(0).has_value(); }
    std::string tail(size_t n) {
        const auto lines = daemon_->process->lines();
        std::string text;
        for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) text += lines[i] + "\n";
        return text;
    }
    uint16_t port() const { return daemon_->port; }
    pid_t pid() const { return pid_; }

private:
    // A user a wrapper switches to may not be allowed into the folders above the build (a
    // clone in a home folder only its owner may enter): such a run starts a copy of the
    // daemon in the scratch folder, which everyone may enter.
    std::string reachableDaemon() {
        const std::string copy = dir_.path("vqxgated");
        std::error_code error;
        std::filesystem::copy_file(VQXGATED_PATH, copy, std::filesystem::copy_options::overwrite_existing, error);
        if (error) ADD_FAILURE() << "cannot copy " << VQXGATED_PATH << ": " << error.message();
        chmod(copy.c_str(), 0755);
        return copy;
    }
    uint16_t quietPort_ = 0;
    testsupport::TempDir dir_;
    testsupport::Emulator emulator_;
    std::unique_ptr<testsupport::Daemon> daemon_;
    pid_t pid_ = 0;
};

// What may stay after a storm has closed, and how long the daemon has to get there on a loaded
// machine (it hands memory back once a storm has been over for a tick). The daemon's own memory
// comes back to within a few MB (what stays: stacks cached for the reply threads that ended,
// pages of the thread arenas still shared with live blocks); the whole resident figure also
// counts the code the storm ran for the first time (pages of the program and its libraries,
// shared and reclaimable). The bounds leave room for a loaded machine.
constexpr long kPrivateSlackKb = 8 * 1024;
constexpr long kResidentSlackKb = 10 * 1024;
constexpr int kSettleMs = 30000;

// Expects the daemon's memory back near `before` once a storm is over, and records the
// figures before, at the peak and after.
void expectMemoryComesBack(pid_t pid, const ProcessFigures& before, long peakKb) {
    ProcessFigures after;
    const bool back = eventually(
        [&] {
            after = readFigures(pid);
            return after.privateKb < before.privateKb + kPrivateSlackKb &&
                   after.residentKb < before.residentKb + kResidentSlackKb;
        },
        kSettleMs);
    const std::string figures = std::to_string(before.residentKb) + " kB before (" +
                                std::to_string(before.privateKb) + " kB own), " + std::to_string(peakKb) +
                                " kB peak, " + std::to_string(after.residentKb) + " kB after (" +
                                std::to_string(after.privateKb) + " kB own)";
    EXPECT_TRUE(back) << figures;
    ::testing::Test::RecordProperty("residentKb", figures);
}

std::vector<std::unique_ptr<WireClient>> connect(uint16_t port, size_t n, int receiveBuffer = 0) {
    std::vector<std::unique_ptr<WireClient>> clients;
    for (size_t i = 0; i < n; ++i) clients.push_back(std::make_unique<WireClient>(port, receiveBuffer));
    return clients;
}

// These tests measure the daemon's own use of threads, memory and address space and its
// timing under a thousand clients. A sanitizer runtime changes all of them (shadow memory that
// cannot be mapped under an address-space limit, a quarantine that keeps freed memory, several
// times the CPU per frame), so they run on the plain build only.
class Capacity : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "resource and timing limits are measured on the plain build, not under a sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        GTEST_SKIP() << "resource and timing limits are measured on the plain build, not under a sanitizer";
#endif
#endif
    }
};

TEST_F(Capacity, ThreadCountIsTheSameAtTenAndAtAThousandIdleClients) {
    CapacityRun run;
    ASSERT_TRUE(run.start());
    auto clients = connect(run.port(), 10);
    ASSERT_TRUE(run.waitCount("clientThread running for", 10, 10000));
    const int atTen = run.settled().threads;
    auto more = connect(run.port(), 990);
    ASSERT_TRUE(run.waitCount("clientThread running for", 1000, 30000)) << run.count("clientThread running for");
    EXPECT_EQ(atTen, readFigures(run.pid()).threads);
    EXPECT_TRUE(run.handlesMessages());
    clients.clear();
    more.clear();
    EXPECT_TRUE(run.waitCount("clientThread ended for", 1000, 30000));
    EXPECT_TRUE(run.terminate().has_value());
}

// Pipelines have no threads of their own: streaming ones live on their connections' loops,
// their calls on the shared network threads, so 200 cost the threads 10 do.
TEST_F(Capacity, ThreadCountIsTheSameAtTenAndAtTwoHundredStreamingPipelines) {
    CapacityRun run(json::object(), {}, json::object(), json::array(), "3");
    ASSERT_TRUE(run.start());
    std::vector<std::unique_ptr<WireClient>> clients;
    std::mutex clientsMutex;
    std::atomic<bool> streaming{true};
    std::thread pacer([&] {
        const std::string frame(320, '\x11');
        auto next = Clock::now();
        while (streaming.load()) {
            {
                std::lock_guard<std::mutex> lock(clientsMutex);
                for (auto& client : clients) client->pushPcm(frame);
            }
            std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
        }
    });
    // Adds clients up to count, each with a streaming pipeline that has given a result.
    auto streamUpTo = [&](size_t count) {
        std::vector<WireClient*> added;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            while (clients.size() < count) {
                clients.push_back(std::make_unique<WireClient>(run.port()));
                clients.back()->create({{"source", "en-US"}, {"targets", json::array()}});
                added.push_back(clients.back().get());
            }
        }
        size_t answered = 0;
        for (WireClient* client : added) answered += readUntil(*client, [](const auto&) { return true; }, 20000).empty() ? 0 : 1;
        return answered == added.size();
    };
    ASSERT_TRUE(streamUpTo(10)) << run.tail(20);
    const int atTen = run.settled().threads;
    ASSERT_TRUE(streamUpTo(200)) << run.tail(20);
    const int atTwoHundred = readFigures(run.pid()).threads;
    EXPECT_EQ(atTen, atTwoHundred);
    std::printf("threads: %d with 10 streaming pipelines, %d with 200\n", atTen, atTwoHundred);
    streaming.store(false);
    pacer.join();
    EXPECT_TRUE(run.terminate().has_value());
}

// Every client streams audio in real time to a pipeline of its own when the signal comes.
void expectSigtermWithClientsStreamingExitsZeroWithinFiveSeconds(const std::string& logLevel, size_t clientCount = 1000,
                                                                 const json& targets = json::array()) {
    CapacityRun run(json::object(), {}, json::object(), json::array(), logLevel);
    ASSERT_TRUE(run.start());
    auto clients = connect(run.port(), clientCount);
    for (auto& client : clients) ASSERT_TRUE(client->create({{"source", "en-US"}, {"targets", targets}}));
    ASSERT_TRUE(run.waitCount("using aws credentials from configuration file", clientCount, 60000)) << run.tail(20);
    std::atomic<bool> streaming{true};
    std::thread pacer([&] {
        const std::string frame(320, '\x11');
        auto next = Clock::now();
        while (streaming.load()) {
            for (auto& client : clients) client->pushPcm(frame);
            std::this_thread::sleep_until(next += std::chrono::milliseconds(20));
        }
    });
    EXPECT_FALSE(readUntil(*clients.back(), [](const auto&) { return true; }, 30000).empty()) << run.tail(20);
    const auto took = run.terminate();
    streaming.store(false);
    pacer.join();
    ASSERT_TRUE(took.has_value()) << run.tail(40);
    EXPECT_LT(*took, std::chrono::seconds(5));
    std::printf("SIGTERM with %zu clients streaming: exit after %lld ms\n", clientCount,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()));
    // The shutdown's own lines are never among those a flood of debug lines pushes out.
    if (logLevel == "4") {
        EXPECT_EQ(1u, run.count("D/T1: done!")) << run.tail(40);
    }
}

// As in service, without debug lines.
TEST_F(Capacity, SigtermWithAThousandClientsStreamingExitsZeroWithinFiveSeconds) {
    expectSigtermWithClientsStreamingExitsZeroWithinFiveSeconds("3");
}

// Twice as many: the stops of the pipelines and the ends of their streams must not add up
// to the shutdown guard's limit.
TEST_F(Capacity, SigtermWithTwoThousandClientsStreamingExitsZeroWithinFiveSeconds) {
    expectSigtermWithClientsStreamingExitsZeroWithinFiveSeconds(
        "3", 2000, json::array({{{"language", "de-DE"}, {"idx", 1}, {"wantAudio", true}}}));
}

// At debug level every audio frame is a log line: some 50,000 a second.
TEST_F(Capacity, SigtermWithAThousandClientsStreamingAtDebugLevelExitsZeroWithinFiveSeconds) {
    expectSigtermWithClientsStreamingExitsZeroWithinFiveSeconds("4");
}

// Idle connections cost no thread and little memory. The daemon reserves about 350 MB of
// address space at start (thread stacks, allocator arenas); with some 80 MB more it takes
// thousands of idle clients, and whatever the limit refuses (a connection's record, a
// buffer, a log line) is refused for that client only: the daemon lives on and, once the
// idle clients have gone, serves the next one.
TEST_F(Capacity, UnderAnAddressSpaceLimitIdleClientsAreRefusedCleanlyAndTheDaemonKeepsServing) {
    CapacityRun run(json::object(), {"/usr/bin/prlimit", "--as=430000000"});
    ASSERT_TRUE(run.start()) << run.tail(20);
    auto idle = connect(run.port(), 2000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(run.alive()) << run.tail(40);
    idle.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(run.handlesMessages());
    const auto took = run.terminate();
    ASSERT_TRUE(took.has_value()) << run.tail(40);
}

// With pipelines streaming, what the limit refuses may fall anywhere on a loop: a message
// buffer, an audio event, a timer of a stream's flush. Each failure ends its own connection
// with a line; the streams beside it and the daemon go on, and the next client is served.
TEST_F(Capacity, UnderAnAddressSpaceLimitStreamingClientsAndASlowlorisStormNeverAbortTheDaemon) {
    CapacityRun run(json::object(), {"/usr/bin/prlimit", "--as=400000000"}, json::object(), json::array(), "3");
    ASSERT_TRUE(run.start()) << run.tail(20);
    constexpr size_t kStreaming = 4;
    std::vector<std::unique_ptr<WireClient>> streaming;
    for (size_t i = 0; i < kStreaming; ++i) {
        streaming.push_back(std::make_unique<WireClient>(run.port()));
        ASSERT_TRUE(streaming.back()->create({{"source", "en-US"}, {"targets", json::array()}}));
        streaming.back()->startAudio(true);
    }
    for (auto& client : streaming)
        ASSERT_FALSE(readUntil(*client, [](const auto&) { return true; }, 20000).empty()) << run.tail(20);

    // Each holds a whole read buffer: together more than the limit leaves.
    std::string partial(kMessageHeaderSize, '\0');
    buildMessageHeader(reinterpret_cast<unsigned char*>(partial.data()), 0, OP_PUSH_PIPELINE_PCM, 0, 65535);
    partial += std::string(40000, '\x01');
    auto slow = connect(run.port(), 3000);
    for (auto& client : slow) client->sendRaw(partial);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(run.alive()) << run.tail(40);
    EXPECT_EQ(0u, run.count("terminate called")) << run.tail(40);
    std::printf("under the limit: %zu connections ended for memory, %zu loop tasks dropped, %zu runs of refused clients\n",
                run.count(": out of memory, break") + run.count("no memory for a message, break"),
                run.count("failed (std::bad_alloc) - dropped"), run.count("refusing a client"));

    slow.clear();
    for (auto& client : streaming) client->stopAudio();
    streaming.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(run.serves()) << run.tail(40);
    const auto took = run.terminate();
    ASSERT_TRUE(took.has_value()) << run.tail(40);
}

// The daemon runs as an unprivileged user allowed exactly the threads the daemon starts
// with (one event thread, one teardown thread): not one more can be made. Idle clients need
// none, nor does a streaming pipeline; a client whose pipeline needed one would be refused
// alone; its reply steps fail each with its line; shutdown still ends in time
// (without its guard thread if none can be made).
TEST_F(Capacity, UnderAThreadLimitIdleClientsAreServedAndRefusalsAreClean) {
    CapacityRun run(json{{"eventThreads", 1}, {"teardownThreads", 1}},
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
                     "--nproc=7:7"});
    ASSERT_TRUE(run.start()) << run.tail(20);
    const int threads = run.settled().threads;
    ASSERT_EQ(7, threads);
    auto idle = connect(run.port(), 1000);
    ASSERT_TRUE(run.waitCount("clientThread running for", 1000, 30000)) << run.tail(20);
    {
        WireClient pipelineClient(run.port());
        pipelineClient.create({{"source", "en-US"}, {"targets", json::array()}});
        pipelineClient.startAudio(true, 100);
        // A pipeline lives on its connection's loop and its stream needs no thread of its
        // own, so it is served; a step that needed a thread it cannot have would refuse
        // this client alone (its connection closed).
        if (!pipelineClient.receiveResult(10000).has_value()) {
            EXPECT_TRUE(pipelineClient.waitClosed(10000)) << run.tail(20);
        }
    }
    {
        // No reply thread can be had: each caption's step fails with its line and, asked
        // for, an error message; the transcripts behind it still come, and the hang-up's stop
        // does not wait for steps that can never run.
        WireClient captionClient(run.port());
        captionClient.create({{"source", "en-US"},
                              {"wantErrors", true},
                              {"targets", json::array({{{"language", "de-DE"}, {"wantAudio", false}}})}});
        captionClient.startAudio(true, 300);
        EXPECT_TRUE(run.waitCount("failed to translate or chat", 1, 30000)) << run.tail(20);
        bool errorMessage = false;
        for (int i = 0; i < 50 && !errorMessage; ++i) {
            const auto result = captionClient.receiveResult(5000);
            if (!result) break;
            errorMessage = result->data.find("\"error\":\"NoReplyThread\"") != std::string::npos;
        }
        EXPECT_TRUE(errorMessage) << run.tail(20);
    }
    EXPECT_TRUE(run.waitCount("clientThread ended for", 2, 10000)) << run.tail(20);
    EXPECT_TRUE(run.alive()) << run.tail(40);
    EXPECT_TRUE(run.handlesMessages());
    EXPECT_EQ(threads, readFigures(run.pid()).threads);
    idle.clear();
    const auto took = run.terminate();
    ASSERT_TRUE(took.has_value()) << run.tail(40);
    EXPECT_LT(*took, std::chrono::seconds(5));
}

// Thousands of messages begun and never completed hold a read buffer each until they are
// closed; then the memory goes back to the system.
TEST_F(Capacity, MemoryOfAStormOfHalfSentMessagesComesBack) {
    CapacityRun run(json{{"messageTimeoutSecs", 2}});
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.serves());
    const ProcessFigures before = run.settled();

    std::string partial(kMessageHeaderSize, '\0');
    buildMessageHeader(reinterpret_cast<unsigned char*>(partial.data()), 0, OP_PUSH_PIPELINE_PCM, 0, 65535);
    partial += std::string(40000, '\x01');
    auto clients = connect(run.port(), 2000);
    for (auto& client : clients) client->sendRaw(partial);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long peak = readFigures(run.pid()).residentKb;
    EXPECT_TRUE(run.waitCount("message not completed within 2 s, break", 2000, 60000))
        << run.count("message not completed within");
    clients.clear();
    EXPECT_TRUE(run.waitCount("clientThread ended for", 2001, 30000));
    // Measured: 2000 such messages 14.5 -> 103 -> 15.8-17.9 MB (own 2.4 -> 4.0-5.8 MB).
    expectMemoryComesBack(run.pid(), before, peak);
    EXPECT_TRUE(run.serves());
    EXPECT_TRUE(run.terminate().has_value());
}

// Clients that stop reading while a companion answers each of their transcripts with a
// megabyte caption: each is cut off once its output queue is full, and the memory of the
// queues goes back to the system.
TEST_F(Capacity, MemoryOfAStormOfStalledReadersComesBack) {
    constexpr size_t kStalled = 40;
    testsupport::TempDir scripts;
    const std::string reply = scripts.write(
        "mb_reply.sh", "#!/bin/sh\nprintf '{\"response\":\"'\nhead -c 1000000 /dev/zero | tr '\\0' 'y'\nprintf '\"}'\n");
    chmod(reply.c_str(), 0755);
    CapacityRun run(json{{"sendQueueBytes", 1 << 20}}, {}, json::object(), json::array({reply}));
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.serves());
    const ProcessFigures before = run.settled();

    auto clients = connect(run.port(), kStalled, 4096);
    for (auto& client : clients) {
        client->create({{"source", "en-GB"},
                        {"type", 1},
                        {"cmd", reply},
                        {"targets", json::array({{{"language", "fr-FR"}, {"idx", 3}, {"wantAudio", false}}})}});
        client->startAudio(true, 1000);
    }
    EXPECT_TRUE(run.waitCount("send failure", kStalled, 60000)) << run.count("send failure") << "\n" << run.tail(20);
    const long peak = readFigures(run.pid()).residentKb;
    clients.clear();
    EXPECT_TRUE(run.waitCount("clientThread ended for", kStalled + 1, 30000));
    // Measured: 40 stalled readers 14.5 -> 33-52 -> 19.5-20.1 MB (own 2.4 -> 7.1-7.7 MB).
    expectMemoryComesBack(run.pid(), before, peak);
    EXPECT_TRUE(run.serves());
    EXPECT_TRUE(run.terminate().has_value());
}

}  // namespace
