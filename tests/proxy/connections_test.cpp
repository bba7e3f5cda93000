// Connections and result delivery: output framing, a client that stops reading, the end of
// a connection, shutdown with a client stuck mid-message, and high descriptor numbers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "DaemonTestSupport.h"
#include "proxy/ClientDescriptor.h"

using namespace daemontest;
using namespace testsupport;

namespace {

const std::string kCreate = R"({"source":"en-US","targets":[]})";

std::vector<unsigned char> pattern(size_t count) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + 17) & 0xff);
    return bytes;
}

void emit(AwsServices::IPipeline* pipeline, uint16_t type, const std::vector<unsigned char>& data, uint16_t index) {
    static_cast<FakePipeline*>(pipeline)->emit(type, data, index);
}

// Connects, creates a pipeline and returns it once it is attached to its connection.
AwsServices::IPipeline* attachedPipeline(DaemonHarness& daemon, WireClient& client, size_t n) {
    if (!client.sendCreate(kCreate)) return nullptr;
    AwsServices::IPipeline* pipeline = daemon.recorder.waitForPipeline(n);
    if (pipeline == nullptr) return nullptr;
    daemon.drain();  // the create task has finished: user data is set and the pipeline started
    return pipeline->getUserData() != nullptr ? pipeline : nullptr;
}

TEST(Delivery, ConsumerCutsOutputIntoFramesOfAtMost32768Bytes) {
    DaemonHarness daemon;
    WireClient client(daemon.port);
    auto* pipeline = attachedPipeline(daemon, client, 0);
    ASSERT_NE(pipeline, nullptr);

    const auto data = pattern(70000);
    emit(pipeline, MSG_TYPE_AUDIO, data, 7);
    emit(pipeline, MSG_TYPE_JSON, {}, 3);  // nothing at all
    emit(pipeline, MSG_TYPE_JSON, {'{', '}'}, 9);

    std::vector<unsigned char> joined;
    for (size_t expected : {32768u, 32768u, 4464u}) {
        auto message = client.receive();
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->header.version, kMessageVersion);
        EXPECT_EQ(message->header.flags, 0);
        EXPECT_EQ(message->header.opCode, MSG_TYPE_AUDIO);
        EXPECT_EQ(message->header.index, 7);
        ASSERT_EQ(message->payload.size(), expected + 1);
        EXPECT_EQ(message->payload[0], 0) << "empty text prefix";
        joined.insert(joined.end(), message->payload.begin() + 1, message->payload.end());
    }
    EXPECT_EQ(joined, data);
    auto last = client.receive();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->header.opCode, MSG_TYPE_JSON);
    EXPECT_EQ(last->header.index, 9);
    EXPECT_EQ(last->payload, (std::vector<unsigned char>{0, '{', '}'}));
}

TEST(Delivery, ConsumerAfterDetachSendsNothing) {
    DaemonHarness daemon;
    WireClient client(daemon.port);
    auto* pipeline = attachedPipeline(daemon, client, 0);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(client.send(OP_DESTROY_PIPEPLINE));
    ASSERT_TRUE(daemon.recorder.waitForDestroyed(1));
    EXPECT_TRUE(static_cast<FakePipeline*>(pipeline)->stopped.load());
    EXPECT_EQ(pipeline->getUserData(), nullptr);

    emit(pipeline, MSG_TYPE_JSON, {'x'}, 0);  // a late event of the destroyed pipeline
    daemon.drain();
    EXPECT_TRUE(client.quietFor(300));
}

