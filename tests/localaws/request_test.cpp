// Translate and Polly against the in-process emulator, over HTTP/1.1 and HTTP/2: the
// answers, the services' errors, signature checks and the per-request faults.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "TestClient.h"
#include "localaws/Fixture.h"

namespace localaws::test {
namespace {

using nlohmann::json;

// Every test runs twice, once per transport, each against its own emulator that start() creates;
// until start() is called the fixture is null, so port() must not be used before it.
class RequestTest : public ::testing::TestWithParam<bool> {  // the parameter: HTTP/2
protected:
    // The script sets per-service behaviour such as the Translate dictionary and the fault queues;
    // the default empty object leaves every service at its defaults.
    void start(json script = json::object()) {
        FixtureOptions o;
        o.script = std::move(script);
        fixture = std::make_unique<Fixture>(o);
        fixture->start();
    }
    uint16_t port() const { return fixture->port(); }
    bool h2() const { return GetParam(); }
    static std::string translateBody(const std::string& text, const std::string& source, const std::string& target) {
        return json{{"Text", text}, {"SourceLanguageCode", source}, {"TargetLanguageCode", target}}.dump();
    }
    // Checks an error the way an SDK reads it: the status, the x-amzn-errortype header up to its
    // first colon, and the JSON __type only when the body has one. Parsing with exceptions off
    // means a non-JSON body does not throw here.
    static void expectError(const HttpResult& r, long status, const std::string& type) {
        EXPECT_EQ(r.status, status) << r.body;
        const json body = json::parse(r.body, nullptr, false);
        const std::string header = r.headers.count("x-amzn-errortype") ? r.headers.at("x-amzn-errortype") : "";
        // With no colon, find gives npos and substr keeps the whole header, so both "Type" and
        // "Type:extra" compare as "Type".
        EXPECT_EQ(header.substr(0, header.find(':')), type) << r.body;
        if (body.contains("__type")) {
            EXPECT_EQ(body["__type"], type);
        }
    }
    std::unique_ptr<Fixture> fixture;
};

TEST_P(RequestTest, TranslateUsesTheDictionaryThenTheDefault) {
    // The dictionary key keeps its leading space, and the request below sends exactly that text.
    start({{"translate", {{"dictionary", {{"de", {{" hello world", "hallo welt"}}}}}}}});
    HttpResult r = translateText(port(), translateBody(" hello world", "en", "de"), h2());
    ASSERT_EQ(r.curlCode, 0);
    EXPECT_EQ(r.httpVersion, h2() ? CURL_HTTP_VERSION_2 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "application/x-amz-json-1.1");
    EXPECT_FALSE(r.headers.at("x-amzn-requestid").empty());
    EXPECT_EQ(json::parse(r.body),
              (json{{"TranslatedText", "hallo welt"}, {"SourceLanguageCode", "en"}, {"TargetLanguageCode", "de"}}));

    r = translateText(port(), translateBody(" good night", "en", "fr-CA"), h2());
    EXPECT_EQ(json::parse(r.body)["TranslatedText"], defaultTranslation(" good night", "en", "fr-CA"));
    // The default translation is the target code in brackets followed by the text as sent, so "
    // good night" to fr-CA becomes "[fr-CA]" + " good night".
    EXPECT_EQ(json::parse(r.body)["TranslatedText"], "[fr-CA] good night");
    r = translateText(port(), translateBody("same", "en", "en"), h2());
    EXPECT_EQ(json::parse(r.body)["TranslatedText"], "same");
    // With auto as the source, the answer reports the detected language, which is expected to be
    // en for this text.
    r = translateText(port(), translateBody("hi", "auto", "de"), h2());
    EXPECT_EQ(json::parse(r.body)["SourceLanguageCode"], "en");
    // All four requests above count, including the ones answered from the default rather than the
    // dictionary.
    EXPECT_EQ(fixture->requestCount("TranslateText"), 4u);
}

// Each rule of TranslateText, refused and accepted.
TEST_P(RequestTest, TranslateAppliesTheServiceRules) {
    start();
    struct Case {
        std::string body;
        long status;
        std::string type;  // "" when accepted
    };
    const std::string longest(10000, 'a');
    // The limit is in bytes, not characters: 5000 two-byte characters fill exactly 10000 bytes and
    // pass, while one more ASCII byte makes 10001 and is refused although that is only 5001
    // characters.
    std::string twoByte;  // 5000 two-byte characters: 10000 bytes
    for (int i = 0; i < 5000; ++i) twoByte += "\xc3\xa4";
    const std::vector<Case> cases = {
        // Only the codes of the supported-languages table; a regional form of a listed language is refused.
        {translateBody("hi", "en", "de"), 200, ""},
        {translateBody("hi", "en", "fr-CA"), 200, ""},
        {translateBody("hi", "en", "zh-TW"), 200, ""},
        {translateBody("hi", "en", "de-DE"), 400, "UnsupportedLanguagePairException"},
        {translateBody("hi", "en-US", "de"), 400, "UnsupportedLanguagePairException"},
        {translateBody("hi", "xx", "de"), 400, "UnsupportedLanguagePairException"},
        {translateBody("hi", "en", "qq-QQ"), 400, "UnsupportedLanguagePairException"},
        {translateBody("hi", "en", "auto"), 400, "UnsupportedLanguagePairException"},
        {translateBody("hi", "english", "de"), 400, "ValidationException"},
        // auto detects the source; source and target may be the same.
        {translateBody("hi", "auto", "de"), 200, ""},
        {translateBody("hi", "de", "de"), 200, ""},
        // Text: 1 to 10000 bytes.
        {translateBody("", "en", "de"), 400, "ValidationException"},
        {translateBody(longest, "en", "de"), 200, ""},
        {translateBody(longest + "a", "en", "de"), 400, "TextSizeLimitExceededException"},
        {translateBody(twoByte, "en", "de"), 200, ""},
        {translateBody(twoByte + "a", "en", "de"), 400, "TextSizeLimitExceededException"},
        {json{{"Text", "hi"}, {"TargetLanguageCode", "de"}}.dump(), 400, "ValidationException"},
        {"{not json", 400, "SerializationException"},
    };
    // The trace prints at most the first 80 characters of a body, so a 10000-byte case does not
    // flood a failure message.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body.substr(0, 80));
        const HttpResult r = translateText(port(), k.body, h2());
        // Accepted cases check only the status; refused ones go through expectError with the
        // case's own status.
        if (k.type.empty()) EXPECT_EQ(r.status, 200) << r.body;
        else expectError(r, k.status, k.type);
    }
    // Even a refused language pair is expected to echo both codes as sent in its error body.
    const json refused = json::parse(translateText(port(), translateBody("hi", "en", "de-DE"), h2()).body);
    EXPECT_EQ(refused["SourceLanguageCode"], "en");
    EXPECT_EQ(refused["TargetLanguageCode"], "de-DE");
}

// Each Signing below changes one field of the default signing, so every case breaks exactly one
// check.
TEST_P(RequestTest, SignatureChecksOnTranslateAndPolly) {
    start();
    Signing wrongSecret;
    wrongSecret.secretKey = "wrong";
    HttpResult r = translateText(port(), translateBody("hi", "en", "de"), h2(), wrongSecret);
    expectError(r, 403, "InvalidSignatureException");
    EXPECT_EQ(json::parse(r.body)["message"].get<std::string>().rfind(
                  "The request signature we calculated does not match the signature you provided.", 0),
              0u);
    Signing unknown;
    unknown.accessKey = "AKIDNOBODY";
    expectError(synthesizeSpeech(port(), R"({"OutputFormat":"pcm","Text":"x","VoiceId":"Joanna"})", h2(), unknown), 403,
                "UnrecognizedClientException");
    Signing stale;
    // A signature ten minutes old is expected to be refused as expired.
    stale.epochMs = nowMs() - 10 * 60 * 1000;
    r = describeVoices(port(), "", h2(), stale);
    expectError(r, 403, "InvalidSignatureException");
    EXPECT_EQ(json::parse(r.body)["message"].get<std::string>().rfind("Signature expired", 0), 0u);
    Signing wrongService;
    wrongService.service = "polly";
    // A Translate request signed for the polly service scope must fail the signature check.
    expectError(translateText(port(), translateBody("hi", "en", "de"), h2(), wrongService), 403, "InvalidSignatureException");
    Signing unsigned_;
    unsigned_.sign = false;
    expectError(describeVoices(port(), "", h2(), unsigned_), 403, "MissingAuthenticationTokenException");
    // Refused requests still count.
    EXPECT_EQ(fixture->requestCount("DescribeVoices"), 2u);
}

// The default voice list must cover at least these languages and give each voice its string fields
// and an engine array.
TEST_P(RequestTest, DescribeVoicesListsRealVoicesAndFilters) {
    start();
    HttpResult r = describeVoices(port(), "", h2());
    ASSERT_EQ(r.status, 200);
    const json voices = json::parse(r.body)["Voices"];
    std::set<std::string> languages;
    for (const auto& v : voices) {
        languages.insert(v["LanguageCode"].get<std::string>());
        for (const char* key : {"Id", "Name", "LanguageCode", "LanguageName", "Gender"}) EXPECT_TRUE(v[key].is_string());
        EXPECT_TRUE(v["SupportedEngines"].is_array());
    }
    for (const char* lang : {"en-US", "en-GB", "de-DE", "fr-FR", "es-ES", "es-US", "it-IT", "ja-JP", "pt-BR"})
        EXPECT_TRUE(languages.count(lang)) << lang;

    // Fetches the list for a query string and returns the set of voice Ids; a non-200 answer fails
    // the test but still returns whatever Ids the body held.
    auto ids = [&](const std::string& query) {
        const HttpResult res = describeVoices(port(), query, h2());
        EXPECT_EQ(res.status, 200) << query << " " << res.body;
        std::set<std::string> out;
        const json listed = json::parse(res.body);
        for (const auto& v : listed["Voices"]) out.insert(v["Id"].get<std::string>());
        return out;
    };
    const std::set<std::string> german = ids("LanguageCode=de-DE");
    EXPECT_EQ(german, (std::set<std::string>{"Vicki", "Marlene", "Hans", "Daniel"}));
    // %2D is the percent-encoding of '-', so this query must select the same voices as the plain
    // one.
    EXPECT_EQ(ids("LanguageCode=de%2DDE"), german);  // query values are read decoded, as the service reads them
    // Voices without the standard engine, as the service lists them.
    const std::set<std::string> standard = ids("Engine=standard");
    for (const char* voice : {"Kevin", "Danielle", "Ruth", "Hannah", "Arlet", "Hala"}) EXPECT_FALSE(standard.count(voice)) << voice;
    EXPECT_TRUE(standard.count("Joanna"));
    // Filters combine: only voices that match both the language and the engine are listed.
    EXPECT_EQ(ids("LanguageCode=en-US&Engine=long-form"), (std::set<std::string>{"Danielle", "Gregory", "Ruth"}));
    // A bilingual voice is listed under its additional language only when asked for.
    EXPECT_TRUE(ids("LanguageCode=hi-IN").empty());
    EXPECT_EQ(ids("LanguageCode=hi-IN&IncludeAdditionalLanguageCodes=true"), (std::set<std::string>{"Aditi", "Kajal"}));
    // Aditi's own language is en-IN here, since it is listed for en-IN without the flag and for
    // hi-IN only with it.
    EXPECT_TRUE(ids("LanguageCode=en-IN").count("Aditi"));

    // Refused values: an unknown engine, a bare language code without region, a flag that is not
    // true or false, and any NextToken.
    expectError(describeVoices(port(), "Engine=turbo", h2()), 400, "ValidationException");
    expectError(describeVoices(port(), "LanguageCode=de", h2()), 400, "ValidationException");
    expectError(describeVoices(port(), "IncludeAdditionalLanguageCodes=yes", h2()), 400, "ValidationException");
    expectError(describeVoices(port(), "NextToken=abc", h2()), 400, "InvalidNextTokenException");
}

TEST_P(RequestTest, SynthesizeSpeechReturnsTheDeterministicPcm) {
    start();
    HttpResult r = synthesizeSpeech(port(), R"({"OutputFormat":"pcm","SampleRate":"8000","Text":"hallo welt","VoiceId":"Vicki"})", h2());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "audio/pcm");
    // The billed character count is the length of "hallo welt", 10.
    EXPECT_EQ(r.headers.at("x-amzn-requestcharacters"), "10");
    EXPECT_EQ(r.body, synthesizePcm("hallo welt", "Vicki", 8000));
    // At 8000 Hz with two bytes per sample and 100 + 60 * 10 = 700 ms, the body is 2 * 8000 * 700
    // / 1000 = 11200 bytes.
    EXPECT_EQ(r.body.size(), 2u * 8000 * (100 + 60 * 10) / 1000);  // 0.1 s + 0.06 s per character
    r = synthesizeSpeech(port(), R"({"OutputFormat":"pcm","Text":"hi","VoiceId":"Joanna"})", h2());
    // Without SampleRate the expected output is the one at 16000 Hz.
    EXPECT_EQ(r.body, synthesizePcm("hi", "Joanna", 16000));
    // The voice changes the samples, so two voices never share audio for the same text.
    EXPECT_NE(synthesizePcm("hi", "Joanna", 16000), synthesizePcm("hi", "Matthew", 16000));
}

