// Speed of the transcription stream (the nghttp2 client on an event loop of its own):
// signed audio events per second through AudioStream::writeAudioEvent (encode, sign, queue,
// hand to nghttp2), the round trip of one event to the local emulator on loopback and of its
// transcript back, and the CPU each audio frame costs the client's loop. The earlier
// client's figures, for comparison, are in bench/README.md.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Fixture.h"
#include "shared/EventLoop.h"
#include "support/StreamLoop.h"

namespace {

using namespace awswire;

// CPU seconds the calling thread has used.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One stream to the in-process emulator, on a loop of its own.
struct Session {
    explicit Session(const nlohmann::json& script) {
        localaws::FixtureOptions options;
        options.script = script;
        fixture = std::make_unique<localaws::Fixture>(options);
        fixture->start();
        ClientConfiguration config;
        config.region = options.region;
        config.endpointOverride = fixture->endpoint();
        config.streamLoop = loop.get();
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
    testsupport::StreamLoop loop{"benchLoop"};
    std::unique_ptr<TranscribeStreamingClient> client;  // before the loop stops
    AudioStream* stream = nullptr;
    std::mutex mutex;  // guards transcripts
    std::condition_variable changed;
    long transcripts = 0;
};

// 20 ms of 8 kHz 16-bit audio per event, as the daemon sends it. The writes run on the
// loop, as a pipeline's do, a batch per turn; the time given per event is the loop thread's
// CPU for the batch (not the wall time, which a loaded machine stretches), without the
// hand-over to the loop and without the turn's flush to the socket.
void BM_SignedAudioEventWrite(benchmark::State& state) {
    constexpr int kBatch = 100;
    Session session(nlohmann::json::object());
    session.start();
    std::vector<uint8_t> chunk(320, 0x11);
    for (auto _ : state) {
        double seconds = 0;
        bool refused = false;
        session.loop.run([&] {
            const double started = threadCpuSeconds();
            for (int i = 0; i < kBatch; ++i) refused |= !session.stream->writeAudioEvent(chunk.data(), chunk.size());
            seconds = threadCpuSeconds() - started;
        });
        if (refused) {
            state.SkipWithError("stream refused the event");
            break;
        }
        state.SetIterationTime(seconds / kBatch);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
// 8000 events stay under the per-call queue cap, so it measures the writer, not the emulator.
BENCHMARK(BM_SignedAudioEventWrite)->Iterations(80)->Repetitions(5)->UseManualTime();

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
        session.loop.get()->post([&] { session.stream->writeAudioEvent(chunk.data(), chunk.size()); });
        session.waitForTranscripts(++expected);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The client-side CPU of one 20 ms audio frame: kStreams streams each take one 320-byte
// frame per round, a round every 2 ms (so each frame is a send of its own, as in real time),
// against the emulator on loopback over h2c with a transcript every ten frames. Counted: the
// loop's thread, which writes the frames and runs the client, not the emulator's. The
// earlier client's figure is in bench/README.md.
void BM_StreamFrameCpu(benchmark::State& state) {
    constexpr int kStreams = 20;
    constexpr int kRounds = 1500;
    localaws::FixtureOptions options;
    options.script = {{"transcribe", {{"bytesPerWord", 3200}}}};
    localaws::Fixture fixture(options);
    fixture.start();
    EventLoop loop("benchLoop", 0, nullptr);
    if (!loop.start()) {
        state.SkipWithError("no event loop");
        return;
    }
    ClientConfiguration config;
    config.region = options.region;
    config.endpointOverride = fixture.endpoint();
    config.streamLoop = &loop;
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
    for (auto _ : state) {
        const double before = loopCpu();
        for (int r = 0; r < kRounds; ++r) {
            loop.post(round);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        fixture.waitForAudioBytes(kStreams - 1, static_cast<size_t>(kRounds) * chunk.size(), 10000);
        state.counters["cpu_us_per_frame"] = (loopCpu() - before) * 1e6 / (kRounds * kStreams);
    }
    std::promise<void> ended;
    loop.post([&] {
        clients.clear();
        ended.set_value();
    });
    ended.get_future().wait();
    loop.stop();
}
BENCHMARK(BM_StreamFrameCpu)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
