// Translate and Polly against the in-process emulator, over HTTP/1.1 and HTTP/2: the
// answers, the services' errors, signature checks and the per-request faults.
#include <gtest/gtest.h>

#include <chrono>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "TestClient.h"
#include "localaws/Fixture.h"

namespace localaws::test {
namespace {

using nlohmann::json;

// Each test builds its own emulator with its own script, then runs once over HTTP/1.1 and once
// over HTTP/2.
class RequestTest : public ::testing::TestWithParam<bool> {  // the parameter: HTTP/2
protected:
    // Must be called before port(). The script sets dictionaries and fault lists, and the default
    // empty object means no script.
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
    // The error type is checked in the x-amzn-errortype header, up to its first colon. The body's
    // __type is compared only when the body is JSON and has that field; parsing without exceptions
    // means a non-JSON body just skips that check.
    static void expectError(const HttpResult& r, long status, const std::string& type) {
        EXPECT_EQ(r.status, status) << r.body;
        const json body = json::parse(r.body, nullptr, false);
        const std::string header = r.headers.count("x-amzn-errortype") ? r.headers.at("x-amzn-errortype") : "";
        EXPECT_EQ(header.substr(0, header.find(':')), type) << r.body;
        if (body.contains("__type")) {
            EXPECT_EQ(body["__type"], type);
        }
    }
    std::unique_ptr<Fixture> fixture;
};

TEST_P(RequestTest, TranslateUsesTheDictionaryThenTheDefault) {
    // The dictionary key includes its leading space, so only that exact text maps to "hallo welt".
    start({{"translate", {{"dictionary", {{"de-DE", {{" hello world", "hallo welt"}}}}}}}});
    HttpResult r = translateText(port(), translateBody(" hello world", "en-US", "de-DE"), h2());
    ASSERT_EQ(r.curlCode, 0);
    EXPECT_EQ(r.httpVersion, h2() ? CURL_HTTP_VERSION_2 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "application/x-amz-json-1.1");
    EXPECT_FALSE(r.headers.at("x-amzn-requestid").empty());
    EXPECT_EQ(json::parse(r.body),
              (json{{"TranslatedText", "hallo welt"}, {"SourceLanguageCode", "en-US"}, {"TargetLanguageCode", "de-DE"}}));

    // Text missing from the dictionary gets the default, which is the target code in brackets
    // followed by the text unchanged, leading space included.
    r = translateText(port(), translateBody(" good night", "en-US", "fr-FR"), h2());
    EXPECT_EQ(json::parse(r.body)["TranslatedText"], defaultTranslation(" good night", "en-US", "fr-FR"));
    EXPECT_EQ(json::parse(r.body)["TranslatedText"], "[fr-FR] good night");
    // When source and target are the same, the text comes back untouched.
    r = translateText(port(), translateBody("same", "en", "en"), h2());
    EXPECT_EQ(json::parse(r.body)["TranslatedText"], "same");
    EXPECT_EQ(fixture->requestCount("TranslateText"), 3u);
}

TEST_P(RequestTest, TranslateRefusesWhatTheServiceRefuses) {
    start();
    struct Case {
        std::string body;
        long status;
        std::string type;
    };
    // These cases cover an empty text, 10001 characters, an unknown source ("xx"), an unknown
    // target ("qq-QQ"), a malformed code ("english"), a missing source field and a body that is
    // not JSON.
    const std::vector<Case> cases = {
        {translateBody("", "en", "de"), 400, "ValidationException"},
        {translateBody(std::string(10001, 'a'), "en", "de"), 400, "TextSizeLimitExceededException"},
        {translateBody("hi", "xx", "de"), 400, "UnsupportedLanguagePairException"},
        {translateBody("hi", "en", "qq-QQ"), 400, "UnsupportedLanguagePairException"},
        {translateBody("hi", "english", "de"), 400, "ValidationException"},
        {json{{"Text", "hi"}, {"TargetLanguageCode", "de"}}.dump(), 400, "ValidationException"},
        {"{not json", 400, "SerializationException"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body.substr(0, 60));
        expectError(translateText(port(), k.body, h2()), k.status, k.type);
    }
    // 10000 characters are still accepted, which puts the limit exactly between this case and the
    // 10001-character one.
    EXPECT_EQ(translateText(port(), translateBody(std::string(10000, 'a'), "en", "de"), h2()).status, 200);
}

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
    // The signature is dated ten minutes back, which the emulator rejects as expired.
    stale.epochMs = nowMs() - 10 * 60 * 1000;
    r = describeVoices(port(), "", h2(), stale);
    expectError(r, 403, "InvalidSignatureException");
    EXPECT_EQ(json::parse(r.body)["message"].get<std::string>().rfind("Signature expired", 0), 0u);
    Signing wrongService;
    // The request is signed for the polly service but sent to Translate.
    wrongService.service = "polly";
    expectError(translateText(port(), translateBody("hi", "en", "de"), h2(), wrongService), 403, "InvalidSignatureException");
    Signing unsigned_;
    unsigned_.sign = false;
    expectError(describeVoices(port(), "", h2(), unsigned_), 403, "MissingAuthenticationTokenException");
    // Refused requests still count.
    EXPECT_EQ(fixture->requestCount("DescribeVoices"), 2u);
}

TEST_P(RequestTest, DescribeVoicesListsRealVoicesAndFilters) {
    start();
    HttpResult r = describeVoices(port(), "", h2());
    ASSERT_EQ(r.status, 200);
    const json voices = json::parse(r.body)["Voices"];
    std::set<std::string> languages;
    for (const auto& v : voices) {
        languages.insert(v["LanguageCode"].get<std::string>());
        // Every voice must carry these fields as strings and SupportedEngines as an array.
        for (const char* key : {"Id", "Name", "LanguageCode", "LanguageName", "Gender"}) EXPECT_TRUE(v[key].is_string());
        EXPECT_TRUE(v["SupportedEngines"].is_array());
    }
    for (const char* lang : {"en-US", "en-GB", "de-DE", "fr-FR", "es-ES", "es-US", "it-IT", "ja-JP", "pt-BR"})
        EXPECT_TRUE(languages.count(lang)) << lang;
    // The query filters the list by language. The result must not be empty, and no other language
    // may appear in it.
    r = describeVoices(port(), "LanguageCode=de-DE", h2());
    const json german = json::parse(r.body)["Voices"];
    ASSERT_FALSE(german.empty());
    for (const auto& v : german) EXPECT_EQ(v["LanguageCode"], "de-DE");
}

TEST_P(RequestTest, SynthesizeSpeechReturnsTheDeterministicPcm) {
    start();
    HttpResult r = synthesizeSpeech(port(), R"({"OutputFormat":"pcm","SampleRate":"8000","Text":"hallo welt","VoiceId":"Vicki"})", h2());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "audio/pcm");
    EXPECT_EQ(r.headers.at("x-amzn-requestcharacters"), "10");
    EXPECT_EQ(r.body, synthesizePcm("hallo welt", "Vicki", 8000));
    // For 10 characters at 8000 Hz: 2 bytes × 8000 × 700 ms / 1000 = 11200 bytes.
    EXPECT_EQ(r.body.size(), 2u * 8000 * (100 + 60 * 10) / 1000);  // 0.1 s + 0.06 s per character
    r = synthesizeSpeech(port(), R"({"OutputFormat":"pcm","Text":"hi","VoiceId":"Joanna"})", h2());
    // Without SampleRate, the output matches PCM at 16000 Hz.
    EXPECT_EQ(r.body, synthesizePcm("hi", "Joanna", 16000));
    // The voice changes the samples, not only their length.
    EXPECT_NE(synthesizePcm("hi", "Joanna", 16000), synthesizePcm("hi", "Matthew", 16000));
}