// Each rule of SynthesizeSpeech, refused and accepted.
TEST_P(RequestTest, SynthesizeSpeechAppliesPollysRules) {
    start();
    // An empty brace argument for extra makes a null json, hence the check before update; keys in
    // extra overwrite those of the base body.
    auto speech = [](const std::string& voice, json extra = json::object(), const std::string& text = "x") {
        json body = {{"OutputFormat", "pcm"}, {"Text", text}, {"VoiceId", voice}};
        if (!extra.is_null()) body.update(extra);
        return body.dump();
    };
    const std::string billedMost(3000, 'a');
    // Each empty break tag adds 8 characters to the text but nothing to the billed count.
    auto ssml = [](const std::string& words, int breaks) {
        std::string text = "<speak>" + words;
        for (int i = 0; i < breaks; ++i) text += "<break/>";
        return text + "</speak>";
    };
    // 7 characters of opening tag, 3000 letters, 373 * 8 = 2984 of breaks and 8 of closing tag
    // make 5999, one under the 6000 limit.
    const std::string ssmlMost = ssml(billedMost, 373);  // 5999 characters, 3000 billed
    struct Case {
        std::string body;
        std::string type;  // "" when accepted
    };
    const std::vector<Case> cases = {
        // Without Engine a request is for the standard engine.
        {speech("Joanna"), ""},
        {speech("Kevin"), "EngineNotSupportedException"},
        {speech("Danielle"), "EngineNotSupportedException"},
        {speech("Hannah"), "EngineNotSupportedException"},
        {speech("Kevin", {{"Engine", "neural"}}), ""},
        {speech("Danielle", {{"Engine", "generative"}}), ""},
        {speech("Danielle", {{"Engine", "long-form"}}), ""},
        {speech("Hans", {{"Engine", "neural"}}), "EngineNotSupportedException"},
        {speech("Hans", {{"Engine", "standard"}}), ""},
        {speech("Joanna", {{"Engine", "turbo"}}), "ValidationException"},
        // pcm: 8000 or 16000 on every engine.
        {speech("Joanna", {{"SampleRate", "8000"}}), ""},
        {speech("Kevin", {{"Engine", "neural"}, {"SampleRate", "16000"}}), ""},
        {speech("Joanna", {{"SampleRate", "22050"}}), "InvalidSampleRateException"},
        {speech("Kevin", {{"Engine", "neural"}, {"SampleRate", "24000"}}), "InvalidSampleRateException"},
        // Text: at most 6000 characters, of which at most 3000 billed (SSML tags are not billed).
        {speech("Joanna", {}, billedMost), ""},
        {speech("Joanna", {}, billedMost + "a"), "TextLengthExceededException"},
        {speech("Joanna", {{"TextType", "ssml"}}, ssmlMost), ""},
        {speech("Joanna", {{"TextType", "ssml"}}, ssml(billedMost + "a", 0)), "TextLengthExceededException"},
        {speech("Joanna", {{"TextType", "ssml"}}, ssml("a", 750)), "TextLengthExceededException"},  // 6016, 1 billed
        {speech("Joanna", {{"TextType", "xml"}}), "ValidationException"},
        // LanguageCode: one of Polly's codes; a bilingual voice takes either of its languages.
        {speech("Aditi", {{"LanguageCode", "hi-IN"}}), ""},
        {speech("Aditi", {{"LanguageCode", "en-IN"}}), ""},
        {speech("Aditi", {{"LanguageCode", "hi"}}), "ValidationException"},
        // The voice, the format and the required members.
        {speech("Nobody"), "ValidationException"},
        {R"({"OutputFormat":"wav","Text":"x","VoiceId":"Joanna"})", "ValidationException"},
        {R"({"OutputFormat":"mp3","Text":"x","VoiceId":"Joanna"})", "ValidationException"},
        {R"({"Text":"x","VoiceId":"Joanna"})", "ValidationException"},
    };
    // Every refusal in the table is expected as a 400 with a string message; only the type differs
    // per case.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body.substr(0, 100));
        const HttpResult r = synthesizeSpeech(port(), k.body, h2());
        if (k.type.empty()) {
            EXPECT_EQ(r.status, 200) << r.body;
            continue;
        }
        expectError(r, 400, k.type);
        EXPECT_TRUE(json::parse(r.body)["message"].is_string());
    }
    // Without Engine, Kevin is checked against the standard engine, which the message names.
    const HttpResult refused = synthesizeSpeech(port(), speech("Kevin"), h2());
    EXPECT_EQ(json::parse(refused.body)["message"], "This voice does not support the selected engine: standard");
    const HttpResult tagged = synthesizeSpeech(port(), speech("Joanna", {{"TextType", "ssml"}}, "<speak>hallo</speak>"), h2());
    EXPECT_EQ(tagged.headers.at("x-amzn-requestcharacters"), "5");  // the tags are not billed
}

