// Transcription streams against the in-process emulator: the scripted transcripts, the
// checks of headers, signatures and audio frames, the idle time-out and every fault kind.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "TestClient.h"
#include "localaws/Fixture.h"

namespace localaws::test {
namespace {

using nlohmann::json;

// Byte i is seed + 7*i truncated to char, so seed 1 gives 1, 8, 15, ... Buffers with different
// seeds differ, which lets the recorded audio be compared byte for byte with what was sent.
std::string audio(size_t bytes, char seed) {
    std::string a(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) a[i] = static_cast<char>(seed + i * 7);
    return a;
}

class StreamTest : public ::testing::Test {
protected:
    // An empty script object means every default applies. Calling start again replaces the
    // fixture, which destroys the previous emulator, so each run counts its stream records from 0.
    void start(nlohmann::json script = nlohmann::json::object()) {
        FixtureOptions o;
        o.script = std::move(script);
        fixture = std::make_unique<Fixture>(o);
        fixture->start();
    }
    // Sends n events of 320 bytes; returns what was sent.
    std::string sendEvents(StreamClient& c, int n, char seed = 1) {
        std::string sent;
        for (int i = 0; i < n; ++i) {
            // The seed moves on with each event, so consecutive events differ and a reordering
            // would show up in the recorded audio.
            const std::string a = audio(320, static_cast<char>(seed + i));
            c.sendAudio(a);
            sent += a;
        }
        return sent;
    }
    // Returns the :exception-type header of the first message marked as an exception, or an empty
    // string when the stream carried none.
    static std::string exceptionType(const StreamState& s) {
        for (const auto& m : s.messages)
            if (m.headerString(":message-type") == "exception") return m.headerString(":exception-type");
        return "";
    }
    // Parses that exception's JSON payload and returns its "Message" member; an empty string means
    // no exception message was found.
    static std::string exceptionMessage(const StreamState& s) {
        for (const auto& m : s.messages)
            if (m.headerString(":message-type") == "exception") return nlohmann::json::parse(m.payload)["Message"];
        return "";
    }
    std::unique_ptr<Fixture> fixture;
};

TEST_F(StreamTest, PartialsGrowWordByWordThenTheFinalResultAndACleanEnd) {
    start();
    StreamClient c(fixture->port());
    c.start();
    const std::string sent = sendEvents(c, 20);  // 6400 bytes: two words of 3200
    c.sendEndFrame();
    c.endRequest();
    // The end frame and the end of the request body together let the emulator finish the response
    // stream.
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
    const StreamState s = c.state();
    EXPECT_EQ(s.status, 200);
    EXPECT_FALSE(s.headers.at("x-amzn-request-id").empty());
    EXPECT_FALSE(s.headers.at("x-amzn-transcribe-session-id").empty());
    EXPECT_EQ(s.headers.at("x-amzn-transcribe-language-code"), "en-US");
    EXPECT_EQ(s.headers.at("x-amzn-transcribe-sample-rate"), "16000");
    EXPECT_EQ(s.headers.at("x-amzn-transcribe-media-encoding"), "pcm");
    // With 3200 bytes per word, the first 3200 bytes complete "hello" and produce a partial
    // result. The next 3200 bytes complete the phrase and produce the final "hello world".
    EXPECT_EQ(c.transcripts(), (std::vector<std::pair<std::string, bool>>{{"hello", true}, {"hello world", false}}));

    const auto event = nlohmann::json::parse(s.messages.at(1).payload);
    const auto& r = event["Transcript"]["Results"][0];
    // The partial result and the final result of one phrase carry the same ResultId.
    EXPECT_EQ(r["ResultId"], nlohmann::json::parse(s.messages.at(0).payload)["Transcript"]["Results"][0]["ResultId"]);
    EXPECT_DOUBLE_EQ(r["StartTime"].get<double>(), 0.0);
    // The 0.2 s end time fits two bytes per sample: 6400 / 2 / 16000 = 0.2.
    EXPECT_DOUBLE_EQ(r["EndTime"].get<double>(), 0.2);  // 6400 bytes at 16 kHz
    EXPECT_EQ(r["ChannelId"], "ch_0");
    EXPECT_TRUE(r["Alternatives"][0]["Items"].is_array());
    EXPECT_EQ(s.messages.at(1).headerString(":event-type"), "TranscriptEvent");

    // The server-side record is read only after the stream has finished, so that its audio and
    // counters are complete.
    ASSERT_TRUE(fixture->waitForFinished(0, 5000));
    const StreamRecord rec = fixture->streams().at(0);
    // All 20 events reach the record in order and unaltered.
    EXPECT_EQ(rec.audio, sent);
    EXPECT_EQ(rec.audioEvents, 20u);
    EXPECT_TRUE(rec.endFrameSeen);
    EXPECT_EQ(rec.failure, "");
    EXPECT_EQ(rec.languageCode, "en-US");
    EXPECT_EQ(rec.sampleRate, 16000);
    EXPECT_EQ(fixture->requestCount("StartStreamTranscription"), 1u);
}

TEST_F(StreamTest, EndFrameClosesThePhraseInProgress) {
    // A three-word phrase. Ten events are 3200 bytes, exactly one word, so only "one" is heard
    // before the end frame.
    start({{"transcribe", {{"phrases", {"one two three"}}}}});
    StreamClient c(fixture->port());
    c.start();
    sendEvents(c, 10);
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.messages.size() == 1; }));  // sent as soon as due
    c.sendEndFrame();
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
    // The end frame turns the phrase in progress into a final result holding only the words heard,
    // "one", instead of waiting for "two three".
    EXPECT_EQ(c.transcripts(), (std::vector<std::pair<std::string, bool>>{{"one", true}, {"one", false}}));
}