TEST_P(RequestTest, SynthesizeSpeechRefusesWhatPollyRefuses) {
    start();
    struct Case {
        std::string body;
        std::string type;
    };
    // The cases are: an unknown voice, a 22050 Hz rate, 3001 characters, wav and mp3 formats, a
    // missing OutputFormat, and the neural engine asked of a voice that does not support it.
    const std::vector<Case> cases = {
        {R"({"OutputFormat":"pcm","Text":"x","VoiceId":"Nobody"})", "ValidationException"},
        {R"({"OutputFormat":"pcm","SampleRate":"22050","Text":"x","VoiceId":"Joanna"})", "InvalidSampleRateException"},
        {json{{"OutputFormat", "pcm"}, {"Text", std::string(3001, 'a')}, {"VoiceId", "Joanna"}}.dump(), "TextLengthExceededException"},
        {R"({"OutputFormat":"wav","Text":"x","VoiceId":"Joanna"})", "ValidationException"},
        {R"({"OutputFormat":"mp3","Text":"x","VoiceId":"Joanna"})", "ValidationException"},
        {R"({"Text":"x","VoiceId":"Joanna"})", "ValidationException"},
        {R"({"OutputFormat":"pcm","Text":"x","VoiceId":"Hans","Engine":"neural"})", "EngineNotSupportedException"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body.substr(0, 80));
        const HttpResult r = synthesizeSpeech(port(), k.body, h2());
        expectError(r, 400, k.type);
        EXPECT_TRUE(json::parse(r.body)["message"].is_string());
    }
}