// Faults form a queue per service and are used strictly in order; count 2 makes one entry serve
// two requests before the next is reached.
TEST_P(RequestTest, RequestFaultsAreConsumedInOrder) {
    start({{"translate", {{"faults", {{{"kind", "status"}, {"status", 500}, {"count", 2}}, {{"kind", "throttle"}}}}}},
           {"polly", {{"faults", {{{"kind", "throttle"}, {"operation", "SynthesizeSpeech"}},
                                   {{"kind", "exception"}, {"exception", "ServiceFailureException"}}}}}}});
    const std::string body = translateBody("hi", "en", "de");
    // Trace of the Translate queue: two 500s from the counted status fault, then the throttle,
    // then the queue is empty and the fourth request succeeds.
    expectError(translateText(port(), body, h2()), 500, "InternalServerException");
    expectError(translateText(port(), body, h2()), 500, "InternalServerException");
    expectError(translateText(port(), body, h2()), 429, "TooManyRequestsException");
    EXPECT_EQ(translateText(port(), body, h2()).status, 200);

    // The first Polly fault is bound to SynthesizeSpeech, and the unbound exception fault waits
    // behind it, so DescribeVoices gets no fault until the throttle is used.
    EXPECT_EQ(describeVoices(port(), "", h2()).status, 200);  // waits for its operation
    const std::string speech = R"({"OutputFormat":"pcm","Text":"x","VoiceId":"Joanna"})";
    expectError(synthesizeSpeech(port(), speech, h2()), 429, "ThrottlingException");
    // Once the throttle is consumed, the exception fault is at the head and applies to whichever
    // Polly operation comes next.
    expectError(describeVoices(port(), "", h2()), 500, "ServiceFailureException");
    EXPECT_EQ(synthesizeSpeech(port(), speech, h2()).status, 200);
}

