// Request building and response reading of the wire clients, without a network.
#include <gtest/gtest.h>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/HttpTransport.h"
#include "aws/LanguageCodes.h"
#include "aws/PollyWireClient.h"
#include "aws/TranslateLanguages.h"
#include "aws/SigV4.h"
#include "aws/StreamCall.h"
#include "aws/TranscribeEvents.h"
#include "aws/TranslateWireClient.h"

#include <nlohmann/json.hpp>

namespace awswire {
namespace {

struct EndpointCase {
    std::string region;
    std::string override;
    bool ok;
    std::string baseUrl;
    std::string host;
};

TEST(WireEndpoint, ResolvesRegionsAndOverrides) {
    const EndpointCase cases[] = {
        {"eu-west-1", "", true, "https://translate.eu-west-1.amazonaws.com", "translate.eu-west-1.amazonaws.com"},
        {"us-east-1", "http://127.0.0.1:4566", true, "http://127.0.0.1:4566", "127.0.0.1:4566"},
        {"us-east-1", "http://127.0.0.1:4566/", true, "http://127.0.0.1:4566", "127.0.0.1:4566"},
        {"us-east-1", "https://example.test:443", true, "https://example.test", "example.test"},
        {"us-east-1", "HTTPS://example.test:8443", true, "https://example.test:8443", "example.test:8443"},
        {"us-east-1", "http://[::1]:9000", true, "http://[::1]:9000", "[::1]:9000"},
        {"", "", false, "", ""},
        {"us-east-1.evil.test/x?", "", false, "", ""},
        {"US-EAST-1", "", false, "", ""},
        {"us-east-1", "ftp://127.0.0.1", false, "", ""},
        {"us-east-1", "http://user:pw@127.0.0.1", false, "", ""},
        {"us-east-1", "http://127.0.0.1/base", false, "", ""},
        {"us-east-1", "http://127.0.0.1/?q=1", false, "", ""},
        {"us-east-1", "not a url", false, "", ""},
    };
    for (const auto& c : cases) {
        ClientConfiguration config;
        config.region = c.region;
        config.endpointOverride = c.override;
        Endpoint endpoint;
        std::string error;
        SCOPED_TRACE(c.region + " " + c.override);
        ASSERT_EQ(resolveEndpoint(config, "translate", endpoint, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(endpoint.baseUrl, c.baseUrl);
        EXPECT_EQ(endpoint.host, c.host);
    }
}

std::string headerOf(const HeaderList& headers, const std::string& name) {
    for (const auto& [key, value] : headers) {
        std::string lower = key;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == name) return value;
    }
    return "<absent>";
}

TEST(WireSigning, SignsHostHashAndTokenButNeverCarriesTheSecret) {
    Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token-1"};
    HeaderList headers{{"Content-Type", "application/json"}};
    std::string signature = signHeaders("POST", "/v1/speech", "", "polly.us-east-1.amazonaws.com", sha256Hex("{}"),
                                        headers, credentials, "us-east-1", "polly", 1440938160000);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(headerOf(headers, "host"), "polly.us-east-1.amazonaws.com");
    EXPECT_EQ(headerOf(headers, "x-amz-content-sha256"), sha256Hex("{}"));
    EXPECT_EQ(headerOf(headers, "x-amz-date"), "20150830T123600Z");
    EXPECT_EQ(headerOf(headers, "x-amz-security-token"), "session-token-1");
    std::string authorization = headerOf(headers, "authorization");
    EXPECT_NE(authorization.find("Credential=AKIDEXAMPLE/20150830/us-east-1/polly/aws4_request"), std::string::npos);
    EXPECT_NE(authorization.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"),
              std::string::npos)
        << authorization;
    EXPECT_NE(authorization.find("Signature=" + signature), std::string::npos);
    for (const auto& [key, value] : headers) EXPECT_EQ(value.find(credentials.secretKey), std::string::npos) << key;

    // The server side accepts it with the same secret.
    AuthorizationHeader parsed;
    ASSERT_TRUE(parseAuthorizationHeader(authorization, parsed));
    SigningRequest request{"POST", "/v1/speech", "", headers, sha256Hex("{}")};
    EXPECT_TRUE(verifyRequest(request, parsed, credentials.secretKey, "20150830T123600Z").ok);
    EXPECT_FALSE(verifyRequest(request, parsed, "other-secret", "20150830T123600Z").ok);
}

TEST(WireStreamRequest, CarriesTheTranscriptionSettings) {
    StartStreamTranscriptionRequest request;
    request.languageCode = transcribeLanguageCodeForName("de-DE");
    request.mediaSampleRateHertz = 16000;
    HeaderList headers;
    std::string error;
    ASSERT_TRUE(streamRequestHeaders(request, headers, error));
    EXPECT_EQ(headerOf(headers, "content-type"), "application/vnd.amazon.eventstream");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-language-code"), "de-DE");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-sample-rate"), "16000");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-media-encoding"), "pcm");

