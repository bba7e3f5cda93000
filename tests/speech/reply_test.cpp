// The reply path against the client doubles: the engine asked for with each voice, the
// language codes Translate is sent, retries of Translate, Polly and DescribeVoices, and the
// failures a pipeline reports (error lines, error messages to a client that asked for them,
// no secret anywhere).
#include "SpeechFixture.h"

#include <chrono>

#include "aws/LanguageCodes.h"
#include "speech/ServiceRetry.h"
#include "speech/Synthesis.h"

using nlohmann::json;
using namespace speechtest;

namespace {

// Starts from makeVoice and replaces its engine list, so a test can give each catalogue voice
// exactly the engines it needs. The engines are taken by value and moved in.
awswire::Voice voiceWith(const std::string& name, const std::string& language, std::vector<std::string> engines) {
    awswire::Voice voice = makeVoice(name, language);
    voice.supportedEngines = std::move(engines);
    return voice;
}

// A rate-limit failure: HTTP 429, the Throttling kind and retryable set. The tests expect "Rate
// exceeded" and the exception name in their error lines and client messages. Translate uses the
// default name, while Polly and DescribeVoices are given "ThrottlingException".
awswire::AwsError throttled(const char* name = "TooManyRequestsException") {
    awswire::AwsError error;
    error.responseCode = 429;
    error.exceptionName = name;
    error.message = "Rate exceeded";
    error.kind = awswire::ErrorKind::Throttling;
    error.retryable = true;
    return error;
}

// The exact error message a client that set wantErrors is expected to receive. The dump uses
// nlohmann::json's sorted key order, as do the caption strings below, so it compares equal only to
// a message with the same keys and values.
std::string errorJson(const char* service, const char* error, const std::string& message, bool retrying) {
    return json({{"type", "error"}, {"service", service}, {"error", error}, {"message", message}, {"retrying", retrying}})
        .dump();
}

// Each test gets its own transcription fake through streaming(), and deliver() makes each exchange
// synchronous, so outputs and log lines can be compared right after a call.
class Reply : public SpeechFixture {
protected:
    // Several tests install a short or long retry policy. Resetting it to the default before the
    // base teardown keeps that policy out of the next test.
    void TearDown() override {
        AwsServices::setRetryPolicy({});
        SpeechFixture::TearDown();
    }
    // A started pipeline with its first call open.
    AwsServices::Pipeline* streaming(const json& parameters) {
        // Unlike the ordering tests, this does not wait for the first call. deliver() drains the
        // service, so the call is open by the time outputs are read.
        AwsServices::Pipeline* pipeline = startPrepared(parameters);
        push(pipeline, "aa");
        // The factory numbers fakes in creation order, so the running count picks the one
        // belonging to this pipeline.
        service = factory->transcribe(created_++);
        return pipeline;
    }
    // The drain makes every reply to this event reach outputs before deliver returns. Without it,
    // the expectations after a deliver would race with the reply pool.
    void deliver(const awswire::TranscriptEvent& event) {
        service->sendTranscript(0, event);
        service->drain();
    }
    // Keeps only type 9 outputs, the JSON messages. Audio clips (type 4 in these tests) are left
    // out.
    std::vector<std::string> jsonOutputs() const {
        std::vector<std::string> texts;
        for (const Output& output : outputs.outputs())
            if (output.type == 9) texts.push_back(output.bytes);
        return texts;
    }
    // Only error-level lines. Warnings, info and debug lines are checked separately where a test
    // needs them.
    std::vector<std::string> errorLines() const { return log.texts(ILogger::kError); }

    // The fake transcription service of the pipeline most recently made by streaming(). It is
    // replaced on each call.
    std::shared_ptr<FakeTranscribeCore> service;

private:
    size_t created_ = 0;
};

// ---- engines ----

TEST(EngineRule, StandardWhenTheVoiceHasItElseNeuralElseItsFirstEngine) {
    // Each pair is an engine list and the engine asked for, where an empty string means no engine
    // in the request. Standard wins, then neural, then the first listed. For example,
    // {"long-form","generative"} has neither standard nor neural, so the result is "long-form".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"standard"}, ""},
        {{"neural", "standard"}, ""},
        {{"neural"}, "neural"},
        {{"generative", "long-form", "neural"}, "neural"},
        {{"long-form", "generative"}, "long-form"},
        {{}, ""},  // a catalogue without engine lists: the request as it always was
    };
    // The engine list is printed as JSON on a failure, so the failing case can be identified.
    for (const auto& [engines, expected] : cases) {
        EXPECT_EQ(AwsServices::synthesisEngineFor(engines), expected) << json(engines).dump();
    }
}

