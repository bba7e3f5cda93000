// The speech pipelines with the real wire clients against the local emulator on a loopback
// port: audio in; partial and final transcripts, captions and synthesized PCM out, byte for
// byte; recovery from a failed stream; one voice catalogue load for several pipelines.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ScopedEnvironment.h"
#include "SpeechTestSupport.h"
#include "aws/CredentialsProvider.h"
#include "localaws/Fixture.h"
#include "speech/AwsServices.h"
#include "speech/Pipeline.h"
#include "speech/VoiceCatalogue.h"

using nlohmann::json;
using namespace speechtest;

namespace {

constexpr size_t kBytesPerWord = 3200;

// The first voice the emulator lists for a language: the default voice the pipeline picks.
std::string firstVoiceOf(const std::string& language) {
    std::ifstream file(LOCALAWS_VOICES_PATH);
    const json voices = json::parse(file);
    for (const json& voice : voices.at("Voices")) {
        if (voice.at("LanguageCode") == language) {
            return voice.at("Id").get<std::string>();
        }
    }
    return "";
}

std::string audioChunk(size_t words, char seed) {
    std::string bytes(words * kBytesPerWord, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(seed + i * 13);
    }
    return bytes;
}

std::string transcription(const std::string& text, const char* stage) {
    return json({{"type", "text"},
                 {"subtype", "transcription"},
                 {"text", text},
                 {"transcription", {{"stage", stage}, {"languageCode", "en-US"}, {"processor", "aws"}}}})
        .dump();
}

std::string caption(const std::string& text, const std::string& language) {
    return json({{"type", "text"}, {"subtype", "caption"}, {"text", text}, {"caption", {{"languageCode", language}, {"processor", "aws"}}}})
        .dump();
}

class Integration : public ::testing::Test {
protected:
    void SetUp() override {
        previousLogger_ = globalLogger;
        globalLogger = &log;
        AwsServices::setClientFactory(nullptr);
        AwsServices::resetVoiceCatalogueForTests();
        emulator = std::make_unique<localaws::Fixture>();
        emulator->start();
        configureTranscribe(json::object());
    }

    // settings.aws.transcribe of the configuration; only before any pipeline exists.
    void configureTranscribe(const json& transcribe) {
        const localaws::FixtureOptions& options = emulator->options();
        AwsServices::initialize(
            nullptr, {{"settings",
                       {{"aws",
                         {{"endpointOverride", emulator->endpoint()},
                          {"authentication",
                           {{"accessKey", options.accessKey}, {"secretKey", options.secretKey}, {"region", options.region}}},
                          {"transcribe", transcribe},
                          {"synthesis", {{"mapping", {{{"from", "fr"}, {"to", "fr-FR"}}}}}}}}}}});
    }

    // Pushes frames of 20 ms (320 bytes) at the pace of a live client.
    void pushLive(AwsServices::IPipeline* pipeline, size_t frames, char seed, std::string& sent) {
        const auto period = std::chrono::milliseconds(20);
        auto next = Clock::now();
        for (size_t i = 0; i < frames; ++i) {
            std::string frame(320, '\0');
            for (size_t j = 0; j < frame.size(); ++j) {
                frame[j] = static_cast<char>(seed + i * 7 + j);
            }
            push(pipeline, frame);
            sent += frame;
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    std::string recordedAudio() const {
        std::string audio;
        for (const localaws::StreamRecord& stream : emulator->streams()) {
            audio += stream.audio;
        }
        return audio;
    }

    std::vector<std::string> finalTexts() const {
        std::vector<std::string> texts;
        for (const Output& output : outputs.outputs()) {
            if (output.type == 9) {
                const json message = json::parse(output.bytes);
                if (message.value("subtype", "") == "transcription" && message["transcription"]["stage"] == "final") {
                    texts.push_back(message["text"].get<std::string>());
                }
            }
        }
        return texts;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const LogLine& line : log.entries()) {
                std::fprintf(stderr, "  log %d %s: %.300s\n", line.level, line.tag.c_str(), line.text.c_str());
            }
        }
        AwsServices::shutdown();
        loop.settle();
        emulator.reset();
        AwsServices::resetVoiceCatalogueForTests();
        globalLogger = previousLogger_;
    }