TEST_F(StreamTest, ScriptedEntriesAlternativesAndPerStreamOverrides) {
    // At 320 bytes per word each event completes one word. The phrase entries are an object with
    // raw results, an object with text and a partial flag, and a plain string.
    start({{"transcribe",
            {{"bytesPerWord", 320},
             {"alternatives", 2},
             {"phrases", nlohmann::json::array({nlohmann::json{{"results", nlohmann::json::array()}},
                                                nlohmann::json{{"text", ""}, {"partial", false}}, "a b"})},
             {"streams", nlohmann::json::array({nullptr, {{"phrases", {"second stream"}}, {"alternatives", 1}}})}}}});
    StreamClient c(fixture->port());
    c.start();
    // Four events give four messages: the empty results, the empty final text, then "a" as a
    // partial and "a b" as its final.
    sendEvents(c, 4);
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.messages.size() == 4; }));
    const StreamState s = c.state();
    auto results = [&](size_t i) { return nlohmann::json::parse(s.messages[i].payload)["Transcript"]["Results"]; };
    EXPECT_TRUE(results(0).empty());
    EXPECT_EQ(results(1)[0]["Alternatives"][0]["Transcript"], "");
    EXPECT_FALSE(results(1)[0]["IsPartial"].get<bool>());
    EXPECT_EQ(results(2)[0]["Alternatives"].size(), 2u);
    EXPECT_EQ(results(2)[0]["Alternatives"][0]["Transcript"], "a");
    // Each extra alternative repeats the transcript with " alt" and its index appended.
    EXPECT_EQ(results(2)[0]["Alternatives"][1]["Transcript"], "a alt1");
    EXPECT_EQ(results(3)[0]["Alternatives"][0]["Transcript"], "a b");

    // The second connection is stream 1, so streams[1] replaces the phrases and drops alternatives
    // back to 1.
    StreamClient second(fixture->port());
    second.start();
    second.sendAudio(audio(640, 3));  // bytesPerWord 320 is inherited: two words, two events at once
    ASSERT_TRUE(second.waitFor([](const StreamState& st) { return st.messages.size() == 2; }));
    EXPECT_EQ(second.transcripts(),
              (std::vector<std::pair<std::string, bool>>{{"second", true}, {"second stream", false}}));
}