TEST_F(Reply, SynthesisAsksForAnEngineTheChosenVoiceHas) {
    // Kevin, the en-US default here, lacks the standard engine, and Danielle has neither standard
    // nor neural. Between them they cover every branch of the rule.
    factory->behaviour().voices = {
        voiceWith("Kevin", "en-US", {"neural"}),               // the default en-US voice has no standard engine
        voiceWith("Joanna", "en-US", {"neural", "standard"}),
        voiceWith("Ivy", "en-US", {"standard"}),
        voiceWith("Danielle", "en-US", {"long-form", "generative"}),
        voiceWith("Hannah", "de-AT", {"neural"}),
        voiceWith("Marlene", "de-DE", {"standard"}),
    };
    // A pipeline that speaks, so that it lists the voices.
    AwsServices::Pipeline* pipeline = startPrepared({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}}}});
    // synthesize chooses from the listed catalogue, so the test waits until this pipeline's
    // listing has answered.
    ASSERT_TRUE(pipeline->waitForVoices(kWaitMs));
    struct Case {
        const char* language;
        const char* voice;
        const char* chosen;
        const char* engine;
    };
    // An empty voice selects the language default. "kevin" resolving to Kevin shows the name
    // lookup ignores case. Joanna and Ivy have the standard engine, so their requests carry no
    // engine at all.
    const Case cases[] = {
        {"en-US", "", "Kevin", "neural"},   {"en-US", "kevin", "Kevin", "neural"},
        {"en-US", "Joanna", "Joanna", ""},  {"en-US", "Ivy", "Ivy", ""},
        {"en-US", "Danielle", "Danielle", "long-form"},
        {"de-AT", "", "Hannah", "neural"},  {"de-DE", "", "Marlene", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + "/" + c.voice);
        std::vector<uint8_t> clip;
        // A positive return means a clip was made. The last recorded request is therefore the one
        // made by this call.
        ASSERT_GT(AwsServices::synthesize(*pipeline, "hi", c.language, c.voice, clip), 0);
        // The lock is held for the rest of the iteration, while the fake's recorded requests are
        // read.
        std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
        const awswire::SynthesizeSpeechRequest& request = factory->behaviour().syntheses.back();
        EXPECT_EQ(request.voiceId, awswire::pollyVoiceIdForName(c.chosen));
        EXPECT_EQ(request.engine, c.engine);
        // 8000 is a PCM rate every engine accepts, so the rate does not change with the chosen
        // engine.
        EXPECT_EQ(request.sampleRate, "8000");  // a pcm rate of every engine
    }
    destroy(pipeline);
}

// ---- language codes ----

TEST_F(Reply, TranslateGetsItsOwnCodesAndCaptionsKeepTheClients) {
    // With wantText false and wantAudio false on both targets, only the two captions are sent.
    // There are no transcription lines and no clips.
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"},
                                                 {"wantText", false},
                                                 {"targets",
                                                  {{{"language", "de-DE"}, {"idx", 1}, {"wantAudio", false}},
                                                   {{"language", "fr-CA"}, {"idx", 2}, {"wantAudio", false}}}}});
    deliver(finalEvent("hi"));
    // The captions carry the client's codes, de-DE and fr-CA, while the fake's text prefix shows
    // the code Translate was sent: "de" for de-DE, but the full "fr-CA" for fr-CA.
    EXPECT_EQ(jsonOutputs(), (std::vector<std::string>{
                                 R"({"caption":{"languageCode":"de-DE","processor":"aws"},"subtype":"caption","text":"[de] hi","type":"text"})",
                                 R"({"caption":{"languageCode":"fr-CA","processor":"aws"},"subtype":"caption","text":"[fr-CA] hi","type":"text"})"}));
    {
        std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
        // The source en-US reaches Translate as "en" in every request.
        for (const auto& request : factory->behaviour().translations) EXPECT_EQ(request.sourceLanguageCode, "en");
    }
    destroy(pipeline);
}

// ---- retries ----