TEST(Delivery, ClientThatStopsReadingDoesNotDelayAnother) {
    DaemonHarness daemon;
    WireClient stalled(daemon.port, 4096);
    WireClient reader(daemon.port);
    auto* stalledPipeline = attachedPipeline(daemon, stalled, 0);
    auto* readerPipeline = attachedPipeline(daemon, reader, 1);
    ASSERT_NE(stalledPipeline, nullptr);
    ASSERT_NE(readerPipeline, nullptr);

    // Far more than its output queue may hold: the stalled client is cut off, and nobody
    // else waits for it meanwhile.
    const auto block = pattern(1 << 20);
    for (int i = 0; i < 24; ++i) emit(stalledPipeline, MSG_TYPE_AUDIO, block, 1);
    const auto started = std::chrono::steady_clock::now();
    emit(readerPipeline, MSG_TYPE_JSON, {'o', 'k'}, 2);

    auto message = reader.receive(10000);
    ASSERT_TRUE(message.has_value()) << "the reading client was held up";
    EXPECT_EQ(message->payload, (std::vector<unsigned char>{0, 'o', 'k'}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(daemon.logger.waitFor("E T1: send failure"));
    EXPECT_TRUE(stalled.waitClosed(10000)) << "a failed send ends that connection";
    EXPECT_TRUE(daemon.logger.waitFor("existing netError, break"));
}

// PCM pushes back to back, each numbered in its first two bytes, so order can be checked.
std::vector<unsigned char> numberedPcmBurst(int frames) {
    std::vector<unsigned char> burst;
    for (int i = 0; i < frames; ++i) {
        std::vector<unsigned char> frame(kMessageHeaderSize + 1 + 320, static_cast<unsigned char>(i));
        buildMessageHeader(frame.data(), 0, OP_PUSH_PIPELINE_PCM, 0, 321);
        frame[kMessageHeaderSize] = 0;
        frame[kMessageHeaderSize + 1] = static_cast<unsigned char>(i >> 8);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    return burst;
}

TEST(Connections, MessagesSentInOneBurstAreHandledInOrderAndNoneIsLost) {
    DaemonHarness daemon;
    WireClient flooder(daemon.port);
    WireClient other(daemon.port);
    ASSERT_NE(attachedPipeline(daemon, flooder, 0), nullptr);
    ASSERT_NE(attachedPipeline(daemon, other, 1), nullptr);

    // Numbered frames back to back: the reads cut them at arbitrary points.
    constexpr int kFrames = 3000;
    const std::vector<unsigned char> burst = numberedPcmBurst(kFrames);
    std::thread sender([&] { flooder.sendBytes(burst); });
    ASSERT_TRUE(other.send(OP_PUSH_PIPELINE_TEXT, bytesOf("other")));
    ASSERT_TRUE(daemon.logger.waitFor("would have processed [other]"));
    sender.join();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (daemon.recorder.pushes().size() < kFrames && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto pushes = daemon.recorder.pushes();
    ASSERT_EQ(pushes.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(pushes[i].count, 320u);
        ASSERT_EQ((pushes[i].bytes[0] << 8) | pushes[i].bytes[1], i) << "frames handled in the order sent";
    }
}

// A pipeline that pauses its connection's reading (a full audio backlog) and resumes it later
// gets every message, in order, and none while paused: what one read brought beyond the pause
// waits, and so does what the socket holds. Other clients are served meanwhile.
TEST(Connections, AClientHeldBackByItsPipelineLosesNothing) {
    gPauseEveryPushes = 64;
    DaemonHarness daemon;
    WireClient flooder(daemon.port);
    WireClient other(daemon.port);
    auto* held = static_cast<FakePipeline*>(attachedPipeline(daemon, flooder, 0));
    ASSERT_NE(held, nullptr);
    ASSERT_NE(attachedPipeline(daemon, other, 1), nullptr);

    constexpr int kFrames = 3000;
    const std::vector<unsigned char> burst = numberedPcmBurst(kFrames);
    std::thread sender([&] { flooder.sendBytes(burst); });
    ASSERT_TRUE(other.send(OP_PUSH_PIPELINE_TEXT, bytesOf("other")));
    ASSERT_TRUE(daemon.logger.waitFor("would have processed [other]"));
    sender.join();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (daemon.recorder.pushes().size() < kFrames && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gPauseEveryPushes = 0;
    const auto pushes = daemon.recorder.pushes();
    ASSERT_EQ(pushes.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(pushes[i].count, 320u);
        ASSERT_EQ((pushes[i].bytes[0] << 8) | pushes[i].bytes[1], i) << "frames handled in the order sent";
    }
    EXPECT_EQ(held->pushesWhilePaused.load(), 0u);
    // The connection reads again after its pauses: a destroy is handled.
    ASSERT_TRUE(flooder.send(OP_DESTROY_PIPEPLINE));
    EXPECT_TRUE(daemon.recorder.waitForDestroyed(1));
}

TEST(Connections, ClosingOneClientEndsOnlyItsConnection) {
    DaemonHarness daemon;
    WireClient first(daemon.port);
    WireClient second(daemon.port);
    ASSERT_NE(attachedPipeline(daemon, first, 0), nullptr);
    auto* kept = attachedPipeline(daemon, second, 1);
    ASSERT_NE(kept, nullptr);

    first.closeNow();
    ASSERT_TRUE(daemon.recorder.waitForDestroyed(1));
    EXPECT_TRUE(daemon.logger.waitFor("readSocketMessage failed, break"));
    EXPECT_TRUE(daemon.logger.waitFor("clientThread ended for"));

    ASSERT_TRUE(second.sendPcm(pattern(320)));
    ASSERT_TRUE(second.send(OP_PUSH_PIPELINE_TEXT, bytesOf("sync")));
    ASSERT_TRUE(daemon.logger.waitFor("would have processed [sync]"));
    EXPECT_EQ(daemon.recorder.pushes().size(), 1u);
    emit(kept, MSG_TYPE_JSON, {'a'}, 0);
    EXPECT_TRUE(second.receive().has_value());
    EXPECT_EQ(daemon.recorder.destroyedCount(), 1u);
}

// Urgent data is no part of the protocol: the connection ends with its line, at once, also
// while it waits for its pipeline's teardown; a neighbour is not affected.
TEST(Connections, UrgentDataEndsTheConnection) {
    DaemonHarness daemon;
    WireClient neighbour(daemon.port);
    WireClient plain(daemon.port);
    WireClient withPipeline(daemon.port);
    ASSERT_NE(attachedPipeline(daemon, withPipeline, 0), nullptr);
    for (WireClient* client : {&plain, &withPipeline}) {
        ASSERT_TRUE(client->send(OP_NOOP));
        ASSERT_EQ(::send(client->fd(), "!", 1, MSG_OOB), 1);
        EXPECT_TRUE(client->waitClosed(5000));
    }
    const auto exceptions = [&] {
        size_t n = 0;
        for (const std::string& text : daemon.logger.texts(ILogger::kError)) {
            const std::string tail = ": socket exception, break";
            if (text.rfind("clientThread 0x", 0) == 0 && text.size() > tail.size() &&
                text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return exceptions() >= 2; }, 5000));
    EXPECT_EQ(exceptions(), 2u) << "one line per connection";
    EXPECT_TRUE(daemon.recorder.waitForDestroyed(1));
    ASSERT_TRUE(neighbour.send(OP_PUSH_PIPELINE_TEXT, bytesOf("still here")));
    EXPECT_TRUE(daemon.logger.waitFor("handle_OP_PUSH_PIPELINE_TEXT has no pipeline to push to"));
    EXPECT_FALSE(neighbour.waitClosed(200));
}

// The end of a session is one line at info level: who, which pipeline, how long, and what went
// each way as the client saw it. A connection that made no pipeline says so at debug level only.
TEST(Connections, ASessionEndsWithOneLineOfItsFigures) {
    DaemonHarness daemon;
    WireClient idle(daemon.port);
    WireClient client(daemon.port);
    ASSERT_TRUE(client.sendCreate(R"({"source":"en-US","targets":[{"language":"de-DE"},{"language":"fr-FR"}]})"));
    AwsServices::IPipeline* pipeline = daemon.recorder.waitForPipeline(0);
    ASSERT_NE(pipeline, nullptr);
    daemon.drain();
    ASSERT_TRUE(client.sendPcm(pattern(16000)));  // 1 s of audio, in one message
    ASSERT_TRUE(client.sendPcm(pattern(8000)));
    daemon.drain();
    const auto json = [](const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); };
    emit(pipeline, MSG_TYPE_JSON, json(R"({"subtype":"transcription","text":"a","transcription":{"stage":"inProgress"}})"), 0);
    emit(pipeline, MSG_TYPE_JSON, json(R"({"subtype":"transcription","text":"a b","transcription":{"stage":"final"}})"), 0);
    emit(pipeline, MSG_TYPE_JSON, json(R"({"caption":{"languageCode":"de-DE"},"subtype":"caption"})"), 1);
    emit(pipeline, MSG_TYPE_AUDIO, pattern(40000), 1);  // 2.5 s, in two messages
    emit(pipeline, MSG_TYPE_JSON, json(R"({"error":"X","service":"polly","type":"error"})"), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.receive().has_value());
    client.hangUp();
    ASSERT_TRUE(daemon.recorder.waitForDestroyed(1));
    ASSERT_TRUE(daemon.logger.waitForPrefix(ILogger::kInfo, "session 0x"));
    const std::vector<std::string> lines = daemon.logger.texts(ILogger::kInfo);
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& t) { return t.rfind("session 0x", 0) == 0; });
    ASSERT_NE(line, lines.end());
    const std::regex expected(R"(session 0x[0-9a-f]+ ended: client 127\.0\.0\.1, pipeline en-US to de-DE,fr-FR, )"
                              R"([0-9]+\.[0-9] s, audio in 1\.5 s, 1 finals, 1 captions, audio out 2\.5 s, 1 errors)");
    EXPECT_TRUE(std::regex_match(*line, expected)) << *line;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& t) { return t.rfind("session 0x", 0) == 0; }), 1);
    idle.closeNow();
    EXPECT_TRUE(daemon.logger.waitForPrefix(ILogger::kDebug, "session 0x"));
    EXPECT_TRUE(daemon.logger.waitFor("pipeline none, "));
}