TEST_F(StreamTest, BadStreamSettingsAreRefusedBeforeTheStream) {
    start();
    // Each case overrides a single header: an unknown or empty language code, sample rates of 7999
    // and 48001, a non-numeric rate, or an unsupported encoding.
    const std::vector<std::map<std::string, std::string>> cases = {
        {{"x-amzn-transcribe-language-code", "en-XX"}},
        {{"x-amzn-transcribe-language-code", ""}},
        {{"x-amzn-transcribe-sample-rate", "7999"}},
        {{"x-amzn-transcribe-sample-rate", "48001"}},
        {{"x-amzn-transcribe-sample-rate", "16k"}},
        {{"x-amzn-transcribe-media-encoding", "mp3"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        StreamClient c(fixture->port());
        c.start(cases[i]);
        // A refused start still ends the stream, with an HTTP status and a JSON body instead of
        // events.
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; })) << i;
        const StreamState s = c.state();
        EXPECT_EQ(s.status, 400) << i;
        EXPECT_EQ(s.headers.at("x-amzn-errortype"), "BadRequestException") << i;
        EXPECT_NE(nlohmann::json::parse(s.body)["Message"].get<std::string>().find("validation error"), std::string::npos) << i;
        // Stream records follow connection order, so case i is record i; refused starts are
        // recorded too, with a failure reason.
        EXPECT_NE(fixture->streams().at(i).failure, "") << i;
    }
}