TEST_F(Reply, ThrottledOnceIsTriedAgainAndReported) {
    // The first call is throttled and every later one succeeds. The fake wraps the text in angle
    // brackets, and the transcript's leading space gives "< hi>".
    int translateCalls = 0;
    factory->behaviour().translate = [&](const awswire::TranslateTextRequest& request)
        -> awswire::Outcome<awswire::TranslateTextResult> {
        if (++translateCalls == 1) return throttled();
        return awswire::TranslateTextResult{"<" + request.text + ">", "", ""};
    };
    int synthesizeCalls = 0;
    // Only the first synthesis fails, with a retryable throttle, so the retry produces the clip.
    factory->behaviour().synthesizeFault = [&]() -> std::optional<awswire::AwsError> {
        if (++synthesizeCalls == 1) return throttled("ThrottlingException");
        return std::nullopt;
    };
    // The pipeline idx 4 differs from the target idx 1, which shows whose idx an error message
    // carries.
    AwsServices::Pipeline* pipeline = streaming(
        {{"source", "en-US"}, {"idx", 4}, {"wantText", false}, {"wantErrors", true}, {"targets", {{{"language", "de-DE"}, {"idx", 1}}}}});
    deliver(finalEvent("hi"));
    const std::vector<Output> sent = outputs.outputs();
    // The four outputs are the Translate retry notice, the caption, the Polly retry notice and the
    // clip (type 4), in that order.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].bytes, errorJson("translate", "TooManyRequestsException", "Rate exceeded", true));
    // An error message carries the pipeline's idx, 4, not the target's.
    EXPECT_EQ(sent[0].idx, 4);
    EXPECT_EQ(sent[1].bytes, R"({"caption":{"languageCode":"de-DE","processor":"aws"},"subtype":"caption","text":"< hi>","type":"text"})");
    EXPECT_EQ(sent[2].bytes, errorJson("polly", "ThrottlingException", "Rate exceeded", true));
    EXPECT_EQ(sent[3].type, 4);
    // One error line per service, marked "(retrying)". The successful retry adds no error line.
    EXPECT_EQ(errorLines(), (std::vector<std::string>{
                                "translate TranslateText failed for de-DE: TooManyRequestsException (HTTP 429): Rate exceeded (retrying)",
                                "polly SynthesizeSpeech failed for de-DE: ThrottlingException (HTTP 429): Rate exceeded (retrying)"}));
    // A success after failures ends the episode with an info line giving the failure count.
    EXPECT_TRUE(log.has(ILogger::kInfo, "translate for de-DE recovered after 1 failed call"));
    EXPECT_TRUE(log.has(ILogger::kInfo, "polly for de-DE recovered after 1 failed call"));
    destroy(pipeline);
}

TEST_F(Reply, ThrottledAlwaysGivesUpAfterThreeRetries) {
    // Three retries with millisecond waits keep this test fast. Each result then costs four
    // Translate calls.
    AwsServices::setRetryPolicy({3, std::chrono::milliseconds(2), std::chrono::milliseconds(10), std::chrono::seconds(30)});
    factory->behaviour().translate = [](const awswire::TranslateTextRequest&) -> awswire::Outcome<awswire::TranslateTextResult> {
        return throttled();
    };
    AwsServices::Pipeline* pipeline = streaming(
        {{"source", "en-US"}, {"wantText", false}, {"wantErrors", true}, {"targets", {{{"language", "de-DE"}, {"idx", 1}}}}});
    deliver(finalEvent("hi"));
    deliver(finalEvent("ho"));
    {
        std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
        // Two results, each tried once and retried three times: 2 × (1 + 3) = 8.
        EXPECT_EQ(factory->behaviour().translations.size(), 8u);  // 1 + 3 per result
    }
    const std::string again = errorJson("translate", "TooManyRequestsException", "Rate exceeded", true);
    const std::string givenUp = errorJson("translate", "TooManyRequestsException", "Rate exceeded", false);
    // For each result, three notices say retrying true, then one says false when it gives up.
    EXPECT_EQ(jsonOutputs(), (std::vector<std::string>{again, again, again, givenUp, again, again, again, givenUp}));
    // One line for the retries and one for giving up, for the whole episode.
    EXPECT_EQ(errorLines(), (std::vector<std::string>{
                                "translate TranslateText failed for de-DE: TooManyRequestsException (HTTP 429): Rate exceeded (retrying)",
                                "translate TranslateText failed for de-DE: TooManyRequestsException (HTTP 429): Rate exceeded"}));
    // The count line is expected only after destroy, because the episode of failures ends with the
    // pipeline.
    destroy(pipeline);
    // The count spans both results, 8 calls, because no success came between them.
    EXPECT_TRUE(log.has(ILogger::kInfo, "translate: 8 failed calls in a row until the pipeline ended, the last "
                                         "TooManyRequestsException"));
}

