// bench_speech: building and serializing the JSON result messages a pipeline sends for every
// partial and final transcript (transcription) and for every target (caption).
#include <benchmark/benchmark.h>

#include <string>

#include "speech/ResultMessages.h"

namespace {

const std::string kShort = " alpha bravo charlie delta";
const std::string kLong =
    " so the order went out on tuesday and the customer called back on wednesday to ask where it was, "
    "which is when we found that the warehouse had never received the request in the first place";
// Non-ASCII text, so the message builders meet multi-byte UTF-8.
const std::string kAccents = " Grüße aus Köln, der Straßenbahn und dem Café am Rhein — ça va très bien";

// Text and stage come from each BENCHMARK_CAPTURE registration below. The sizes of the built
// messages are summed, so the bytes per second reflect the output, not the input text.
void BM_TranscriptionMessage(benchmark::State& state, const std::string& text, const char* stage) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string message = AwsServices::transcriptionMessage(text, stage, "en-US");
        bytes += message.size();
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// One partial and three finals: short, long and UTF-8 text.
BENCHMARK_CAPTURE(BM_TranscriptionMessage, partial_short, kShort, "inProgress");
BENCHMARK_CAPTURE(BM_TranscriptionMessage, final_short, kShort, "final");
BENCHMARK_CAPTURE(BM_TranscriptionMessage, final_long, kLong, "final");
BENCHMARK_CAPTURE(BM_TranscriptionMessage, final_utf8, kAccents, "final");

// Same measure for captions, with the target fixed to one language.
void BM_CaptionMessage(benchmark::State& state, const std::string& text) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string message = AwsServices::captionMessage(text, "de-DE");
        bytes += message.size();
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_CaptionMessage, short, kShort);
BENCHMARK_CAPTURE(BM_CaptionMessage, utf8, kAccents);

}  // namespace

BENCHMARK_MAIN();