// The recognition settings as the service documents them: each row a request it refuses
// before the stream, then requests at the limits it takes, echoed and recorded.
TEST_F(StreamTest, RecognitionSettingsFollowTheServiceRules) {
    // The script declares which vocabulary, filter and language model names exist; any other name
    // counts as unknown.
    start({{"transcribe",
            {{"vocabularies", {"products"}},
             {"vocabularyFilters", {{"rude", {"darn"}}}},
             {"languageModels", {"calls"}}}}});
    const std::string identify = "x-amzn-transcribe-identify-language";
    const std::string options = "x-amzn-transcribe-language-options";
    const std::string code = "x-amzn-transcribe-language-code";
    struct Row {
        const char* what;
        std::map<std::string, std::string> headers;
    };
    const Row refused[] = {
        {"stability value", {{"x-amzn-transcribe-partial-results-stability", "max"}}},
        {"stabilization flag", {{"x-amzn-transcribe-enable-partial-results-stabilization", "yes"}}},
        {"filter method", {{"x-amzn-transcribe-vocabulary-filter-name", "rude"}, {"x-amzn-transcribe-vocabulary-filter-method", "blank"}}},
        {"unknown vocabulary", {{"x-amzn-transcribe-vocabulary-name", "other"}}},
        {"bad vocabulary name", {{"x-amzn-transcribe-vocabulary-name", "a b"}}},
        {"unknown filter", {{"x-amzn-transcribe-vocabulary-filter-name", "polite"}}},
        {"unknown model", {{"x-amzn-transcribe-language-model-name", "other"}}},
        {"code and identification", {{identify, "true"}, {options, "en-US,de-DE"}}},
        {"both identifications", {{code, ""}, {identify, "true"}, {"x-amzn-transcribe-identify-multiple-languages", "true"}, {options, "en-US,de-DE"}}},
        {"identification without options", {{code, ""}, {identify, "true"}}},
        {"options without identification", {{options, "en-US,de-DE"}}},
        {"one language", {{code, ""}, {identify, "true"}, {options, "en-US"}}},
        {"two dialects", {{code, ""}, {identify, "true"}, {options, "en-US,en-GB"}}},
        {"unknown option", {{code, ""}, {identify, "true"}, {options, "en-US,xx-XX"}}},
        {"preferred outside", {{code, ""}, {identify, "true"}, {options, "en-US,de-DE"}, {"x-amzn-transcribe-preferred-language", "fr-FR"}}},
        {"preferred with multiple", {{code, ""}, {"x-amzn-transcribe-identify-multiple-languages", "true"}, {options, "en-US,de-DE"}, {"x-amzn-transcribe-preferred-language", "en-US"}}},
        {"identification and model", {{code, ""}, {identify, "true"}, {options, "en-US,de-DE"}, {"x-amzn-transcribe-language-model-name", "calls"}}},
        {"identification and redaction", {{code, ""}, {identify, "true"}, {options, "en-US,de-DE"}, {"x-amzn-transcribe-content-redaction-type", "PII"}}},
        {"identify and redact", {{"x-amzn-transcribe-content-identification-type", "PII"}, {"x-amzn-transcribe-content-redaction-type", "PII"}}},
        {"redaction value", {{"x-amzn-transcribe-content-redaction-type", "PHI"}}},
        {"entity types alone", {{"x-amzn-transcribe-pii-entity-types", "NAME"}}},
        {"unknown entity type", {{"x-amzn-transcribe-content-redaction-type", "PII"}, {"x-amzn-transcribe-pii-entity-types", "NAME,SHOE_SIZE"}}},
        {"redaction language", {{code, "ja-JP"}, {"x-amzn-transcribe-content-redaction-type", "PII"}}},
    };
    // A single index across both tables, because every connection, refused or taken, adds one
    // stream record.
    size_t id = 0;
    for (const Row& row : refused) {
        SCOPED_TRACE(row.what);
        StreamClient c(fixture->port());
        c.start(row.headers);
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
        const StreamState s = c.state();
        EXPECT_EQ(s.status, 400);
        EXPECT_EQ(s.headers.at("x-amzn-errortype"), "BadRequestException");
        // Each refusal must leave a failure reason in the record that belongs to this connection.
        EXPECT_NE(fixture->streams().at(id++).failure, "");
    }
    const Row taken[] = {
        {"everything with a language code",
         {{"x-amzn-transcribe-enable-partial-results-stabilization", "true"}, {"x-amzn-transcribe-partial-results-stability", "low"},
          {"x-amzn-transcribe-vocabulary-name", "products"}, {"x-amzn-transcribe-vocabulary-filter-name", "rude"},
          {"x-amzn-transcribe-vocabulary-filter-method", "tag"}, {"x-amzn-transcribe-language-model-name", "calls"},
          {"x-amzn-transcribe-show-speaker-label", "true"}, {"x-amzn-transcribe-content-redaction-type", "PII"},
          {"x-amzn-transcribe-pii-entity-types", "NAME,CREDIT_DEBIT_NUMBER"}}},
        {"identification with lists",
         {{code, ""}, {identify, "true"}, {options, "en-US,de-DE,fr-FR"}, {"x-amzn-transcribe-preferred-language", "de-DE"},
          {"x-amzn-transcribe-vocabulary-names", "products"}, {"x-amzn-transcribe-vocabulary-filter-names", "rude"},
          {"x-amzn-transcribe-content-identification-type", "PII"}}},
    };
    for (const Row& row : taken) {
        SCOPED_TRACE(row.what);
        StreamClient c(fixture->port());
        c.start(row.headers);
        // Waits for the response status before sending the end frame, so the headers are checked
        // on a stream that was accepted.
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.status != 0; }));
        c.sendEndFrame();
        c.endRequest();
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
        const StreamState s = c.state();
        EXPECT_EQ(s.status, 200) << s.body;
        std::map<std::string, std::string> expected;
        for (const auto& [name, value] : row.headers) {
            // The language code header is neither compared as an echo nor expected in the
            // recognition record; the identification row sends it empty.
            if (name == code) continue;
            expected[name] = value;
            EXPECT_EQ(s.headers.at(name), value) << "echoed";
        }
        // The recognition record holds exactly the other headers that were sent, with their
        // values.
        EXPECT_EQ(fixture->streams().at(id++).recognition, expected);
    }
}