    AwsServices::Pipeline* create(const json& parameters) { return loop.create(parameters); }

    void start(AwsServices::IPipeline* pipeline) {
        loop.run([pipeline] { pipeline->start(); });
    }

    AwsServices::Pipeline* startPrepared(const json& parameters) {
        AwsServices::Pipeline* pipeline = create(parameters);
        start(pipeline);
        EXPECT_TRUE(pipeline->waitUntilPrepared(kWaitMs));
        return pipeline;
    }

    void push(AwsServices::IPipeline* pipeline, const std::string& bytes) {
        loop.run([&] { pipeline->pushPcm(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, 0); });
    }

    // As a teardown thread does; returns once the loop has ended the stream.
    void stop(AwsServices::IPipeline* pipeline) {
        pipeline->stop();
        loop.settle();
    }

    void destroy(AwsServices::IPipeline* pipeline) {
        pipeline->stop();
        pipeline->setUserData(nullptr);
        AwsServices::destroyPipeline(pipeline);
        loop.settle();
    }

    // Each push of one word's audio as its own audio event.
    void pushWords(AwsServices::IPipeline* pipeline, size_t words, char seed, std::string& sent) {
        for (size_t i = 0; i < words; ++i) {
            const std::string chunk = audioChunk(1, static_cast<char>(seed + i));
            push(pipeline, chunk);
            sent += chunk;
        }
    }

    PipelineLoop loop;
    RecordingLogger log;
    OutputRecorder outputs;
    std::unique_ptr<localaws::Fixture> emulator;

private:
    ILogger* previousLogger_ = nullptr;
};

const json kTwoTargets = {{"source", "en-US"},
                          {"idx", 5},
                          {"targets",
                           {{{"language", "de"}, {"idx", 1}, {"wantAudio", false}},
                            {{"language", "fr"}, {"idx", 2}}}}};

struct Expected {
    unsigned short type;
    std::string bytes;
    unsigned short idx;
};

std::vector<Expected> phraseOutputs(const std::string& first, const std::string& second, const std::string& frVoice) {
    const std::string whole = " " + first + " " + second;
    return {{9, transcription(" " + first, "inProgress"), 5},
            {9, transcription(whole, "final"), 5},
            {9, caption("[de]" + whole, "de"), 1},
            {9, caption("[fr]" + whole, "fr"), 2},
            {4, localaws::synthesizePcm("[fr]" + whole, frVoice, 8000), 2}};
}

void expectOutputs(const std::vector<Output>& actual, const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].type, expected[i].type);
        if (expected[i].type == 9) {
            EXPECT_EQ(actual[i].bytes, expected[i].bytes);
        } else {  // PCM: too long to print
            EXPECT_TRUE(actual[i].bytes == expected[i].bytes)
                << "audio of " << actual[i].bytes.size() << " bytes, expected " << expected[i].bytes.size();
        }
        EXPECT_EQ(actual[i].idx, expected[i].idx);
    }
}