TEST_P(RequestTest, RequestFaultsAreConsumedInOrder) {
    // Translate gets two 500s, then a throttle. Polly's throttle is bound to SynthesizeSpeech, and
    // its exception fault applies to whichever Polly request comes next.
    start({{"translate", {{"faults", {{{"kind", "status"}, {"status", 500}, {"count", 2}}, {{"kind", "throttle"}}}}}},
           {"polly", {{"faults", {{{"kind", "throttle"}, {"operation", "SynthesizeSpeech"}},
                                   {{"kind", "exception"}, {"exception", "ServiceFailureException"}}}}}}});
    const std::string body = translateBody("hi", "en", "de");
    expectError(translateText(port(), body, h2()), 500, "InternalServerException");
    expectError(translateText(port(), body, h2()), 500, "InternalServerException");
    // Translate reports its throttle as TooManyRequestsException, while Polly's, below, is
    // ThrottlingException.
    expectError(translateText(port(), body, h2()), 429, "TooManyRequestsException");
    EXPECT_EQ(translateText(port(), body, h2()).status, 200);

    EXPECT_EQ(describeVoices(port(), "", h2()).status, 200);  // waits for its operation
    const std::string speech = R"({"OutputFormat":"pcm","Text":"x","VoiceId":"Joanna"})";
    expectError(synthesizeSpeech(port(), speech, h2()), 429, "ThrottlingException");
    // The exception fault is not bound to an operation, so the DescribeVoices call right after the
    // throttle consumes it.
    expectError(describeVoices(port(), "", h2()), 500, "ServiceFailureException");
    EXPECT_EQ(synthesizeSpeech(port(), speech, h2()).status, 200);
}

TEST_P(RequestTest, DelaySilenceAndDroppedConnections) {
    // The faults are consumed one per request, in order: a 400 ms delay, then a silence, then a
    // dropped connection.
    start({{"translate", {{"faults", {{{"kind", "delay"}, {"delayMs", 400}}, {{"kind", "silence"}}, {{"kind", "drop"}}}}}}});
    const std::string body = translateBody("hi", "en", "de");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(translateText(port(), body, h2()).status, 200);
    // The bound is 350 ms rather than 400, which leaves slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(350));
    Signing shortWait;
    shortWait.timeoutMs = 500;
    // A silent reply returns nothing, so only the client's 500 ms limit ends the request.
    EXPECT_EQ(translateText(port(), body, h2(), shortWait).curlCode, CURLE_OPERATION_TIMEDOUT);
    const HttpResult dropped = translateText(port(), body, h2());
    EXPECT_NE(dropped.curlCode, 0);
    // A dropped connection gives a curl error and no HTTP status at all.
    EXPECT_EQ(dropped.status, 0);
    // Once the script is used up, requests are answered normally again.
    EXPECT_EQ(translateText(port(), body, h2()).status, 200);
}

TEST_P(RequestTest, ResetAndGoAwayFailTheRequest) {
    start({{"polly", {{"faults", {{{"kind", "reset"}}, {{"kind", "goaway"}}}}}}});
    // The reset fails the first request and the goaway fails the second; the third finds no fault
    // left.
    EXPECT_NE(describeVoices(port(), "", h2()).curlCode, 0);
    EXPECT_NE(describeVoices(port(), "", h2()).curlCode, 0);
    EXPECT_EQ(describeVoices(port(), "", h2()).status, 200);
}

TEST_P(RequestTest, UnknownRoutesAndOperations) {
    start();
    Signing polly, translate;
    polly.service = "polly";
    translate.service = "translate";
    // An unknown path gets 404, while an unknown operation inside the Translate target namespace
    // gets 400. Both report UnknownOperationException.
    expectError(sendRequest(port(), "GET", "/nothing", {}, "", polly, h2()), 404,
                "UnknownOperationException");
    expectError(sendRequest(port(), "POST", "/",
                            {{"content-type", "application/x-amz-json-1.1"},
                             {"x-amz-target", "AWSShineFrontendService_20170701.ListTerminologies"}},
                            "{}", translate, h2()),
                400, "UnknownOperationException");
}

// The test names end in Http2 or Http1 according to the parameter.
INSTANTIATE_TEST_SUITE_P(Transports, RequestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace localaws::test