TEST_P(RequestTest, DelaySilenceAndDroppedConnections) {
    // Three faults, one per request: a 400 ms delay, an answer that never comes, and a closed
    // connection; a fourth request finds the queue empty.
    start({{"translate", {{"faults", {{{"kind", "delay"}, {"delayMs", 400}}, {{"kind", "silence"}}, {{"kind", "drop"}}}}}}});
    const std::string body = translateBody("hi", "en", "de");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(translateText(port(), body, h2()).status, 200);
    // 350 ms rather than 400 leaves slack for timer resolution while still proving the delay
    // happened.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(350));
    Signing shortWait;
    shortWait.timeoutMs = 500;
    // Silence sends no response at all, so only the client's 500 ms limit ends this request.
    EXPECT_EQ(translateText(port(), body, h2(), shortWait).curlCode, CURLE_OPERATION_TIMEDOUT);
    const HttpResult dropped = translateText(port(), body, h2());
    EXPECT_NE(dropped.curlCode, 0);
    // A dropped connection yields a transport error and no HTTP status at all.
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(translateText(port(), body, h2()).status, 200);
}

TEST_P(RequestTest, ResetAndGoAwayFailTheRequest) {
    // Both faults must fail the request on either transport; the third request shows they were
    // consumed one each.
    start({{"polly", {{"faults", {{{"kind", "reset"}}, {{"kind", "goaway"}}}}}}});
    EXPECT_NE(describeVoices(port(), "", h2()).curlCode, 0);
    EXPECT_NE(describeVoices(port(), "", h2()).curlCode, 0);
    EXPECT_EQ(describeVoices(port(), "", h2()).status, 200);
}

TEST_P(RequestTest, UnknownRoutesAndOperations) {
    start();
    Signing polly, translate;
    polly.service = "polly";
    translate.service = "translate";
    // A path that is no operation is answered 404, while a known endpoint with an unknown target
    // is a 400; both use the same error type.
    expectError(sendRequest(port(), "GET", "/nothing", {}, "", polly, h2()), 404,
                "UnknownOperationException");
    expectError(sendRequest(port(), "POST", "/",
                            {{"content-type", "application/x-amz-json-1.1"},
                             {"x-amz-target", "AWSShineFrontendService_20170701.ListTerminologies"}},
                            "{}", translate, h2()),
                400, "UnknownOperationException");
}

// The name generator makes the two instances show as Http2 and Http1 in test names.
INSTANTIATE_TEST_SUITE_P(Transports, RequestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace localaws::test