TEST_F(Integration, AudioInTranscriptsCaptionsAndSpeechOut) {
    emulator->setScript({{"transcribe", {{"phrases", {"hello world", "good morning"}}, {"bytesPerWord", kBytesPerWord}}}});
    AwsServices::Pipeline* pipeline = startPrepared(kTwoTargets);
    std::string sent;
    pushWords(pipeline, 4, 'a', sent);
    ASSERT_TRUE(outputs.waitForCount(10)) << outputs.outputs().size();

    std::vector<Expected> expected = phraseOutputs("hello", "world", firstVoiceOf("fr-FR"));
    const std::vector<Expected> second = phraseOutputs("good", "morning", firstVoiceOf("fr-FR"));
    expected.insert(expected.end(), second.begin(), second.end());
    expectOutputs(outputs.outputs(), expected);

    ASSERT_TRUE(emulator->waitForAudioBytes(0, sent.size(), kWaitMs));
    const localaws::StreamRecord stream = emulator->streams().at(0);
    EXPECT_EQ(stream.audio, sent);
    EXPECT_EQ(stream.audioEvents, 4u);
    EXPECT_EQ(stream.languageCode, "en-US");
    EXPECT_EQ(stream.sampleRate, 8000);
    EXPECT_EQ(stream.mediaEncoding, "pcm");

    // stop ends the audio stream with the end frame; the call then finishes cleanly.
    stop(pipeline);
    EXPECT_TRUE(emulator->waitForFinished(0, kWaitMs));
    EXPECT_TRUE(emulator->streams().at(0).endFrameSeen);
    EXPECT_EQ(emulator->streams().at(0).failure, "");
    destroy(pipeline);
}

TEST_F(Integration, FailedStreamIsReplacedAtTheNextPush) {
    emulator->setScript({{"transcribe",
                          {{"phrases", {"hello world"}},
                           {"bytesPerWord", kBytesPerWord},
                           {"streams",
                            {{{"fault", {{"kind", "exception"}, {"afterEvents", 1}, {"exception", "BadRequestException"}}}}}}}}});
    AwsServices::Pipeline* pipeline = startPrepared(kTwoTargets);
    std::string first;
    pushWords(pipeline, 1, 'a', first);
    ASSERT_TRUE(log.waitForPrefix(ILogger::kDebug, "Received error: BadRequestException. with msg: "));
    // The end of the call comes after the error callback has returned (and asked for a restart).
    ASSERT_TRUE(log.waitFor(ILogger::kDebug, "_transcribeResponseHandler non-retryable outcome"));
    ASSERT_TRUE(emulator->waitForFinished(0, kWaitMs));

    std::string second;
    pushWords(pipeline, 2, 'k', second);
    ASSERT_TRUE(emulator->waitForStreams(2, kWaitMs));
    ASSERT_TRUE(emulator->waitForAudioBytes(1, second.size(), kWaitMs));
    EXPECT_EQ(emulator->streams().at(1).audio, second);
    EXPECT_EQ(emulator->streams().at(0).failure, "fault: BadRequestException");

    // The failed stream got as far as the first word; the new one transcribes its phrase in full.
    ASSERT_TRUE(outputs.waitForCount(6));
    std::vector<Expected> expected = {{9, transcription(" hello", "inProgress"), 5}};
    const std::vector<Expected> phrase = phraseOutputs("hello", "world", firstVoiceOf("fr-FR"));
    expected.insert(expected.end(), phrase.begin(), phrase.end());
    expectOutputs(outputs.outputs(), expected);
    destroy(pipeline);
}

TEST_F(Integration, TwoPipelinesShareOneCatalogueLoad) {
    emulator->setScript({{"transcribe", {{"phrases", {"hello world"}}, {"bytesPerWord", kBytesPerWord}}}});
    const json speaking = {{"source", "en-US"}, {"targets", {{{"language", "fr"}, {"wantText", false}}}}};
    auto* first = create(speaking);
    auto* second = create(speaking);
    start(first);
    start(second);
    ASSERT_TRUE(first->waitForVoices(kWaitMs));
    ASSERT_TRUE(second->waitForVoices(kWaitMs));
    EXPECT_EQ(emulator->requestCount("DescribeVoices"), 1u);

    std::string sent;
    pushWords(first, 2, 'a', sent);
    pushWords(second, 2, 'x', sent);
    ASSERT_TRUE(outputs.waitForCount(6));  // per pipeline a partial, a final and the speech
    size_t finals = 0;
    for (const Output& output : outputs.outputs()) {
        finals += output.bytes == transcription(" hello world", "final") ? 1 : 0;
    }
    EXPECT_EQ(finals, 2u);
    destroy(first);
    destroy(second);
    EXPECT_EQ(emulator->requestCount("DescribeVoices"), 1u);
}