// The refusal is not retryable, so a single call is made and the client's message says retrying
// false.
TEST_F(Reply, RefusalsAreNotRetried) {
    factory->behaviour().translate = [](const awswire::TranslateTextRequest&) -> awswire::Outcome<awswire::TranslateTextResult> {
        return serviceError("UnsupportedLanguagePairException", "Unsupported language pair: en to zz.", false);
    };
    AwsServices::Pipeline* pipeline = streaming(
        {{"source", "en-US"}, {"wantErrors", true}, {"targets", {{{"language", "zz-ZZ"}, {"idx", 1}}}}});
    deliver(finalEvent("hi"));
    {
        std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
        EXPECT_EQ(factory->behaviour().translations.size(), 1u);
    }
    EXPECT_EQ(jsonOutputs().back(), errorJson("translate", "UnsupportedLanguagePairException",
                                              "Unsupported language pair: en to zz.", false));
    destroy(pipeline);
}

TEST_F(Reply, DestroyEndsTheWaitBeforeARetry) {
    // Waits of about 20 s mean any retry would outlast the bound checked below, unless destroy
    // ends the wait.
    AwsServices::setRetryPolicy({3, std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(60)});
    factory->behaviour().translate = [](const awswire::TranslateTextRequest&) -> awswire::Outcome<awswire::TranslateTextResult> {
        return throttled();
    };
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}}}});
    service->sendTranscript(0, finalEvent("hi"));
    // Waiting for the first failure's error line puts the pipeline inside its retry wait before
    // destroy is called.
    ASSERT_TRUE(log.waitForPrefix(ILogger::kError, "translate TranslateText failed"));
    const auto before = Clock::now();
    destroy(pipeline);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));  // the wait was 10-20 s
    std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
    // Still one call: after destroy, no retry was made.
    EXPECT_EQ(factory->behaviour().translations.size(), 1u);
}

// The listing is throttled once. The pipeline must still finish loading voices after the retry.
TEST_F(Reply, VoiceListingThrottledOnceStillPreparesThePipeline) {
    int calls = 0;
    factory->behaviour().describeFault = [&]() -> std::optional<awswire::AwsError> {
        if (++calls == 1) return throttled("ThrottlingException");
        return std::nullopt;
    };
    // create and start without audio: the listing starts with the pipeline, so no transcription is
    // needed.
    AwsServices::Pipeline* pipeline = create({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}}}});
    start(pipeline);
    ASSERT_TRUE(log.waitForPrefix(ILogger::kDebug, "loadSynVoices loaded"));
    // Two DescribeVoices calls: the throttled one and its successful retry.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(errorLines(), std::vector<std::string>{
                                "polly DescribeVoices failed: ThrottlingException (HTTP 429): Rate exceeded (retrying)"});
    destroy(pipeline);
}

// ---- what is reported, and to whom ----

TEST_F(Reply, WithoutWantErrorsTheClientGetsWhatItAlwaysGot) {
    // Only the zz-ZZ target is refused. de-DE always gets "ok", so its caption shows the pipeline
    // still works.
    factory->behaviour().translate = [](const awswire::TranslateTextRequest& request)
        -> awswire::Outcome<awswire::TranslateTextResult> {
        if (request.targetLanguageCode == "zz-ZZ") return serviceError("UnsupportedLanguagePairException", "no", false);
        return awswire::TranslateTextResult{"ok", "", ""};
    };
    // Absent, false and the string "yes" all leave errors unsent. Only these three settings are
    // tried, and each pipeline's de-DE caption is the only message.
    for (const json& wantErrors : {json(), json(false), json("yes")}) {
        SCOPED_TRACE(wantErrors.dump());
        json create = {{"source", "en-US"}, {"wantText", false},
                       {"targets", {{{"language", "zz-ZZ"}, {"idx", 1}}, {{"language", "de-DE"}, {"idx", 2}, {"wantAudio", false}}}}};
        // A null value means the key is left out of the request altogether.
        if (!wantErrors.is_null()) create["wantErrors"] = wantErrors;
        // A new pipeline for each setting. streaming() moves `service` to its fake, so deliver
        // uses the right one.
        AwsServices::Pipeline* pipeline = streaming(create);
        deliver(finalEvent("hi"));
        destroy(pipeline);
    }
    // Three captions, one per pipeline: the zz-ZZ failure sends nothing to a client that did not
    // ask for errors.
    EXPECT_EQ(jsonOutputs(), std::vector<std::string>(
                                 3, R"({"caption":{"languageCode":"de-DE","processor":"aws"},"subtype":"caption","text":"ok","type":"text"})"));
}

