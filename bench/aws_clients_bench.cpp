// Speed of the transcription stream: signed audio events per second through
// AudioStream::writeAudioEvent (encode, sign, queue, wake of the network thread), the
// round trip of one event to the local emulator on loopback and of its transcript back, and
// the CPU each audio frame costs the client's threads, libcurl's stream client against the
// event-loop client on nghttp2.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Fixture.h"
#include "shared/EventLoop.h"

namespace {

using namespace awswire;

struct Session {
    explicit Session(const nlohmann::json& script) {
        localaws::FixtureOptions options;
        options.script = script;
        fixture = std::make_unique<localaws::Fixture>(options);
        fixture->start();
        ClientConfiguration config;
        config.region = options.region;
        config.endpointOverride = fixture->endpoint();
        client = wireClientFactory()->createTranscribeStreaming({options.accessKey, options.secretKey, ""}, config);
    }
    void start() {
        StartStreamTranscriptionRequest request;
        request.languageCode = transcribeLanguageCodeForName("en-US");
        StartStreamTranscriptionHandler handler;
        handler.onTranscriptEvent = [this](const TranscriptEvent&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++transcripts;
            changed.notify_all();
        };
        client->startStreamTranscriptionAsync(request, handler, [this](AudioStream& s) { stream = &s; }, {});
    }
    void waitForTranscripts(long count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return transcripts >= count; });
    }

    std::unique_ptr<localaws::Fixture> fixture;
    std::unique_ptr<TranscribeStreamingClient> client;
    AudioStream* stream = nullptr;
    std::mutex mutex;  // guards transcripts
    std::condition_variable changed;
    long transcripts = 0;
};

// 20 ms of 8 kHz 16-bit audio per event, as the daemon sends it.
void BM_SignedAudioEventWrite(benchmark::State& state) {
    Session session(nlohmann::json::object());
    session.start();
    std::vector<uint8_t> chunk(320, 0x11);
    for (auto _ : state) {
        if (!session.stream->writeAudioEvent(chunk.data(), chunk.size())) {
            state.SkipWithError("stream refused the event");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
// Stays under the per-call queue cap, so it measures the writer, not the emulator.
BENCHMARK(BM_SignedAudioEventWrite)->Iterations(8000)->Repetitions(5)->UseRealTime();

// Each 320-byte event completes one word, so every write is answered by a transcript.
void BM_EventRoundTrip(benchmark::State& state) {
    nlohmann::json script = {{"transcribe",
                              {{"bytesPerWord", 320},
                               {"phrases", {"one two three four five six seven eight nine ten eleven twelve"}}}}};
    Session session(script);
    session.start();
    std::vector<uint8_t> chunk(320, 0x22);
    long expected = 0;
    for (auto _ : state) {
        session.stream->writeAudioEvent(chunk.data(), chunk.size());
        session.waitForTranscripts(++expected);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU seconds (user + system) of this process's threads with one of the given names.
double namedThreadsCpuSeconds(const std::vector<std::string>& names) {
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        bool counted = false;
        for (const auto& wanted : names) counted |= name == wanted;
        if (!counted) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / tick;
    }
    closedir(tasks);
    return total;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The client-side CPU of one 20 ms audio frame: kStreams streams each take one 320-byte
// frame per round, a round every 2 ms (so each frame is a send of its own, as in real time),
// against the emulator on loopback over h2c with a transcript every ten frames. Counted: the
// writing thread and the client's own threads (libcurl: its network thread and each call's
// dispatch thread; the loop client: the loop, which is also the writer), not the emulator's.
// Arg 0: the libcurl stream client; arg 1: the event-loop client.
void BM_StreamFrameCpu(benchmark::State& state) {
    constexpr int kStreams = 20;
    constexpr int kRounds = 1500;
    const bool onLoop = state.range(0) == 1;
    localaws::FixtureOptions options;
    options.script = {{"transcribe", {{"bytesPerWord", 3200}}}};
    localaws::Fixture fixture(options);
    fixture.start();
    EventLoop loop("benchLoop", 0, nullptr);
    if (onLoop && !loop.start()) {
        state.SkipWithError("no event loop");
        return;
    }
    ClientConfiguration config;
    config.region = options.region;
    config.endpointOverride = fixture.endpoint();
    if (onLoop) config.streamLoop = &loop;
    std::vector<std::unique_ptr<TranscribeStreamingClient>> clients;
    std::vector<AudioStream*> streams(kStreams, nullptr);
    StartStreamTranscriptionRequest request;
    request.languageCode = transcribeLanguageCodeForName("en-US");
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(wireClientFactory()->createTranscribeStreaming({options.accessKey, options.secretKey, ""}, config));
        clients.back()->startStreamTranscriptionAsync(request, {}, [&, i](AudioStream& s) { streams[i] = &s; }, {});
    }
    const std::vector<uint8_t> chunk(320, 0x33);
    auto round = [&] {
        for (AudioStream* stream : streams) stream->writeAudioEvent(chunk.data(), chunk.size());
    };
    // Returns the CPU the loop's thread has used so far.
    auto loopCpu = [&] {
        std::promise<double> cpu;
        loop.post([&] { cpu.set_value(threadCpuSeconds()); });
        return cpu.get_future().get();
    };
    fixture.waitForStreams(kStreams, 5000);
    const std::vector<std::string> clientThreads = {"awsNetwork", "awsEvents"};
    for (auto _ : state) {
        const double threadsBefore = onLoop ? loopCpu() : namedThreadsCpuSeconds(clientThreads);
        const double writerBefore = threadCpuSeconds();
        for (int r = 0; r < kRounds; ++r) {
            if (onLoop) {
                loop.post(round);
            } else {
                round();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        fixture.waitForAudioBytes(kStreams - 1, static_cast<size_t>(kRounds) * chunk.size(), 10000);
        const double threads = (onLoop ? loopCpu() : namedThreadsCpuSeconds(clientThreads)) - threadsBefore;
        const double writer = onLoop ? 0 : threadCpuSeconds() - writerBefore;
        state.counters["cpu_us_per_frame"] = (threads + writer) * 1e6 / (kRounds * kStreams);
    }
    if (onLoop) {
        std::promise<void> ended;
        loop.post([&] {
            clients.clear();
            ended.set_value();
        });
        ended.get_future().wait();
        loop.stop();
    }
}
BENCHMARK(BM_StreamFrameCpu)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