TEST_F(StreamTest, SignatureProblemsGetTheServiceErrors) {
    start();
    struct Case {
        Signing signing;
        int status;
        std::string type;
        std::string messageStart;
    };
    Signing wrongSecret;
    wrongSecret.secretKey = "not-the-secret";
    Signing unknownKey;
    unknownKey.accessKey = "AKIDSOMEONEELSE";
    Signing stale;
    // Six minutes behind, and below six minutes ahead, both lie outside the five-minute window
    // that the accepted case at the end relies on.
    stale.epochMs = nowMs() - 6 * 60 * 1000;
    Signing early;
    early.epochMs = nowMs() + 6 * 60 * 1000;
    Signing otherRegion;
    otherRegion.region = "eu-west-1";
    const std::vector<Case> cases = {
        {wrongSecret, 403, "InvalidSignatureException", "The request signature we calculated does not match"},
        {unknownKey, 403, "UnrecognizedClientException", "The security token included in the request is invalid."},
        {stale, 403, "InvalidSignatureException", "Signature expired: "},
        {early, 403, "InvalidSignatureException", "Signature not yet current: "},
        {otherRegion, 403, "InvalidSignatureException", "Credential should be scoped to a valid region"},
    };
    for (const auto& k : cases) {
        StreamClient c(fixture->port());
        c.start({}, k.signing);
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; })) << k.type;
        const StreamState s = c.state();
        EXPECT_EQ(s.status, k.status) << k.messageStart;
        // Only the prefix of the error type is compared, so the emulator may append to it.
        EXPECT_EQ(s.headers.at("x-amzn-errortype").substr(0, k.type.size()), k.type);
        // rfind(prefix, 0) == 0 means the message starts with the expected text. These 403 bodies
        // use a lower-case "message" member, while the 400 bodies use "Message".
        EXPECT_EQ(nlohmann::json::parse(s.body)["message"].get<std::string>().rfind(k.messageStart, 0), 0u) << s.body;
    }
    StreamClient accepted(fixture->port());
    Signing recent;
    recent.epochMs = nowMs() - 4 * 60 * 1000;  // inside the 5-minute window
    accepted.start({}, recent);
    ASSERT_TRUE(accepted.waitFor([](const StreamState& s) { return s.status != 0; }));
    EXPECT_EQ(accepted.state().status, 200);
}

TEST_F(StreamTest, ABadChunkSignatureEndsTheStreamWithBadRequest) {
    start();
    StreamClient c(fixture->port());
    c.start();
    sendEvents(c, 3);
    // A frame chained from the wrong prior signature.
    awswire::EventSigner forger("localaws-secret-key", "us-east-1", "transcribe", std::string(64, 'a'));
    std::string inner, frame;
    awswire::encodeAudioEvent(reinterpret_cast<const uint8_t*>("abcd"), 4, inner);
    forger.signEvent(inner, nowMs(), frame);
    c.sendRaw(frame);
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
    const StreamState s = c.state();
    EXPECT_EQ(exceptionType(s), "BadRequestException");
    EXPECT_EQ(exceptionMessage(s).rfind("The request signature we calculated does not match", 0), 0u);
    ASSERT_TRUE(fixture->waitForFinished(0, 5000));
    // The three valid events are counted; the forged event is not.
    EXPECT_EQ(fixture->streams()[0].audioEvents, 3u);
    EXPECT_EQ(fixture->streams()[0].failure, "bad chunk signature");
}