TEST_F(Reply, RepeatedFailuresLogOneLineAndTheCountWhenTheyEnd) {
    // Captured by reference, so switching it to false after three results makes the fourth call
    // succeed.
    bool refuse = true;
    factory->behaviour().translate = [&](const awswire::TranslateTextRequest&) -> awswire::Outcome<awswire::TranslateTextResult> {
        if (refuse) return serviceError("UnsupportedLanguagePairException", "no", false);
        return awswire::TranslateTextResult{"ok", "", ""};
    };
    AwsServices::Pipeline* pipeline = streaming(
        {{"source", "en-US"}, {"wantText", false}, {"wantErrors", true}, {"targets", {{{"language", "zz-ZZ"}, {"wantAudio", false}}}}});
    for (const char* word : {"a", "b", "c"}) deliver(finalEvent(word));
    refuse = false;
    deliver(finalEvent("d"));
    size_t reported = 0;
    // Counts the lines that begin with the Translate failure prefix (rfind at 0 tests for a
    // prefix).
    for (const std::string& line : errorLines()) reported += line.rfind("translate TranslateText failed", 0) == 0 ? 1 : 0;
    EXPECT_EQ(reported, 1u);
    // The recovery line gives the length of the episode: three refused calls.
    EXPECT_EQ(log.count(ILogger::kInfo, "translate for zz-ZZ recovered after 3 failed calls"), 1u);
    // Three error messages, one per refused result, then the caption of "d".
    EXPECT_EQ(jsonOutputs().size(), 4u);  // every failure reaches the client, then the caption
    destroy(pipeline);
}