    // A code that is not set goes out empty so the service itself refuses the call.
    request.languageCode = 0;
    headers.clear();
    ASSERT_TRUE(streamRequestHeaders(request, headers, error));
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-language-code"), "");

    // A value that could split the header block is refused locally.
    request.mediaEncoding = "pcm\r\nx-evil: 1";
    headers.clear();
    EXPECT_FALSE(streamRequestHeaders(request, headers, error));
}

TEST(WireTranscriptEvent, ReadsResultsAndToleratesOddMembers) {
    TranscriptEvent event;
    std::string error;
    ASSERT_TRUE(parseTranscriptEvent(
        R"({"Transcript":{"Results":[
            {"ResultId":"r1","StartTime":0.5,"EndTime":1.25,"IsPartial":true,
             "Alternatives":[{"Transcript":"hello","Items":[]},{"Transcript":"hallo"}]},
            {"ResultId":"r2","IsPartial":false,"Alternatives":[{"Transcript":"hello world"}],"ChannelId":"ch_0"},
            {"ResultId":7,"StartTime":"x","IsPartial":"yes","Alternatives":{"Transcript":"bad"}},
            "not an object"]}})",
        event, error))
        << error;
    ASSERT_EQ(event.results.size(), 3u);
    EXPECT_EQ(event.results[0].resultId, "r1");
    EXPECT_DOUBLE_EQ(event.results[0].startTime, 0.5);
    EXPECT_DOUBLE_EQ(event.results[0].endTime, 1.25);
    EXPECT_TRUE(event.results[0].isPartial);
    ASSERT_EQ(event.results[0].alternatives.size(), 2u);
    EXPECT_EQ(event.results[0].alternatives[1].transcript, "hallo");
    EXPECT_FALSE(event.results[1].isPartial);
    EXPECT_EQ(event.results[1].alternatives[0].transcript, "hello world");
    EXPECT_EQ(event.results[2].resultId, "");
    EXPECT_FALSE(event.results[2].isPartial);
    EXPECT_TRUE(event.results[2].alternatives.empty());

    ASSERT_TRUE(parseTranscriptEvent(R"({"Transcript":{"Results":[]}})", event, error));
    EXPECT_TRUE(event.results.empty());
    for (const char* bad : {"", "{", "[]", "{\"Transcript\":3}", "{\"Other\":{}}", "\xff\xfe"}) {
        EXPECT_FALSE(parseTranscriptEvent(bad, event, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

EventMessage streamMessage(std::vector<std::pair<std::string, std::string>> headers, std::string payload = {}) {
    EventMessage message;
    for (auto& [name, value] : headers) message.headers.push_back({name, HeaderValue::string(value)});
    message.payload = std::move(payload);
    return message;
}

TEST(WireStreamMessages, ClassifiesEventsAndMapsExceptions) {
    EXPECT_EQ(classifyStreamMessage(streamMessage({{":message-type", "event"}, {":event-type", "TranscriptEvent"}})),
              StreamMessageKind::Transcript);
    EXPECT_EQ(classifyStreamMessage(streamMessage({{":message-type", "event"}, {":event-type", "initial-response"}})),
              StreamMessageKind::Ignored);
    EXPECT_EQ(classifyStreamMessage(streamMessage({})), StreamMessageKind::Ignored);

    struct Case {
        EventMessage message;
        std::string name;
        std::string text;
        bool retryable;
    };
    const Case cases[] = {
        {streamMessage({{":message-type", "exception"}, {":exception-type", "BadRequestException"}},
                       R"({"Message":"bad language"})"),
         "BadRequestException", "bad language", false},
        {streamMessage({{":message-type", "exception"}, {":event-type", "LimitExceededException"}},
                       R"({"message":"too long"})"),
         "LimitExceededException", "too long", true},
        {streamMessage({{":message-type", "exception"}, {":exception-type", "InternalFailureException"}}, "oops"),
         "InternalFailureException", "oops", true},
        {streamMessage({{":message-type", "error"}, {":error-code", "ServiceUnavailableException"},
                        {":error-message", "later"}}),
         "ServiceUnavailableException", "later", true},
        {streamMessage({{":message-type", "exception"}, {":exception-type", "SomethingNew"}}, "{}"), "SomethingNew", "",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyStreamMessage(c.message), StreamMessageKind::Error);
        AwsError error = streamMessageError(c.message);
        EXPECT_EQ(error.exceptionName, c.name);
        EXPECT_NE(error.message.find(c.text), std::string::npos) << error.message;
        EXPECT_EQ(error.shouldRetry(), c.retryable) << c.name;
        EXPECT_EQ(error.responseCode, -1);
        EXPECT_TRUE(error.headers.empty());
    }
}

TEST(WireErrors, MapsTransportCancelAndServiceFailures) {
    AwsError error;
    HttpResponse ok;
    ok.status = 200;
    EXPECT_FALSE(errorFromResponse(ok, error));

    HttpResponse refused;
    refused.curlCode = CURLE_COULDNT_CONNECT;
    refused.remoteIp = "127.0.0.1";
    ASSERT_TRUE(errorFromResponse(refused, error));
    EXPECT_EQ(error.kind, ErrorKind::NetworkConnection);
    EXPECT_TRUE(error.shouldRetry());
    EXPECT_EQ(error.message.rfind("curlCode: 7, ", 0), 0u) << error.message;

    HttpResponse cancelled;
    cancelled.cancelled = true;
    ASSERT_TRUE(errorFromResponse(cancelled, error));
    EXPECT_EQ(error.kind, ErrorKind::UserCancelled);
    EXPECT_FALSE(error.shouldRetry());

    HttpResponse throttled;
    throttled.status = 429;
    throttled.remoteIp = "127.0.0.1";
    throttled.headers = {{"X-Amzn-RequestId", "req-1"}, {"X-Amzn-ErrorType", "TooManyRequestsException"}};
    normaliseHeaders(throttled.headers);
    throttled.body = R"({"__type":"TooManyRequestsException","message":"slow down"})";
    ASSERT_TRUE(errorFromResponse(throttled, error));
    EXPECT_TRUE(error.shouldRetry());
    EXPECT_EQ(error.toString(),
              "HTTP response code: 429\nResolved remote host IP address: 127.0.0.1\nRequest ID: req-1\n"
              "Exception name: TooManyRequestsException\nError message: slow down\n2 response headers:\n"
              "x-amzn-errortype : TooManyRequestsException\nx-amzn-requestid : req-1");
}

TEST(WireTranslate, BuildsTheRequestAndReadsTheAnswer) {
    TranslateTextRequest request{"Grüße \"du\"", "de-DE", "en"};
    auto body = nlohmann::json::parse(translateRequestBody(request));
    EXPECT_EQ(body["Text"], "Grüße \"du\"");
    EXPECT_EQ(body["SourceLanguageCode"], "de-DE");
    EXPECT_EQ(body["TargetLanguageCode"], "en");
    EXPECT_NO_THROW(translateRequestBody({"\xff broken utf-8", "de", "en"}));

    TranslateTextResult result;
    std::string error;
    ASSERT_TRUE(parseTranslateResponse(
        R"({"TranslatedText":"greetings","SourceLanguageCode":"de","TargetLanguageCode":"en"})", result, error));
    EXPECT_EQ(result.translatedText, "greetings");
    EXPECT_EQ(result.sourceLanguageCode, "de");
    EXPECT_EQ(result.targetLanguageCode, "en");
    for (const char* bad : {"", "null", "{}", R"({"TranslatedText":5})"})
        EXPECT_FALSE(parseTranslateResponse(bad, result, error)) << bad;
}

TEST(WirePolly, BuildsSpeechRequestsAndReadsVoicePages) {
    SynthesizeSpeechRequest request;
    request.text = "hello";
    request.voiceId = pollyVoiceIdForName("Joanna");
    // Without an engine the body carries no Engine member at all (a standard-engine request).
    EXPECT_EQ(synthesizeRequestBody(request),
              R"({"OutputFormat":"pcm","SampleRate":"8000","Text":"hello","VoiceId":"Joanna"})");
    request.engine = "neural";
    EXPECT_EQ(synthesizeRequestBody(request),
              R"({"Engine":"neural","OutputFormat":"pcm","SampleRate":"8000","Text":"hello","VoiceId":"Joanna"})");

    DescribeVoicesResult result;
    std::string error;
    ASSERT_TRUE(parseDescribeVoices(
        R"({"Voices":[
             {"Gender":"Female","Id":"Joanna","LanguageCode":"en-US","LanguageName":"US English","Name":"Joanna",
              "SupportedEngines":["neural","standard"],"AdditionalLanguageCodes":["es-US"]},
             {"Id":"Brandnew","LanguageCode":"xx-XX","Name":"Brandnew"},
             3],
            "NextToken":"page 2/+"})",
        result, error))
        << error;
    ASSERT_EQ(result.voices.size(), 2u);
    EXPECT_EQ(result.voices[0].id, pollyVoiceIdForName("Joanna"));
    EXPECT_NE(result.voices[0].id, 0);
    EXPECT_EQ(result.voices[0].languageCode, pollyLanguageCodeForName("en-US"));
    EXPECT_EQ(result.voices[0].languageName, "US English");
    EXPECT_EQ(result.voices[0].gender, "Female");
    EXPECT_EQ(result.voices[0].supportedEngines, (std::vector<std::string>{"neural", "standard"}));
    EXPECT_EQ(result.voices[0].additionalLanguageCodes, (std::vector<std::string>{"es-US"}));
    // Names the tables do not know map to 0 but are kept.
    EXPECT_EQ(result.voices[1].id, 0);
    EXPECT_EQ(result.voices[1].idName, "Brandnew");
    EXPECT_EQ(result.voices[1].languageCode, 0);
    EXPECT_EQ(result.voices[1].languageCodeName, "xx-XX");
    EXPECT_EQ(result.nextToken, "page 2/+");
    EXPECT_FALSE(parseDescribeVoices("[1]", result, error));
}

}  // namespace
}  // namespace awswire