TEST_F(StreamTest, ACorruptFrameOrStaleFrameDateEndsTheStream) {
    start();
    {
        StreamClient c(fixture->port());
        c.start();
        std::string inner, frame;
        awswire::encodeAudioEvent(reinterpret_cast<const uint8_t*>("abcd"), 4, inner);
        // Here the chain starts from the stream's real seed signature, so only the corrupted CRC
        // can cause the refusal.
        awswire::EventSigner signer("localaws-secret-key", "us-east-1", "transcribe", c.seedSignature());
        signer.signEvent(inner, nowMs(), frame);
        frame[frame.size() - 1] ^= 0x01;  // message CRC
        c.sendRaw(frame);
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
        EXPECT_EQ(exceptionType(c.state()), "BadRequestException");
    }
    StreamClient c(fixture->port());
    c.start();
    // The second argument dates the frame six minutes in the past, outside the five-minute window.
    c.sendAudio(audio(320, 1), nowMs() - 6 * 60 * 1000);
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
    EXPECT_EQ(exceptionMessage(c.state()).rfind("Signature expired", 0), 0u);
}

TEST_F(StreamTest, AnAudioEventHoldsAtMostOneSecond) {
    // At 8 kHz one second is 16000 bytes, so 8000 bytes per word makes the accepted event two
    // words and two messages.
    start({{"transcribe", {{"bytesPerWord", 8000}}}});
    StreamClient c(fixture->port());
    c.start({{"x-amzn-transcribe-sample-rate", "8000"}});
    c.sendAudio(audio(16000, 1));  // one second at 8 kHz: accepted
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.messages.size() == 2; }));
    // 16002 bytes is one sample more than a second, so the event is refused and the recorded audio
    // stays at 16000 bytes.
    c.sendAudio(audio(16002, 2));
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
    EXPECT_EQ(exceptionType(c.state()), "BadRequestException");
    ASSERT_TRUE(fixture->waitForFinished(0, 5000));
    EXPECT_EQ(fixture->streams()[0].audio.size(), 16000u);
    EXPECT_EQ(fixture->streams()[0].failure, "audio event longer than 1 second");
}

TEST_F(StreamTest, NoAudioForTheIdleTimeOutEndsWithTheServiceTimeout) {
    // The idle time-out is cut to 300 ms so the test runs quickly; the message checked below still
    // reports 15 seconds.
    start({{"transcribe", {{"idleTimeoutMs", 300}}}});
    StreamClient c(fixture->port());
    c.start();
    sendEvents(c, 2);
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
    EXPECT_EQ(exceptionType(c.state()), "BadRequestException");
    EXPECT_EQ(exceptionMessage(c.state()), "Your request timed out because no new audio was received for 15 seconds.");
    EXPECT_EQ(fixture->streams()[0].audioEvents, 2u);
}

TEST_F(StreamTest, AStreamThatReachesTheLongestSessionEndsWithLimitExceeded) {
    // The first stream's own limit is shorter than the default the second one keeps.
    start({{"transcribe",
            {{"bytesPerWord", 320}, {"maxStreamMs", 1500}, {"streams", json::array({{{"maxStreamMs", 300}}})}}}});
    const auto begin = std::chrono::steady_clock::now();
    StreamClient first(fixture->port());
    first.start();
    // Waits until the first stream is registered before opening the second, so the streams[0]
    // override with its 300 ms limit applies to the first connection.
    ASSERT_TRUE(fixture->waitForStreams(1, 5000));
    StreamClient second(fixture->port());
    second.start();
    sendEvents(first, 1);
    sendEvents(second, 1);
    ASSERT_TRUE(first.waitFor([](const StreamState& s) { return s.endStream; }));
    // A 250 ms lower bound for the 300 ms limit leaves slack for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
    const StreamState s = first.state();
    ASSERT_EQ(s.messages.size(), 2u);  // the transcript so far, then the exception; no final for "hello"
    // A single 320-byte event completes only the word "hello", so a partial result exists but no
    // final result.
    EXPECT_EQ(first.transcripts(), (std::vector<std::pair<std::string, bool>>{{"hello", true}}));
    EXPECT_EQ(exceptionType(s), "LimitExceededException");
    EXPECT_EQ(exceptionMessage(s).rfind("Your stream has exceeded the maximum session duration", 0), 0u);
    ASSERT_TRUE(fixture->waitForFinished(0, 5000));
    EXPECT_EQ(fixture->streams()[0].failure, "stream reached the maximum duration of 300 ms");

    EXPECT_FALSE(second.state().endStream);  // still open on the longer limit
    sendEvents(second, 1);
    ASSERT_TRUE(second.waitFor([](const StreamState& st) { return st.endStream; }));
    // 1400 ms gives the same slack below the 1500 ms limit that the second stream inherits from
    // the top-level script.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1400));
    EXPECT_EQ(exceptionType(second.state()), "LimitExceededException");
    EXPECT_EQ(second.transcripts(),
              (std::vector<std::pair<std::string, bool>>{{"hello", true}, {"hello world", false}}));
    EXPECT_EQ(fixture->streams()[1].failure, "stream reached the maximum duration of 1500 ms");
}

