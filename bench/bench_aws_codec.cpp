// Throughput of the AWS codec's hot paths: one signed audio event per 20 ms of a call,
// decoding of transcript events, and signing of a Translate request.
#include <benchmark/benchmark.h>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/SigV4.h"

namespace {

using namespace awswire;

// A fixed start time, so every run signs the same sequence of timestamps.
constexpr int64_t kStartMs = 1700000000000;

// 320 bytes = 20 ms of 8 kHz 16-bit mono, one client audio message.
void BM_SignedAudioEvent(benchmark::State& state) {
    const std::string audio(320, '\x11');
    EventSigner signer("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "transcribe", std::string(64, '0'));
    std::string inner;
    std::string out;
    int64_t ms = kStartMs;
    // Each iteration encodes the 320 bytes as an audio event and signs it at ms, then advances 20
    // ms as a call's clock would. The buffers are cleared rather than rebuilt, so their capacity
    // carries over and allocation stays out of the figure.
    for (auto _ : state) {
        inner.clear();
        encodeAudioEvent(reinterpret_cast<const uint8_t*>(audio.data()), audio.size(), inner);
        out.clear();
        signer.signEvent(inner, ms, out);
        ms += 20;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
}
BENCHMARK(BM_SignedAudioEvent);

// Builds one encoded transcript event: a final result of twelve word items under the three event
// headers. It is built once, outside the timed loop.
std::string transcriptEventMessage() {
    std::string json = R"({"Transcript":{"Results":[{"Alternatives":[{"Items":[)";
    for (int i = 0; i < 12; ++i) {
        if (i > 0) json += ",";
        json += R"({"Confidence":0.98,"Content":"word)" + std::to_string(i) +
                R"(","EndTime":1.52,"Stable":true,"StartTime":1.21,"Type":"pronunciation",)"
                R"("VocabularyFilterMatch":false})";
    }
    json += R"(],"Transcript":"word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11"}],)"
            R"("ChannelId":"ch_0","EndTime":3.1,"IsPartial":false,"ResultId":"7b9e-4c1d","StartTime":0.4}]}})";
    EventMessage message;
    message.headers = {{":content-type", HeaderValue::string("application/json")},
                       {":event-type", HeaderValue::string("TranscriptEvent")},
                       {":message-type", HeaderValue::string("event")}};
    message.payload = json;
    return encodeMessage(message);
}

// Arg: the size of the pieces the network hands over (0: whole messages).
void BM_DecodeTranscriptEvent(benchmark::State& state) {
    const std::string bytes = transcriptEventMessage();
    // The piece size for feeding. For example, Arg 100 with an N-byte message feeds ceil(N/100)
    // pieces, and Arg 0 feeds the message whole.
    const size_t piece = state.range(0) == 0 ? bytes.size() : static_cast<size_t>(state.range(0));
    EventStreamDecoder decoder;
    for (auto _ : state) {
        // substr clamps the last piece to the bytes that remain.
        for (size_t pos = 0; pos < bytes.size(); pos += piece) decoder.feed(std::string_view(bytes).substr(pos, piece));
        // Each round feeds exactly one message and pops it, so rounds do not pile up data.
        EventMessage message = decoder.popMessage();
        benchmark::DoNotOptimize(message.payload.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    // Reports the message size, so the bytes per second can be read as messages per second.
    state.counters["message_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeTranscriptEvent)->Arg(0)->Arg(1024)->Arg(100);

void BM_SignTranslateRequest(benchmark::State& state) {
    const std::string body =
        R"({"SourceLanguageCode":"en-US","TargetLanguageCode":"de","Text":"Good morning, how can I help you today?"})";
    SigningParams params;
    params.accessKeyId = "AKIDEXAMPLE";
    params.secretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    params.region = "us-east-1";
    params.service = "translate";
    params.epochMs = kStartMs;
    for (auto _ : state) {
        SigningRequest request;
        request.method = "POST";
        request.path = "/";
        // The body hash is computed inside the loop, so the figure covers hashing the body as well
        // as signing the request.
        request.payloadHash = sha256Hex(body);
        request.headers = {{"Host", "translate.us-east-1.amazonaws.com"},
                           {"Content-Type", "application/x-amz-json-1.1"},
                           {"X-Amz-Target", "AWSShineFrontendService_20170701.TranslateText"},
                           {"X-Amz-Content-Sha256", request.payloadHash}};
        SignatureResult result = signRequest(request, params);
        benchmark::DoNotOptimize(result.authorization.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignTranslateRequest);

}  // namespace

BENCHMARK_MAIN();
