// The codec's free functions and name tables are documented as safe from any thread;
// these run them from several threads at once (TSan checks the shared statics).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "aws/AwsError.h"
#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/LanguageCodes.h"
#include "aws/SigV4.h"

namespace awswire {
namespace {

struct Outputs {
    std::string authorization;
    std::string chain;
    std::string decodedPayload;
    int voice = 0;
    bool retryable = false;
};

Outputs runOnce() {
    Outputs out;
    SigningRequest request{"POST", "/", "", {{"Host", "translate.us-east-1.amazonaws.com"}}, sha256Hex("{}")};
    SigningParams params;
    params.accessKeyId = "AKID";
    params.secretKey = "secret";
    params.region = "us-east-1";
    params.service = "translate";
    params.epochMs = 1700000000000;
    out.authorization = signRequest(request, params).authorization;

    EventSigner signer("secret", "us-east-1", "transcribe", std::string(64, '0'));
    std::string inner, frames;
    const std::string audio(320, 'a');
    for (int i = 0; i < 20; ++i) {
        inner.clear();
        encodeAudioEvent(reinterpret_cast<const uint8_t*>(audio.data()), audio.size(), inner);
        signer.signEvent(inner, params.epochMs + 20 * i, frames);
    }
    out.chain = signer.priorSignature();

    EventStreamDecoder decoder;
    decoder.feed(frames);
    while (decoder.hasMessage()) out.decodedPayload = decoder.popMessage().payload;
    out.voice = pollyVoiceIdForName("Joanna") + transcribeLanguageCodeForName("de-DE");
    out.retryable = isRetryableError("ThrottlingException", 400);
    return out;
}

TEST(CodecConcurrencyTest, ParallelCallersGetIdenticalResults) {
    constexpr int kThreads = 6;
    std::vector<Outputs> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&results, t] { results[t] = runOnce(); });
    for (auto& thread : threads) thread.join();
    const Outputs expected = runOnce();
    for (const auto& result : results) {
        EXPECT_EQ(result.authorization, expected.authorization);
        EXPECT_EQ(result.chain, expected.chain);
        EXPECT_EQ(result.decodedPayload, expected.decodedPayload);
        EXPECT_EQ(result.voice, expected.voice);
        EXPECT_TRUE(result.retryable);
    }
    EXPECT_EQ(expected.decodedPayload.size(), 424u);  // the last inner audio event
}

}  // namespace
}  // namespace awswire