TEST(Connections, ShutdownEndsAConnectionStuckMidMessage) {
    DaemonHarness daemon;
    WireClient idle(daemon.port);
    WireClient stuck(daemon.port);
    ASSERT_NE(attachedPipeline(daemon, stuck, 0), nullptr);
    // A header announcing 100 payload bytes, then only 50 of them.
    std::vector<unsigned char> partial(kMessageHeaderSize);
    buildMessageHeader(partial.data(), 0, OP_PUSH_PIPELINE_PCM, 0, 100);
    partial.resize(kMessageHeaderSize + 50, 0);
    ASSERT_TRUE(stuck.sendBytes(partial));
    ASSERT_TRUE(idle.send(OP_NOOP));
    daemon.drain();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(daemon.stop(4000)) << "every connection thread ended";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(daemon.recorder.destroyedCount(), 1u);
    EXPECT_TRUE(stuck.waitClosed(1000));
    EXPECT_TRUE(idle.waitClosed(1000));
}

TEST(Connections, DescriptorNumbersAbove1024Work) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    while (filler.empty() || (filler.back() >= 0 && filler.back() < 1100)) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(filler.back(), 0);

    {
        DaemonHarness daemon;
        WireClient client(daemon.port);
        ASSERT_GT(client.fd(), 1024);
        auto* pipeline = attachedPipeline(daemon, client, 0);
        ASSERT_NE(pipeline, nullptr);
        EXPECT_GT(static_cast<ClientDescriptor*>(pipeline->getUserData())->socket, 1024);
        emit(pipeline, MSG_TYPE_JSON, {'h', 'i'}, 0);
        EXPECT_TRUE(client.receive().has_value());
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A listening socket held by someone else, on all IPv4 interfaces, that allows sharing.
class PortHolder {
public:
    PortHolder() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    uint16_t port = 0;

private:
    int fd_ = -1;
};

NetworkSettings settingsFor(uint16_t port, bool reusePort) {
    NetworkSettings settings;
    settings.listenPort = port;
    settings.reusePort = reusePort;
    return settings;
}

// Runs a listener on a given port with the recording logger until the object goes away.
struct ListenerRun {
    ListenerRun(uint16_t port, bool reusePort) : listener(running, settingsFor(port, reusePort)) {
        previous = globalLogger;
        globalLogger = &logger;
        running.store(true);
        listener.start();
    }
    ~ListenerRun() {
        running.store(false);
        listener.join();
        listener.endConnections(1000);
        globalLogger = previous;
    }
    RecordingLogger logger;
    std::atomic<bool> running{false};
    ClientListener listener;
    ILogger* previous = nullptr;
};

// A second daemon on a port in use must not silently take half its clients: without
// reusePort the bind fails, is logged and retried every second until the port is free.
TEST(Listener, PortInUseIsRetriedUntilFreeNotShared) {
    PortHolder holder;
    ASSERT_NE(holder.port, 0);
    ListenerRun run(holder.port, false);
    const std::string where = "0.0.0.0 port " + std::to_string(holder.port);
    ASSERT_TRUE(run.logger.waitFor("E T1: error binding socket to local address " + where +
                                   ": Address already in use (trying again every second)"));
    EXPECT_EQ(run.listener.waitUntilListening(1500), 0) << "bound a port that another socket listens on";

    holder.release();
    EXPECT_EQ(run.listener.waitUntilListening(3000), holder.port);
    EXPECT_TRUE(run.logger.waitFor("D T1: ready to accept clients"));
    // One line for the episode, however many attempts it took; the end says how many.
    const auto lines = run.logger.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("error binding") != std::string::npos; }),
              1);
    EXPECT_TRUE(run.logger.contains("I T1: bound " + where + " after ")) << "retried";
    EXPECT_FALSE(run.logger.contains("after 1 failed attempts")) << "retried more than once";
}

TEST(Listener, ReusePortSharesThePortWhenAskedFor) {
    PortHolder holder;
    ASSERT_NE(holder.port, 0);
    ListenerRun run(holder.port, true);
    EXPECT_EQ(run.listener.waitUntilListening(3000), holder.port);
    EXPECT_FALSE(run.logger.contains("error binding socket"));
}

}  // namespace
