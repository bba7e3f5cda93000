// Speed of the transcription stream: signed audio events per second through
// AudioStream::writeAudioEvent (encode, sign, queue, wake of the network thread), and the
// round trip of one event to the local emulator on loopback and of its transcript back.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Fixture.h"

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

}  // namespace

BENCHMARK_MAIN();