namespace awswire {
namespace {

TEST(TranslateLanguages, ClientCodesBecomeTheCodesTranslateLists) {
    const std::pair<const char*, const char*> cases[] = {
        {"de", "de"},         {"de-DE", "de"},       {"en-US", "en"},     {"en-GB-WLS", "en"},
        {"pt-BR", "pt"},      {"pt-PT", "pt-PT"},    {"fr-CA", "fr-CA"},  {"fr-FR", "fr"},
        {"es-MX", "es-MX"},   {"es-US", "es"},       {"zh-TW", "zh-TW"},  {"zh-CN", "zh"},
        {"ZH-tw", "zh-TW"},   {"DE", "de"},          {"zh-HK", "zh-TW"},  {"cmn-CN", "zh"},
        {"arb", "ar"},        {"nb-NO", "no"},       {"no-NO", "no"},     {"fa-AF", "fa-AF"},
        {"fa-IR", "fa"},      {"de_AT", "de"},
        // Not a language Translate lists: sent as given, for the service to refuse (or take).
        {"zz-ZZ", "zz-ZZ"},   {"xx", "xx"},          {"auto", "auto"},    {"", ""},  {"-", "-"},
        {"yue-CN", "yue-CN"},
    };
    for (const auto& [given, sent] : cases) EXPECT_EQ(translateLanguageCode(given), sent) << given;
}

}  // namespace
}  // namespace awswire
