// bench_consumer: the daemon's side of pipeline output: mypipelineConsumer cutting a result
// into framed messages in the connection's output queue and its event loop sending them on
// a socket (a socket pair drained by a reader thread). Measures the consumer call plus the
// sending it causes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ClientOperations.h"
#include "proxy/ConnectionLoops.h"
#include "shared/ConsoleLogger.h"
#include "shared/ILogger.h"
#include "speech/IPipeline.h"

namespace {

// Only the user data matters to the consumer.
class IdlePipeline : public AwsServices::IPipeline {
public:
    void start() override {}
    void stop() override {}
    int pushPcm(const unsigned char*, size_t, int, unsigned short) override { return 0; }
};

IdlePipeline* gPipeline = nullptr;

AwsServices::IPipeline* createIdle(const nlohmann::json&, AwsServices::PipelineConsumer, EventLoop*) {
    gPipeline->addReference();
    return gPipeline;
}
void destroyIdle(AwsServices::IPipeline* pipeline) {
    pipeline->setUserData(nullptr);
    pipeline->releaseReference();
}

// One event loop owning one client connection (a socket pair) whose far end is read and
// counted by a reader thread; the pipeline is attached the way a client's create does it.
class ConsumerRig {
public:
    ConsumerRig() : logger_("bench") {
        previous_ = globalLogger;
        globalLogger = &logger_;
        gPipeline = &pipeline_;
        pipeline_.addReference();  // the rig's own
        setPipelineServices({&createIdle, &destroyIdle});
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_);
        const int size = 1 << 20;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        NetworkSettings settings;
        settings.eventThreads = 1;
        settings.sendQueueBytes = size_t{1} << 30;
        loops_ = std::make_unique<ConnectionLoops>(settings);
        loops_->start();
        loops_->adopt(fds_[0]);
        const std::string create = R"({"source":"en-US","targets":[]})";
        std::vector<unsigned char> message(kMessageHeaderSize);
        buildMessageHeader(message.data(), 0, OP_CREATE_PIPEPLINE, 0, static_cast<uint16_t>(create.size()));
        message.insert(message.end(), create.begin(), create.end());
        (void)!write(fds_[1], message.data(), message.size());
        while (pipeline_.getUserData() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader_ = std::thread([this] { drain(); });
    }
    ~ConsumerRig() {
        loops_->endConnections(5000);
        loops_->stop();
        stop_.store(true);
        reader_.join();
        close(fds_[1]);
        setPipelineServices(defaultPipelineServices());
        globalLogger = previous_;
    }
    void deliver(unsigned short type, const std::vector<unsigned char>& bytes, unsigned short index) {
        const size_t messages = (bytes.size() + kMaxDataChunk - 1) / kMaxDataChunk;
        expected_ += bytes.size() + messages * (kMessageHeaderSize + 1);
        mypipelineConsumer(&pipeline_, type, bytes.data(), bytes.size(), "", index);
    }
    void waitForSends() {
        while (received_.load() < expected_ && !failed()) std::this_thread::yield();
    }
    bool failed() { return stop_.load() || pipeline_.getUserData() == nullptr; }

private:
    void drain() {
        std::vector<char> sink(1 << 16);
        while (!stop_.load()) {
            pollfd entry{fds_[1], POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            const ssize_t got = recv(fds_[1], sink.data(), sink.size(), 0);
            if (got == 0) return;
            if (got > 0) received_ += static_cast<size_t>(got);
        }
    }

    ConsoleLogger logger_;
    ILogger* previous_ = nullptr;
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::unique_ptr<ConnectionLoops> loops_;
    IdlePipeline pipeline_;
    size_t expected_ = 0;
    std::atomic<size_t> received_{0};
    std::atomic<bool> stop_{false};
};

// One consumer call per iteration; every 32 calls the sends are awaited, so the figure is
// the whole cost per result (cutting, queueing, waking the loop and the socket write).
void BM_ConsumerDelivery(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const unsigned short type = state.range(1) != 0 ? MSG_TYPE_AUDIO : MSG_TYPE_JSON;
    std::vector<unsigned char> bytes(size, 'a');
    ConsumerRig rig;
    long calls = 0;
    for (auto _ : state) {
        rig.deliver(type, bytes, 1);
        if (++calls % 32 == 0) rig.waitForSends();
    }
    rig.waitForSends();
    if (rig.failed()) state.SkipWithError("a send failed");
    state.SetBytesProcessed(static_cast<int64_t>(calls) * static_cast<int64_t>(size));
    state.counters["messages_per_call"] = static_cast<double>((size + kMaxDataChunk - 1) / kMaxDataChunk);
}
// A transcription message, a 20 ms and a 2.2 s clip of 8 kHz audio.
BENCHMARK(BM_ConsumerDelivery)->Args({180, 0})->Args({320, 1})->Args({35200, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