// Credentials of three seconds from the container endpoint, renewed under a pipeline that
// streams for longer than several of them: one stream from start to end (it keeps the
// credentials it began with), every transcript, a translation for every phrase signed with
// the credentials of its moment, and no error line.
TEST_F(Integration, ShortLivedCredentialsAreRenewedUnderAStreamingPipeline) {
    AwsServices::shutdown();
    localaws::FixtureOptions options;
    options.issuedTtlSeconds = 3;
    emulator = std::make_unique<localaws::Fixture>(options);
    emulator->start();
    ScopedEnvironment env({{"AWS_ACCESS_KEY_ID", ""},
                           {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                           {"AWS_CONFIG_FILE", "/nonexistent"},
                           {"AWS_WEB_IDENTITY_TOKEN_FILE", ""},
                           {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", ""},
                           {"AWS_CONTAINER_CREDENTIALS_FULL_URI", emulator->endpoint() + "/v1/credentials"},
                           {"AWS_CONTAINER_AUTHORIZATION_TOKEN", options.containerToken},
                           {"AWS_EC2_METADATA_DISABLED", "true"}});
    AwsServices::initialize(nullptr, {{"settings",
                                       {{"aws",
                                         {{"endpointOverride", emulator->endpoint()},
                                          {"authentication", {{"provider", "chain"}, {"region", options.region}}}}}}}});
    const int phrases = 8;
    emulator->setScript({{"transcribe",
                          {{"phrases", std::vector<std::string>(phrases, "one two three four")},
                           {"bytesPerWord", kBytesPerWord}}}});
    AwsServices::Pipeline* pipeline = startPrepared(
        {{"source", "en-US"}, {"idx", 5}, {"targets", {{{"language", "de"}, {"idx", 1}, {"wantAudio", false}}}}});
    EXPECT_TRUE(log.has(ILogger::kInfo, "setupAws using aws credentials from container endpoint"));
    std::string sent;
    for (int word = 0; word < phrases * 4; ++word) {  // 32 words over 8 seconds
        pushWords(pipeline, 1, static_cast<char>('a' + word), sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(outputs.waitForCount(static_cast<size_t>(phrases * 5))) << outputs.outputs().size();
    size_t finals = 0;
    size_t captions = 0;
    for (const Output& output : outputs.outputs()) {
        finals += output.bytes == transcription(" one two three four", "final") ? 1 : 0;
        captions += output.bytes == caption("[de] one two three four", "de") ? 1 : 0;
    }
    EXPECT_EQ(finals, static_cast<size_t>(phrases));
    EXPECT_EQ(captions, static_cast<size_t>(phrases));
    auto provider = std::dynamic_pointer_cast<awswire::CredentialsProvider>(
        pipeline->_clientConfiguration->credentialsSource);
    ASSERT_TRUE(provider);
    EXPECT_GE(provider->renewals(), 2);
    EXPECT_EQ(provider->blockingFetches(), 0);  // renewed ahead of time: no call ever waited
    stop(pipeline);
    ASSERT_TRUE(emulator->waitForFinished(0, kWaitMs));
    const auto streams = emulator->streams();
    ASSERT_EQ(streams.size(), 1u);  // never cut or restarted
    EXPECT_EQ(streams[0].audio, sent);
    EXPECT_EQ(streams[0].failure, "");
    EXPECT_TRUE(log.texts(ILogger::kError).empty());
    destroy(pipeline);
}

// The first seconds of a call reach the service whole, however slow the voice listing and
// the stream's start, and across a failed first stream.
TEST_F(Integration, AudioFromTheFirstPushReachesTheServiceWhole) {
    struct Case {
        const char* name;
        int listingDelayMs;
        json streams;  // transcribe.streams
    };
    const json slowStart = {{"fault", {{"kind", "delay"}, {"delayMs", 250}}}};
    const Case cases[] = {
        {"slow listing, slow start", 300, {slowStart}},
        {"very slow listing", 1500, json::array()},
        {"very slow start", 0, {{{"fault", {{"kind", "delay"}, {"delayMs", 1200}}}}}},
        {"first stream refused, then a slow start", 300,
         {{{"fault", {{"kind", "status"}, {"status", 503}, {"exception", "ServiceUnavailableException"}}}}, slowStart}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AwsServices::resetVoiceCatalogueForTests();
        emulator->setScript({{"transcribe", {{"phrases", {"hello world"}}, {"bytesPerWord", 3200}, {"streams", c.streams}}},
                             {"polly", {{"faults", {{{"kind", "delay"}, {"delayMs", c.listingDelayMs}, {"operation", "DescribeVoices"}}}}}}});
        const size_t streamsBefore = emulator->streams().size();
        outputs.clear();
        auto* pipeline =
            create(kTwoTargets);
        start(pipeline);
        std::string sent;
        pushLive(pipeline, 75, 'a', sent);  // 1.5 s, from the moment the pipeline exists
        // The stream that answered has the whole call (a refused one's audio went to it again).
        std::string recorded;
        auto received = [&] {
            const std::vector<localaws::StreamRecord> streams = emulator->streams();
            recorded = streams.size() > streamsBefore ? streams.back().audio : "";
            return recorded.size() >= sent.size();
        };
        for (int i = 0; i < 500 && !received(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(recorded == sent) << "received " << recorded.size() << " of " << sent.size() << " bytes in "
                                      << emulator->streams().size() - streamsBefore << " streams";
        // 24000 bytes make seven words: three whole phrases (a partial, a final, two captions
        // and the French speech each) and the partial of the fourth.
        ASSERT_TRUE(outputs.waitForCount(3 * 5 + 1)) << outputs.outputs().size();
        destroy(pipeline);
    }
}

// A throttling service sees a handful of stream calls from a client that keeps talking,
// not one per frame; the failure is reported, not logged per frame.
TEST_F(Integration, ThrottledStreamsBackOff) {
    emulator->setScript({{"transcribe", {{"faults", {{{"kind", "throttle"}, {"count", 100000}}}}}}});
    auto* pipeline = startPrepared({{"source", "en-US"}, {"targets", nullptr}});
    std::string sent;
    pushLive(pipeline, 150, 'a', sent);  // 3 s: 150 frames
    const size_t calls = emulator->streams().size();
    EXPECT_GE(calls, 3u);
    EXPECT_LE(calls, 7u);  // at once, then after about 0.1, 0.3, 0.7, 1.5 and 3.1 s
    EXPECT_LE(log.texts(ILogger::kWarning).size(), 2 * calls);
    destroy(pipeline);
}

// A service that takes the stream and never answers: the stream ends after the response
// time-out and a new one takes the audio.
TEST_F(Integration, SilentStreamStartIsRestarted) {
    configureTranscribe({{"responseTimeoutSecs", 0.5}});
    emulator->setScript({{"transcribe",
                          {{"phrases", {"hello world"}}, {"bytesPerWord", kBytesPerWord}, {"streams", {{{"fault", {{"kind", "silence"}}}}}}}}});
    auto* pipeline = startPrepared({{"source", "en-US"}, {"targets", nullptr}});
    std::string first;
    pushWords(pipeline, 1, 'a', first);
    ASSERT_TRUE(log.waitForPrefix(ILogger::kError, "transcribe StartStreamTranscription failed: ", 5000));
    std::string second;
    pushWords(pipeline, 2, 'k', second);
    ASSERT_TRUE(emulator->waitForStreams(2, kWaitMs));
    ASSERT_TRUE(outputs.waitForCount(2));
    EXPECT_EQ(finalTexts(), std::vector<std::string>{" hello world"});
    destroy(pipeline);
}

// With DescribeVoices refused, a pipeline that does not speak never asks for the voices and
// runs; one that speaks still transcribes and captions, without audio.
TEST_F(Integration, RefusedVoiceListingStopsOnlyTheSpeech) {
    emulator->setScript({{"transcribe", {{"phrases", {"hello world"}}, {"bytesPerWord", kBytesPerWord}}},
                         {"polly", {{"faults", {{{"kind", "status"}, {"status", 403}, {"exception", "AccessDeniedException"},
                                                 {"count", 100}, {"operation", "DescribeVoices"}}}}}}});
    testing::internal::CaptureStderr();
    auto* silent = startPrepared({{"source", "en-US"}, {"idx", 1}, {"targets", {{{"language", "de"}, {"wantAudio", false}}}}});
    std::string sent;
    pushWords(silent, 2, 'a', sent);
    ASSERT_TRUE(outputs.waitForCount(3));  // partial, final, caption
    EXPECT_EQ(emulator->requestCount("DescribeVoices"), 0u);
    destroy(silent);

    outputs.clear();
    auto* speaking = startPrepared({{"source", "en-US"}, {"idx", 2}, {"targets", {{{"language", "fr"}}}}});
    pushWords(speaking, 2, 'a', sent);
    ASSERT_TRUE(outputs.waitForCount(3));
    EXPECT_FALSE(speaking->waitForVoices(kWaitMs));
    destroy(speaking);
    testing::internal::GetCapturedStderr();
    for (const Output& output : outputs.outputs()) {
        EXPECT_EQ(output.type, 9);
    }
    EXPECT_EQ(emulator->requestCount("DescribeVoices"), 1u);
}

// A call longer than the longest stream goes on in a new stream, handed over right after a
// final result: every phrase complete, the old stream's before the new one's, and every
// byte in exactly one stream.
TEST_F(Integration, LongCallMovesToANewStreamBetweenResults) {
    configureTranscribe({{"maxStreamSecs", 2}});  // look from 1.5 s, switch by 1.875 s
    emulator->setScript({{"transcribe",
                          {{"bytesPerWord", 1600},  // a word per 0.1 s of audio
                           {"maxStreamMs", 2000},
                           {"streams", {{{"phrases", {"old stream"}}}, {{"phrases", {"new stream"}}}}}}}});
    auto* pipeline = startPrepared({{"source", "en-US"}, {"targets", nullptr}});
    std::string sent;
    pushLive(pipeline, 150, 'a', sent);  // 3 s: 30 words, 15 phrases
    ASSERT_TRUE(emulator->waitForStreams(2, kWaitMs));
    for (int i = 0; i < 500 && recordedAudio().size() < sent.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(recordedAudio() == sent) << recordedAudio().size() << " of " << sent.size();
    const std::vector<localaws::StreamRecord> streams = emulator->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams[0].endFrameSeen);
    EXPECT_EQ(streams[0].failure, "");
    // The hand-over follows the old stream's final result. Audio pushed while that result
    // was on its way to the pipeline still went to the old stream (a push every 20 ms, and a
    // loaded machine can take longer than that to deliver the result); with the service that
    // is the pause that ended the phrase. Here it shifts the new stream's phrases by as much.
    const size_t late = streams[0].audio.size() % 3200;
    EXPECT_LE(late, 3u * 320u) << "the old stream went on well past its final result";
    const size_t oldPhrases = streams[0].audio.size() / 3200;
    ASSERT_TRUE(outputs.waitForCount(2 * 14));  // a partial and a final per phrase
    const std::vector<std::string> finals = finalTexts();
    ASSERT_GE(finals.size(), 14u);
    for (size_t i = 0; i < finals.size(); ++i) {
        // Every result of the old stream comes before any of the new one.
        EXPECT_EQ(finals[i].rfind(i < oldPhrases ? " old" : " new", 0), 0u) << i << ": " << finals[i];
    }
    if (late == 0) {
        std::vector<std::string> expected(oldPhrases, " old stream");
        expected.resize(15, " new stream");
        EXPECT_EQ(finals, expected);
    }
    EXPECT_FALSE(log.has(ILogger::kError, "transcribe StartStreamTranscription failed: "));
    destroy(pipeline);
}

}  // namespace