TEST_F(StreamTest, ExceptionFaultsArriveAfterTheScriptedNumberOfEvents) {
    // Each exception type gets a fresh fixture, which is why stream index 0 is checked on every
    // pass.
    for (const std::string type : {"BadRequestException", "LimitExceededException", "InternalFailureException",
                                   "ConflictException", "ServiceUnavailableException"}) {
        // With 320 bytes per word, the first two events yield transcripts and the exception takes
        // the place of the third.
        const json fault = {{"kind", "exception"}, {"afterEvents", 2}, {"exception", type}, {"message", "boom"}};
        json stream = {{"fault", fault}};
        start({{"transcribe", {{"bytesPerWord", 320}, {"streams", json::array({stream})}}}});
        StreamClient c(fixture->port());
        c.start();
        sendEvents(c, 4);
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; })) << type;
        const StreamState s = c.state();
        ASSERT_EQ(s.messages.size(), 3u) << type;  // two transcripts, then the exception
        EXPECT_EQ(exceptionType(s), type);
        EXPECT_EQ(exceptionMessage(s), "boom");
        EXPECT_EQ(s.messages[2].headerString(":content-type"), "application/json");
        ASSERT_TRUE(fixture->waitForFinished(0, 5000));
        // The failure reason is "fault: " followed by the scripted exception type.
        EXPECT_EQ(fixture->streams()[0].failure, "fault: " + type);
    }
}

TEST_F(StreamTest, TransportFaultsDropResetAndGoAway) {
    // The three faults are used by the first three streams, one each, in list order.
    start({{"transcribe",
            {{"faults", {{{"kind", "drop"}, {"afterEvents", 1}},
                         {{"kind", "reset"}, {"afterEvents", 1}, {"errorCode", 8}},
                         {{"kind", "goaway"}, {"afterEvents", 1}, {"errorCode", 2}}}}}}});
    {
        StreamClient c(fixture->port());
        c.start();
        sendEvents(c, 1);
        // A drop closes the connection without an end of stream.
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.connectionClosed; }));
        EXPECT_FALSE(c.state().endStream);
    }
    {
        StreamClient c(fixture->port());
        c.start();
        sendEvents(c, 1);
        // A reset ends only this stream, and the client sees the scripted error code.
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.streamClosed; }));
        EXPECT_EQ(c.state().resetCode, 8u);
    }
    {
        StreamClient c(fixture->port());
        c.start();
        sendEvents(c, 1);
        // A goaway sends the scripted code and then closes the connection.
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.goaway && s.connectionClosed; }));
        EXPECT_EQ(c.state().goawayCode, 2u);
    }
    StreamClient c(fixture->port());  // the list is used up: a normal stream
    c.start();
    sendEvents(c, 10);
    // Ten events are 3200 bytes, one word, which is enough for the first transcript.
    ASSERT_TRUE(c.waitFor([](const StreamState& s) { return !s.messages.empty(); }));
    EXPECT_EQ(exceptionType(c.state()), "");
    const auto records = fixture->streams();
    EXPECT_EQ(records[0].failure, "fault: drop");
    EXPECT_EQ(records[1].failure, "fault: reset");
    EXPECT_EQ(records[2].failure, "fault: goaway");
}

