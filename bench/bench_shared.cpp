// Executor hand-over latency, what logging costs the calling thread, and what the monitoring
// figures cost per audio frame (alone and with threads updating the same figures).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/ConsoleLogger.h"
#include "shared/CorvelSemaphore.h"
#include "shared/Metrics.h"
#include "shared/TaskExecutor.h"

namespace {

// Submit from this thread, the task signals back: one full hand-over each way.
void BM_SubmitRoundTrip(benchmark::State& state) {
    TaskExecutor executor;
    executor.setName("benchQ");
    executor.start(0);
    CorvelSemaphore done;
    for (auto _ : state) {
        executor.submit("bench", [&done] { done.notify(); });
        done.wait();
    }
    executor.stop();
}
BENCHMARK(BM_SubmitRoundTrip)->UseRealTime();

void BM_SubmitAndWaitRoundTrip(benchmark::State& state) {
    TaskExecutor executor;
    executor.setName("benchQ");
    executor.start(0);
    int counter = 0;
    for (auto _ : state) {
        executor.submitAndWait("bench", [&counter] { ++counter; });
    }
    benchmark::DoNotOptimize(counter);
    executor.stop();
}
BENCHMARK(BM_SubmitAndWaitRoundTrip)->UseRealTime();

// Queue 1000 tasks, then wait for the last: the steady-state cost per task.
void BM_SubmitBurst(benchmark::State& state) {
    TaskExecutor executor;
    executor.setName("benchQ");
    executor.start(0);
    std::atomic<int> counter{0};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            executor.submit("bench", [&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
        }
        executor.submitAndWait("end", [] {});
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    executor.stop();
}
BENCHMARK(BM_SubmitBurst)->UseRealTime();

// Drains the logger's descriptor and counts the lines the logger had to refuse.
class FrameSink {
public:
    FrameSink() {
        if (pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
        reader_ = std::thread([this] { drain(); });
    }
    ~FrameSink() {
        close(fds_[1]);
        reader_.join();
        close(fds_[0]);
    }
    int writeFd() const { return fds_[1]; }
    long refusals() const { return refusals_.load(); }
    long frames() const { return frames_.load(); }
    void awaitFrames(long count) const {
        while (frames_.load() < count) {
            std::this_thread::yield();
        }
    }

private:
    void drain() {
        static const char kRefusal[] = "Logger failed to submit the i/o task";
        char chunk[65536];
        ssize_t count;
        while ((count = read(fds_[0], chunk, sizeof chunk)) > 0) {
            // Cheap approximation: counts refusal texts that do not straddle reads.
            const char* cursor = chunk;
            const char* end = chunk + count;
            frames_.fetch_add(std::count(cursor, end, '\x03'));
            while ((cursor = static_cast<const char*>(memmem(cursor, end - cursor, kRefusal, sizeof kRefusal - 1)))) {
                refusals_.fetch_add(1);
                cursor += sizeof kRefusal - 1;
            }
        }
    }

    int fds_[2];
    std::thread reader_;
    std::atomic<long> refusals_{0};
    std::atomic<long> frames_{0};
};

void BM_LoggerWrittenLine(benchmark::State& state) {
    FrameSink sink;
    long refusals = 0;
    {
        ConsoleLogger logger("bench");
        logger.setOutputFd(sink.writeFd());
        // Lets the worker catch up every 2000 lines (untimed), so the figure is the caller's
        // cost with room in the queue rather than the refusal path of a flood.
        long logged = 0;
        for (auto _ : state) {
            logger.i("PL.en-US", "final transcript %ld for target %s: %s", ++logged, "de-DE", "hello world, how are you");
            if (logged % 2000 == 0) {
                state.PauseTiming();
                sink.awaitFrames(logged + sink.refusals());
                state.ResumeTiming();
            }
        }
    }  // the destructor drains every queued line
    refusals = sink.refusals();
    state.counters["refused"] = static_cast<double>(refusals);
}
BENCHMARK(BM_LoggerWrittenLine)->UseRealTime();

// Threads logging as fast as they can, as event loops and pipelines do at debug level with a
// thousand streams: how many lines a second reach the output, and how many the logger had to
// refuse because its queue was full.
void BM_LoggerFlood(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr long kLinesPerThread = 20000;
    long refusals = 0;
    long written = 0;
    for (auto _ : state) {
        FrameSink sink;
        {
            ConsoleLogger logger("bench");
            logger.setOutputFd(sink.writeFd());
            std::vector<std::thread> loggers;
            for (int t = 0; t < threads; ++t) {
                loggers.emplace_back([&logger] {
                    for (long i = 0; i < kLinesPerThread; ++i) logger.i("PL.en-US", "pushPcm pushing - %ld samples", i);
                });
            }
            for (auto& thread : loggers) thread.join();
        }  // the destructor drains every queued line
        refusals += sink.refusals();
        written += sink.frames();
    }
    state.SetItemsProcessed(written);
    state.counters["refused"] = static_cast<double>(refusals);
}
BENCHMARK(BM_LoggerFlood)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoggerDroppedLine(benchmark::State& state) {
    ConsoleLogger logger("bench");
    logger.setMaxLevel(ILogger::kInfo);
    int i = 0;
    for (auto _ : state) {
        logger.d("PL.en-US", "partial transcript %d: %s", ++i, "hello world");
    }
}
BENCHMARK(BM_LoggerDroppedLine);

void BM_FormatLogHeader(benchmark::State& state) {
    char buffer[256];
    timeval now{1709251198, 123456};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            formatLogHeader(buffer, sizeof buffer, now, 4321, 0x7f0123456789UL, "vqxMainQ", ILogger::kInfo, "T1", ""));
    }
}
BENCHMARK(BM_FormatLogHeader);

// The figures one audio frame updates on its way in: two counters on arrival, one
// histogram observation with its clock read at the hand-over to the stream.
void BM_MetricsPerFrame(benchmark::State& state) {
    metrics::Registry& figures = metrics::registry();
    for (auto _ : state) {
        figures.audioInFrames.add();
        figures.audioInBytes.add(320);
        const int64_t arrived = metrics::monotonicNanoseconds();
        figures.audioHandover.observeNanoseconds(metrics::monotonicNanoseconds() - arrived);
    }
}
BENCHMARK(BM_MetricsPerFrame)->Threads(1)->Threads(4)->UseRealTime();

void BM_MetricsAwsCall(benchmark::State& state) {
    metrics::Registry& figures = metrics::registry();
    for (auto _ : state) {
        figures.awsCalls.count("polly", "SynthesizeSpeech", metrics::CallOutcome::Success);
    }
}
BENCHMARK(BM_MetricsAwsCall);

// One scrape's text, with the process figures read from /proc.
void BM_MetricsRender(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(metrics::registry().render());
}
BENCHMARK(BM_MetricsRender);

}  // namespace

BENCHMARK_MAIN();
