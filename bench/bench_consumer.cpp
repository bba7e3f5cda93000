// bench_consumer: the daemon's side of pipeline output: mypipelineConsumer cutting a result
// into framed messages and the main executor sending each one on a socket (a socket pair
// drained by a reader thread). Measures the consumer call plus the send tasks it queues.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ClientDescriptor.h"
#include "proxy/ClientOperations.h"
#include "shared/ConsoleLogger.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "speech/IPipeline.h"

namespace {

// Only the user data matters to the consumer.
class IdlePipeline : public AwsServices::IPipeline {
public:
    void start() override {}
    void stop() override {}
    void pause() override {}
    void resume() override {}
    int pushPcm(const unsigned char*, size_t, int, unsigned short) override { return 0; }
    bool pushText(const char*) override { return false; }
    bool isStarted() override { return true; }
    bool isStreaming() override { return true; }
    int64_t getPushedBytes() override { return 0; }
    int64_t getPushedEvents() override { return 0; }
    int getTargetCount() override { return 1; }
    const char* getSourceLanguage() override { return "en-US"; }
    void* getNativeHandle() override { return nullptr; }
    void resetStatistics() override {}
};

// The daemon's main executor and one client connection whose far end is read and dropped.
class ConsumerRig {
public:
    ConsumerRig() : logger_("bench") {
        previous_ = globalLogger;
        globalLogger = &logger_;
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        const int size = 1 << 20;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        reader_ = std::thread([this] { drain(); });
        executor_.setName("vqxMainQ");
        executor_.start(0);
        setMainExecutor(&executor_);
        client_ = new ClientDescriptor(fds_[0]);
        client_->addReference();  // the rig's own; the descriptor outlives the run
        pipeline_.setUserData(client_);
    }
    ~ConsumerRig() {
        executor_.submitAndWait("bench", [] {});
        setMainExecutor(nullptr);
        executor_.stop();
        shutdown(fds_[1], SHUT_RDWR);
        reader_.join();
        pipeline_.setUserData(nullptr);
        globalLogger = previous_;
        // The descriptor keeps its reference: its destructor would close fds_[0] as the daemon
        // does, and the process ends right after the benchmark anyway.
        close(fds_[1]);
    }
    void deliver(unsigned short type, const std::vector<unsigned char>& bytes, unsigned short index) {
        mypipelineConsumer(&pipeline_, type, bytes.data(), bytes.size(), "", index);
    }
    void waitForSends() { executor_.submitAndWait("bench", [] {}); }
    bool failed() const { return client_->netError.load(); }

private:
    void drain() {
        std::vector<char> sink(1 << 16);
        while (recv(fds_[1], sink.data(), sink.size(), 0) > 0) {
        }
    }

    ConsoleLogger logger_;
    ILogger* previous_ = nullptr;
    int fds_[2] = {-1, -1};
    std::thread reader_;
    TaskExecutor executor_;
    ClientDescriptor* client_ = nullptr;
    IdlePipeline pipeline_;
};

// One consumer call per iteration; every 32 calls the sends are awaited, so the figure is
// the whole cost per result (cutting, building, hand-over and the socket write).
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