// Failures that recur with every result: the operator reads one line for the pipeline and
// target (no line per result, none with the user's words at info level or above), and a
// client that asked for errors is told.
TEST_F(Reply, FailuresOfEveryResultAreToldOnce) {
    // type selects the reply path: 0 is translation, 1 is the companion, and 2 is accepted by
    // neither. clips is the number of type 4 outputs expected across three results.
    struct Case {
        const char* name;
        json targets;
        int type;
        bool emptyTranslations;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
        std::vector<std::string> messages;  // the client's error messages, in order
        size_t clips;
    };
    const std::string noVoice = errorJson("polly", "NoVoice", "no voice for language [it-IT]", false);
    const std::string empty = errorJson("translate", "EmptyTranslation", "the service returned an empty translation", false);
    // An unknown voice falls back to the language default, so clips still come: 3 for one target,
    // 6 for two. It is warned about and messaged once per target. The other cases fail every
    // result, so there are three messages, one error line and no clips.
    const Case cases[] = {
        {"UnknownVoice", {{{"language", "de-DE"}, {"idx", 1}, {"voice", "Nobody"}}}, 0, false,
         {"requested target voice 'Nobody' for de-DE cannot be found"}, {},
         {errorJson("polly", "UnknownVoice",
                    "Polly lists no voice 'Nobody' for de-DE: the language's default voice is used instead", false)},
         3},
        {"UnknownVoiceTwoTargets",
         {{{"language", "de-DE"}, {"voice", "Nobody"}, {"wantText", false}},
          {{"language", "fr-FR"}, {"voice", "Nobody"}, {"wantText", false}}},
         0, false,
         {"requested target voice 'Nobody' for de-DE cannot be found",
          "requested target voice 'Nobody' for fr-FR cannot be found"},
         {},
         {errorJson("polly", "UnknownVoice",
                    "Polly lists no voice 'Nobody' for de-DE: the language's default voice is used instead", false),
          errorJson("polly", "UnknownVoice",
                    "Polly lists no voice 'Nobody' for fr-FR: the language's default voice is used instead", false)},
         6},
        {"NoDefaultVoice", {{{"language", "it-IT"}, {"wantText", false}}}, 0, false, {},
         {"polly SynthesizeSpeech failed for it-IT: NoVoice: no voice for language [it-IT]"}, {noVoice, noVoice, noVoice}, 0},
        {"EmptyTranslations", {{{"language", "de-DE"}}}, 0, true, {},
         {"translate TranslateText failed for de-DE: EmptyTranslation (HTTP 200): the service returned an empty translation"},
         {empty, empty, empty}, 0},
        {"UnknownType", {{{"language", "de-DE"}}}, 2, false, {},
         {"pipeline Reply failed: UnknownType: type 2 selects neither translation (0) nor the companion (1)"},
         std::vector<std::string>(3, errorJson("pipeline", "UnknownType",
                                               "type 2 selects neither translation (0) nor the companion (1)", false)),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        outputs.clear();
        // c is captured by reference. It lives in the cases array for the whole loop, so the
        // reference stays valid while the pipeline runs.
        factory->behaviour().translate = [&c](const awswire::TranslateTextRequest& request)
            -> awswire::Outcome<awswire::TranslateTextResult> {
            return awswire::TranslateTextResult{c.emptyTranslations ? "" : "<" + request.text + ">", "", ""};
        };
        // The type comes from the case. UnknownType uses it to select no reply path at all.
        AwsServices::Pipeline* pipeline = streaming(
            {{"source", "en-US"}, {"wantText", false}, {"wantErrors", true}, {"type", c.type}, {"targets", c.targets}});
        // Three different results, so a line written per result would show up as repeated lines or
        // as the user's words.
        for (const char* words : {"alpha one", "bravo two", "charlie three"}) deliver(finalEvent(words));
        std::vector<std::string> messages;
        for (const std::string& text : jsonOutputs())
            if (text.find("\"type\":\"error\"") != std::string::npos) messages.push_back(text);
        EXPECT_EQ(messages, c.messages);
        size_t clips = 0;
        for (const Output& output : outputs.outputs()) clips += output.type == 4 ? 1 : 0;
        EXPECT_EQ(clips, c.clips);
        // Destroying the pipeline first puts lines written when it ends into the log before the
        // log is checked.
        destroy(pipeline);
        EXPECT_EQ(log.texts(ILogger::kWarning), c.warnings);
        EXPECT_EQ(errorLines(), c.errors);
        // A call that succeeds with a useless answer ends no episode: no "recovered" line per result.
        for (const std::string& line : log.texts(ILogger::kInfo))
            EXPECT_EQ(line.find("recovered"), std::string::npos) << line;
        // The user's words may appear only in debug lines. Every line at info level or above is
        // searched for them.
        for (const LogLine& line : log.entries()) {
            if (line.level == ILogger::kDebug) continue;
            for (const char* word : {"alpha", "bravo", "charlie"})
                EXPECT_EQ(line.text.find(word), std::string::npos) << line.text;
        }
    }
}

TEST_F(Reply, CompanionFailuresReachTheClient) {
    // The companion prints a reply whose response is a number where a string is expected. The
    // resulting parse error reaches the client as InvalidReply.
    AwsServices::Pipeline* pipeline = streaming({{"source", "en-US"},
                                                 {"wantText", false},
                                                 {"wantErrors", true},
                                                 {"type", 1},
                                                 {"cmd", companionPath() + " print '{\"response\":3}'"},
                                                 {"targets", {{{"language", "de-DE"}}}}});
    // The companion's standard error is captured and then discarded, so it does not clutter the
    // test output.
    testing::internal::CaptureStderr();
    deliver(finalEvent("hi"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(jsonOutputs(), std::vector<std::string>{errorJson(
                                 "companion", "InvalidReply", "[json.exception.type_error.302] type must be string, but is number",
                                 false)});
    destroy(pipeline);
}

// A refused signature echoes the canonical request: the session token, the signature and
// the secret key must reach neither the log, nor the client, nor standard error.
TEST_F(Reply, NoSecretInAnyReport) {
    // These are configured as the session token and the secret key, so any copy of them in an
    // output can be searched for.
    const std::string token = "IQoJb3JpZ2luX2VjEXAMPLETOKEN/with+base64==";
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    json configuration = baseConfiguration();
    configuration["settings"]["aws"]["authentication"]["secretKey"] = secret;
    configuration["settings"]["aws"]["authentication"]["sessionToken"] = token;
    reconfigure(configuration);
    awswire::AwsError refused;
    refused.responseCode = 403;
    refused.exceptionName = "InvalidSignatureException";
    // Only the first sentence is meant to go anywhere. The rest echoes a canonical request
    // containing the token, a signature and the secret.
    refused.message = "The request signature we calculated does not match the signature you provided.\n\n"
                      "The Canonical String for this request should have been\n'POST\n/\n\nhost:polly\n"
                      "x-amz-security-token:" + token + "\n' Signature=deadbeef key " + secret;
    refused.headers = {{"x-amzn-errortype", "InvalidSignatureException"}};
    refused.kind = awswire::ErrorKind::SignatureMismatch;
    // Both the voice listing and Translate fail with the same refusal.
    factory->behaviour().describeFault = [&]() -> std::optional<awswire::AwsError> { return refused; };
    factory->behaviour().translate = [&](const awswire::TranslateTextRequest&) -> awswire::Outcome<awswire::TranslateTextResult> {
        return refused;
    };

    // wantErrors is set, so the refusal must reach the client as well, in trimmed form.
    AwsServices::Pipeline* pipeline = create({{"source", "en-US"}, {"wantErrors", true}, {"targets", {{{"language", "de-DE"}}}}});
    testing::internal::CaptureStderr();
    start(pipeline);
    // After the refusal the listing ends with no voices.
    EXPECT_TRUE(log.waitFor(ILogger::kDebug, "loadSynVoices loaded 0 voices"));
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outputs.waitForCount(1));  // the error message comes by way of the pipeline's loop
    destroy(pipeline);

    // Only the first sentence goes anywhere: the canonical request after it reaches no output.
    EXPECT_EQ(stderrText, "");
    // Joins standard error, every log line and every client message, so each secret is searched
    // for once across all of them.
    std::string everything = stderrText;
    for (const LogLine& line : log.entries()) everything += line.text + "\n";
    for (const std::string& text : jsonOutputs()) everything += text + "\n";
    // The refusal is still reported by its first sentence, so removing the secrets has not removed
    // the report.
    EXPECT_NE(everything.find("polly DescribeVoices failed: InvalidSignatureException (HTTP 403): The request signature"),
              std::string::npos);
    EXPECT_FALSE(jsonOutputs().empty());
    for (const std::string& leak : {token, secret, std::string("deadbeef"), std::string("Canonical String")}) {
        EXPECT_EQ(everything.find(leak), std::string::npos) << leak << " in:\n" << everything;
    }
}

}  // namespace

namespace {

TEST_F(Reply, RequestTimeLimitsComeFromTheConfiguration) {
    struct Case {
        json translate;  // settings.aws.translate.requestTimeoutSecs; null: absent
        json polly;
        long translateMs;
        long pollyMs;
    };
    // Sizes are in seconds and limits in milliseconds. 5 becomes 5000 and 0.5 becomes 500. Zero,
    // negative and non-numeric values fall back to 30 s for Translate and 120 s for Polly. 1e9
    // seconds is capped at 86400000 ms, one day, while 90 becomes 90000.
    const Case cases[] = {
        {nullptr, nullptr, 30000, 120000},  // long enough for the largest request over a slow link
        {5, 0.5, 5000, 500},
        {0, -3, 30000, 120000},             // not positive: the default
        {"7", true, 30000, 120000},         // not a number: the default
        {1e9, 90, 86400000, 90000},         // at most a day
    };
    for (const Case& c : cases) {
        json configuration = baseConfiguration();
        if (!c.translate.is_null()) configuration["settings"]["aws"]["translate"]["requestTimeoutSecs"] = c.translate;
        if (!c.polly.is_null()) configuration["settings"]["aws"]["polly"]["requestTimeoutSecs"] = c.polly;
        reconfigure(configuration);
        // targets is null, so the pipeline starts nothing. Making it is enough for the factory to
        // record the configuration the clients were given.
        AwsServices::Pipeline* pipeline = create({{"source", "en-US"}, {"targets", nullptr}});
        const awswire::ClientConfiguration used = factory->lastConfiguration();
        EXPECT_EQ(used.translateRequestTimeoutMs, c.translateMs) << c.translate.dump();
        EXPECT_EQ(used.pollyRequestTimeoutMs, c.pollyMs) << c.polly.dump();
        destroy(pipeline);
    }
}

}  // namespace
