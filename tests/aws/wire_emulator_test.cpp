// The wire clients against the local emulator on loopback: signed audio streams that the
// emulator verifies chunk by chunk, transcripts back, an exception event, Translate and Polly
// answers checked byte for byte, and the service's refusal of a wrong secret. Streams run on
// an event loop of the test's own; the stream faults are a table in wire_h2_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Fixture.h"
#include "support/StreamLoop.h"

namespace awswire {
namespace {

using wiretest::StreamRecorder;

class WireEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.started());
        fixture_.start();
    }

    ClientConfiguration config() {
        ClientConfiguration c;
        c.region = fixture_.options().region;
        c.endpointOverride = fixture_.endpoint();
        c.streamLoop = loop_.get();
        return c;
    }
    Credentials credentials(const std::string& secret = {}) const {
        // Any non-empty secret replaces the fixture's own while the access key stays the same, and
        // the session token is always empty, so a test cannot ask for an empty secret through this
        // helper.
        return {fixture_.options().accessKey, secret.empty() ? fixture_.options().secretKey : secret, ""};
    }
    static StartStreamTranscriptionRequest request(const std::string& language = "en-US") {
        StartStreamTranscriptionRequest r;
        r.languageCode = transcribeLanguageCodeForName(language);
        return r;
    }
    // count events of `size` bytes, each filled with a pattern unique to seed and index.
    static std::vector<std::string> audioEvents(int count, size_t size, int seed) {
        std::vector<std::string> events;
        for (int i = 0; i < count; ++i) {
            std::string chunk(size, '\0');
            for (size_t b = 0; b < size; ++b) chunk[b] = static_cast<char>((seed * 131 + i * 7 + b) & 0xff);
            events.push_back(chunk);
        }
        return events;
    }
    // Writes each chunk as one audio event on the stream's loop, all accepted.
    void write(AudioStream& stream, const std::vector<std::string>& events) {
        // The writes all happen inside one loop turn on the loop's thread, and each refused write
        // is reported through EXPECT_TRUE.
        loop_.run([&] {
            for (const auto& chunk : events)
                EXPECT_TRUE(stream.writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
        });
    }

    // loop_ is declared before fixture_, so it is constructed first and destroyed last.
    testsupport::StreamLoop loop_;
    localaws::Fixture fixture_;
};

TEST_F(WireEmulatorTest, StreamCarriesSignedAudioAndReturnsTranscripts) {
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), config());
    StreamRecorder recorder;
    client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
    auto events = audioEvents(25, 320, 1);  // 8000 bytes: "hello" then "hello world" at 3200 bytes a word
    write(*recorder.stream, events);
    // Flushing and then waiting until the emulator's first stream holds all 8000 bytes puts the
    // whole audio ahead of the end frame that setEofInput sends.
    loop_.run([&] { EXPECT_TRUE(recorder.stream->flush()); });
    ASSERT_TRUE(fixture_.waitForAudioBytes(0, 8000, 10000));
    loop_.run([&] { recorder.stream->setEofInput(); });
    ASSERT_TRUE(recorder.ended.wait(10000));

    // Callbacks fill the recorder from the loop's thread, so its fields are read only under its
    // mutex.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_TRUE(recorder.outcome->isSuccess()) << recorder.outcome->getError().toString();
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_FALSE(recorder.eventAfterEnd);
    EXPECT_EQ(recorder.transcripts, (std::vector<std::string>{"partial:hello", "final:hello world"}));
    auto streams = fixture_.streams();
    ASSERT_EQ(streams.size(), 1u);
    std::string sent;
    for (const auto& chunk : events) sent += chunk;
    EXPECT_EQ(streams[0].audio, sent);
    // The emulator counts one event per writeAudioEvent call, so 25 writes must arrive as exactly
    // 25 events.
    EXPECT_EQ(streams[0].audioEvents, events.size());
    EXPECT_TRUE(streams[0].endFrameSeen);
    EXPECT_EQ(streams[0].failure, "");
    EXPECT_EQ(streams[0].languageCode, "en-US");
    EXPECT_EQ(streams[0].sampleRate, 8000);
    EXPECT_EQ(streams[0].mediaEncoding, "pcm");
    // Once the call has ended, the stream refuses any further audio.
    loop_.run([&] { EXPECT_FALSE(recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>("ab"), 2)); });
}

TEST_F(WireEmulatorTest, ScriptedExceptionReachesTheErrorCallbackBeforeTheEnd) {
    // The script gives the emulator's first stream an exception fault that is sent after three
    // audio events.
    fixture_.setScript(nlohmann::json::parse(R"({"transcribe": {"streams": [{"fault": {"kind": "exception",
        "afterEvents": 3, "exception": "BadRequestException", "message": "scripted refusal"}}]}})"));
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), config());
    StreamRecorder recorder;
    client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
    loop_.run([&] {
        // Return values go unchecked here, because writes after the fault may be refused.
        for (const auto& chunk : audioEvents(10, 320, 2))
            recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    });
    ASSERT_TRUE(recorder.ended.wait(10000));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].exceptionName, "BadRequestException");
    EXPECT_EQ(recorder.errors[0].message, "scripted refusal");
    // A response code of -1 marks an error that arrived as an event on the stream, not as an HTTP
    // status.
    EXPECT_EQ(recorder.errors[0].responseCode, -1);
    EXPECT_FALSE(recorder.errors[0].shouldRetry());
    EXPECT_FALSE(recorder.eventAfterEnd);
}