TEST_F(StreamTest, StatusThrottleDelayAndSilenceAtTheStart) {
    // Four streams use the four faults in order: a 503 status, a throttle with 429, a 400 ms
    // delay, then silence.
    start({{"transcribe",
            {{"faults", {{{"kind", "status"}, {"status", 503}},
                         {{"kind", "throttle"}},
                         {{"kind", "delay"}, {"delayMs", 400}},
                         {{"kind", "silence"}}}}}}});
    {
        StreamClient c(fixture->port());
        c.start();
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
        EXPECT_EQ(c.state().status, 503);
        EXPECT_EQ(c.state().headers.at("x-amzn-errortype"), "ServiceUnavailableException");
    }
    {
        StreamClient c(fixture->port());
        c.start();
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.endStream; }));
        EXPECT_EQ(c.state().status, 429);
        EXPECT_EQ(c.state().headers.at("x-amzn-errortype"), "LimitExceededException");
    }
    {
        const auto begin = std::chrono::steady_clock::now();
        StreamClient c(fixture->port());
        c.start();
        sendEvents(c, 10);  // audio during the delay is answered once the response starts
        ASSERT_TRUE(c.waitFor([](const StreamState& s) { return s.messages.size() == 1; }));
        // A 350 ms lower bound for the 400 ms delay.
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(350));
        EXPECT_EQ(c.state().status, 200);
    }
    StreamClient c(fixture->port());
    c.start();
    sendEvents(c, 20);
    // Stream 3 (silence) still records all 6400 bytes even though it never answers.
    ASSERT_TRUE(fixture->waitForAudioBytes(3, 6400, 5000));  // received and recorded, never answered
    // A 300 ms wait with no response status shows that silence withholds even the headers.
    EXPECT_FALSE(c.waitFor([](const StreamState& s) { return s.status != 0; }, 300));
}

TEST_F(StreamTest, ClientResetIsRecordedAsTheEndOfTheStream) {
    start();
    auto c = std::make_unique<StreamClient>(fixture->port());
    c->start();
    sendEvents(*c, 2);
    ASSERT_TRUE(fixture->waitForAudioBytes(0, 640, 5000));
    c.reset();  // closes the connection
    ASSERT_TRUE(fixture->waitForFinished(0, 5000));
    // A client that closes the connection is recorded with the failure "connection closed", not as
    // a clean end.
    EXPECT_EQ(fixture->streams()[0].failure, "connection closed");
}

TEST_F(StreamTest, ManyConcurrentStreamsKeepTheirAudioApart) {
    // At 640 bytes per word, eight rounds of 320 bytes give each stream 2560 bytes.
    start({{"transcribe", {{"bytesPerWord", 640}}}});
    constexpr int kStreams = 8;
    std::vector<std::unique_ptr<StreamClient>> clients;
    std::vector<std::string> sent(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(std::make_unique<StreamClient>(fixture->port()));
        clients.back()->start();
        // Waiting for each stream before opening the next fixes record i to client i.
        ASSERT_TRUE(fixture->waitForStreams(i + 1, 5000));
    }
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < kStreams; ++i) {
            // The seed i*31 + round gives each stream and each round its own bytes, so audio from
            // one stream showing up in another would be detected.
            const std::string a = audio(320, static_cast<char>(i * 31 + round));
            clients[i]->sendAudio(a);
            sent[i] += a;
        }
    }
    for (auto& c : clients) c->sendEndFrame();
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_TRUE(clients[i]->waitFor([](const StreamState& s) { return s.endStream; }));
        EXPECT_EQ(fixture->streams()[i].audio, sent[i]);
        // Every stream, interleaved with the others, must still end on the final "hello world".
        EXPECT_EQ(clients[i]->transcripts().back(), (std::pair<std::string, bool>{"hello world", false}));
    }
}

}  // namespace
}  // namespace localaws::test