TEST_F(WireEmulatorTest, DestroyingTheClientMidStreamReturnsPromptly) {
    // The thread count is taken before the client exists, so any threads the client starts must be
    // gone again after it is destroyed.
    const int baseline = wiretest::threadCount();
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), config());
    StreamRecorder recorder;
    client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
    write(*recorder.stream, audioEvents(5, 320, 4));
    ASSERT_TRUE(fixture_.waitForAudioBytes(0, 1600, 10000));
    // Resetting the client mid-stream must already have ended the call, once, by the time reset
    // returns; no wait is used for it.
    client.reset();
    EXPECT_EQ(recorder.ended.count(), 1);
    EXPECT_TRUE(wiretest::threadCountReturnsTo(baseline));
}

TEST_F(WireEmulatorTest, TranslateAndPollyAnswer) {
    auto translate = wireClientFactory()->createTranslate(credentials(), config());
    auto translated = translate->translateText({"good morning", "en", "de"});
    ASSERT_TRUE(translated.isSuccess()) << translated.getError().toString();
    // The expected text comes from the emulator library's own function, so the test follows
    // whatever the emulator is set to answer.
    EXPECT_EQ(translated.getResult().translatedText, localaws::defaultTranslation("good morning", "en", "de"));

    auto polly = wireClientFactory()->createPolly(credentials(), config());
    auto voices = polly->describeVoices();
    ASSERT_TRUE(voices.isSuccess()) << voices.getError().toString();
    ASSERT_FALSE(voices.getResult().voices.empty());
    // joanna points into voices' result and is valid only while voices lives.
    const Voice* joanna = nullptr;
    for (const auto& voice : voices.getResult().voices)
        if (voice.idName == "Joanna") joanna = &voice;
    ASSERT_NE(joanna, nullptr);
    EXPECT_EQ(joanna->id, pollyVoiceIdForName("Joanna"));
    EXPECT_EQ(joanna->languageCode, pollyLanguageCodeForName("en-US"));

    SynthesizeSpeechRequest speech;
    speech.text = "good morning";
    speech.voiceId = joanna->id;
    auto audio = polly->synthesizeSpeech(speech);
    ASSERT_TRUE(audio.isSuccess()) << audio.getError().toString();
    // The speech is compared byte for byte with PCM that the emulator library synthesizes for the
    // same text and voice at 8000.
    std::string expected = localaws::synthesizePcm("good morning", "Joanna", 8000);
    EXPECT_EQ(std::string(audio.getResult().audio.begin(), audio.getResult().audio.end()), expected);
    // A second call reuses the pooled handle and its connection.
    auto again = polly->synthesizeSpeech(speech);
    ASSERT_TRUE(again.isSuccess());
    // Only the size is compared on the second call, which is enough to show the repeated request
    // was answered in full.
    EXPECT_EQ(again.getResult().audio.size(), expected.size());
}

TEST_F(WireEmulatorTest, WrongSecretIsRefusedWithTheServiceErrorAndNeverShown) {
    // A secret this distinctive makes any copy of it in the error text easy to detect.
    const std::string wrongSecret = "wrong-secret-XYZZY";
    auto translate = wireClientFactory()->createTranslate(credentials(wrongSecret), config());
    auto outcome = translate->translateText({"hello", "en", "de"});
    ASSERT_FALSE(outcome.isSuccess());
    const AwsError& error = outcome.getError();
    // Any 4xx status is accepted, and the call must not be marked for retry.
    EXPECT_GE(error.responseCode, 400);
    EXPECT_LT(error.responseCode, 500);
    EXPECT_FALSE(error.exceptionName.empty());
    EXPECT_FALSE(error.shouldRetry());
    std::string text = error.toString();
    // rfind with position 0 can only match at the start, so this requires the text to begin with
    // the status line, the loopback address and the request-ID label.
    EXPECT_EQ(text.rfind("HTTP response code: " + std::to_string(error.responseCode) +
                             "\nResolved remote host IP address: 127.0.0.1\nRequest ID: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nException name: " + error.exceptionName + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" response headers:"), std::string::npos);
    // Neither the wrong secret nor the real one may appear anywhere in the rendered error.
    EXPECT_EQ(text.find(wrongSecret), std::string::npos);
    EXPECT_EQ(text.find(fixture_.options().secretKey), std::string::npos);

    // The same wrong secret on the stream client ends the call through the done callback with a
    // named service error, again without revealing the secret.
    auto streaming = wireClientFactory()->createTranscribeStreaming(credentials(wrongSecret), config());
    StreamRecorder recorder;
    streaming->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
    ASSERT_TRUE(recorder.ended.wait(10000));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_FALSE(recorder.outcome->isSuccess());
    EXPECT_FALSE(recorder.outcome->getError().exceptionName.empty()) << recorder.outcome->getError().toString();
    EXPECT_EQ(recorder.outcome->getError().toString().find(wrongSecret), std::string::npos);
}

}  // namespace
}  // namespace awswire
