// Request building and response reading of the wire clients, without a network.
#include <algorithm>

#include <gtest/gtest.h>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"
#include "aws/HttpTransport.h"
#include "aws/LanguageCodes.h"
#include "aws/PollyWireClient.h"
#include "aws/TranslateLanguages.h"
#include "aws/SigV4.h"
#include "aws/H2StreamCall.h"
#include "aws/StreamOutcome.h"
#include "aws/TranscribeEvents.h"
#include "aws/TranslateWireClient.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace awswire {
namespace {

// One row of the endpoint table. When ok is false, baseUrl and host stay empty, and only a
// non-empty error message is checked.
struct EndpointCase {
    std::string region;
    std::string override;
    bool ok;
    std::string baseUrl;
    std::string host;
};

TEST(WireEndpoint, ResolvesRegionsAndOverrides) {
    // The rows cover these accepted cases: a region-built host, an override with and without a
    // trailing slash, https's default port 443 dropped from both URL and host, an upper-case
    // scheme lowered while a non-default port is kept, and a bracketed IPv6 literal. They also
    // cover these refusals: an empty, malformed or upper-case region, a non-http scheme, user
    // info, a path, a query, and text that is not a URL.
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
        // Names the row in any failure message, since the loop runs many rows through the same
        // assertions.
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

// Compares header names without regard to case, as HTTP does. Only the stored key is lowered, so
// `name` must already be lower case. Returns "<absent>" rather than an empty string, so a missing
// header can be told apart from an empty one; the unset language-code check relies on that.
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
    // The time is fixed and given in milliseconds, so the x-amz-date header and the credential
    // scope are predictable. The returned signature is a 64-character hex digest.
    std::string signature = signHeaders("POST", "/v1/speech", "", "polly.us-east-1.amazonaws.com", sha256Hex("{}"),
                                        headers, credentials, "us-east-1", "polly", 1440938160000);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(headerOf(headers, "host"), "polly.us-east-1.amazonaws.com");
    EXPECT_EQ(headerOf(headers, "x-amz-content-sha256"), sha256Hex("{}"));
    EXPECT_EQ(headerOf(headers, "x-amz-date"), "20150830T123600Z");
    EXPECT_EQ(headerOf(headers, "x-amz-security-token"), "session-token-1");
    std::string authorization = headerOf(headers, "authorization");
    // The credential scope joins the access key with the signing day, region, service and the
    // aws4_request terminator.
    EXPECT_NE(authorization.find("Credential=AKIDEXAMPLE/20150830/us-east-1/polly/aws4_request"), std::string::npos);
    // SignedHeaders lists, lower-cased and sorted, every header present after signing, including
    // the session token that signing added.
    EXPECT_NE(authorization.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"),
              std::string::npos)
        << authorization;
    EXPECT_NE(authorization.find("Signature=" + signature), std::string::npos);
    // No header value, the authorization header included, may contain the secret key.
    for (const auto& [key, value] : headers) EXPECT_EQ(value.find(credentials.secretKey), std::string::npos) << key;

    // The server side accepts it with the same secret.
    AuthorizationHeader parsed;
    // Parsing the header back and verifying it against the same method, path, headers and body
    // hash closes the loop: it matches with the right secret and fails with any other.
    ASSERT_TRUE(parseAuthorizationHeader(authorization, parsed));
    SigningRequest request{"POST", "/v1/speech", "", headers, sha256Hex("{}")};
    EXPECT_TRUE(verifyRequest(request, parsed, credentials.secretKey, "20150830T123600Z").ok);
    EXPECT_FALSE(verifyRequest(request, parsed, "other-secret", "20150830T123600Z").ok);
}

TEST(WireStreamRequest, CarriesTheTranscriptionSettings) {
    StartStreamTranscriptionRequest request;
    // A language name is turned into the numeric code the request carries; the header then shows
    // the name again.
    request.languageCode = transcribeLanguageCodeForName("de-DE");
    request.mediaSampleRateHertz = 16000;
    HeaderList headers;
    std::string error;
    ASSERT_TRUE(streamRequestHeaders(request, headers, error));
    EXPECT_EQ(headerOf(headers, "content-type"), "application/vnd.amazon.eventstream");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-language-code"), "de-DE");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-sample-rate"), "16000");
    // With no encoding set, pcm is sent.
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-media-encoding"), "pcm");

    // A code that is not set goes out empty so the service itself refuses the call.
    request.languageCode = 0;
    // Headers are cleared between builds because streamRequestHeaders appends to the list it is
    // given.
    headers.clear();
    ASSERT_TRUE(streamRequestHeaders(request, headers, error));
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-language-code"), "");

    // A value that could split the header block is refused locally.
    request.mediaEncoding = "pcm\r\nx-evil: 1";
    headers.clear();
    // A CR LF pair inside a value would start a new header line, so the build fails instead.
    EXPECT_FALSE(streamRequestHeaders(request, headers, error));
}

TEST(WireStreamRequest, RecognitionSettingsBecomeTheirHeaders) {
    StartStreamTranscriptionRequest request;
    request.languageCode = transcribeLanguageCodeForName("en-US");
    HeaderList plain;
    std::string error;
    ASSERT_TRUE(streamRequestHeaders(request, plain, error));
    EXPECT_EQ(plain.size(), 4u) << "none of the optional headers without their settings";

    // Setting a stability level also adds the stabilization header set to true, as checked below.
    request.partialResultsStability = "medium";
    request.vocabularyName = "products";
    request.vocabularyFilterName = "rude";
    request.vocabularyFilterMethod = "mask";
    request.languageModelName = "calls.v2";
    request.showSpeakerLabel = true;
    request.contentRedactionType = "PII";
    request.piiEntityTypes = "NAME,SSN";
    HeaderList headers;
    ASSERT_TRUE(streamRequestHeaders(request, headers, error));
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-language-code"), "en-US");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-enable-partial-results-stabilization"), "true");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-partial-results-stability"), "medium");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-vocabulary-name"), "products");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-vocabulary-filter-name"), "rude");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-vocabulary-filter-method"), "mask");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-language-model-name"), "calls.v2");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-show-speaker-label"), "true");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-content-redaction-type"), "PII");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-pii-entity-types"), "NAME,SSN");

    // Language identification replaces the language code.
    StartStreamTranscriptionRequest identifying;
    identifying.languageCode = transcribeLanguageCodeForName("en-US");
    identifying.identifyMultipleLanguages = true;
    identifying.languageOptions = "en-US,de-DE";
    identifying.vocabularyNames = "products,produkte";
    headers.clear();
    ASSERT_TRUE(streamRequestHeaders(identifying, headers, error));
    EXPECT_FALSE(std::any_of(headers.begin(), headers.end(),
                             [](const auto& h) { return h.first == "x-amzn-transcribe-language-code"; }));
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-identify-multiple-languages"), "true");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-language-options"), "en-US,de-DE");
    EXPECT_EQ(headerOf(headers, "x-amzn-transcribe-vocabulary-names"), "products,produkte");

    // A value that could split the header block is refused locally; a comma only in a list.
    for (std::string StartStreamTranscriptionRequest::*field :
         {&StartStreamTranscriptionRequest::vocabularyName, &StartStreamTranscriptionRequest::partialResultsStability}) {
        StartStreamTranscriptionRequest bad = request;
        bad.*field = "a,b";
        headers.clear();
        EXPECT_FALSE(streamRequestHeaders(bad, headers, error));
        bad.*field = "a\r\nx-evil: 1";
        EXPECT_FALSE(streamRequestHeaders(bad, headers, error));
    }
}

TEST(WireTranscriptEvent, ReadsResultsAndToleratesOddMembers) {
    TranscriptEvent event;
    std::string error;
    // Of the four entries, the non-object one is dropped. The object with wrongly typed members is
    // kept, with those members at their defaults: empty id, not partial, no alternatives. That
    // leaves three results.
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

    // An empty Results array succeeds and must replace the three results left from the previous
    // parse.
    ASSERT_TRUE(parseTranscriptEvent(R"({"Transcript":{"Results":[]}})", event, error));
    EXPECT_TRUE(event.results.empty());
    // Refused inputs: empty text, truncated JSON, a top-level array, a non-object Transcript, a
    // missing Transcript, and bytes that are not JSON. Each must leave an error message.
    for (const char* bad : {"", "{", "[]", "{\"Transcript\":3}", "{\"Other\":{}}", "\xff\xfe"}) {
        EXPECT_FALSE(parseTranscriptEvent(bad, event, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// Builds an event-stream message whose headers are all string-typed, with an optional payload.
EventMessage streamMessage(std::vector<std::pair<std::string, std::string>> headers, std::string payload = {}) {
    EventMessage message;
    for (auto& [name, value] : headers) message.headers.push_back({name, HeaderValue::string(value)});
    message.payload = std::move(payload);
    return message;
}

TEST(WireStreamMessages, ClassifiesEventsAndMapsExceptions) {
    // Only an event whose :event-type is TranscriptEvent yields a transcript. Other events and
    // messages without headers are ignored.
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
    // The name may come from :exception-type, :event-type or :error-code. The text may come from a
    // Message or message member, a non-JSON payload taken as it is, or :error-message. Limit,
    // internal and unavailable failures retry; a bad request and an unknown name do not.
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
        // Errors that arrive inside a stream carry no HTTP status, shown as -1, and no response
        // headers.
        EXPECT_EQ(error.responseCode, -1);
        EXPECT_TRUE(error.headers.empty());
    }
}

TEST(WireErrors, MapsTransportCancelAndServiceFailures) {
    AwsError error;
    HttpResponse ok;
    ok.status = 200;
    // errorFromResponse returns false for a 200 with no transport failure, meaning there is no
    // error to report.
    EXPECT_FALSE(errorFromResponse(ok, error));

    HttpResponse refused;
    refused.curlCode = CURLE_COULDNT_CONNECT;
    refused.remoteIp = "127.0.0.1";
    ASSERT_TRUE(errorFromResponse(refused, error));
    EXPECT_EQ(error.kind, ErrorKind::NetworkConnection);
    EXPECT_TRUE(error.shouldRetry());
    // A libcurl failure becomes a retryable network error whose message starts with the libcurl
    // code number.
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
    // normaliseHeaders lower-cases the names. The expected text below lists errortype before
    // requestid, so the headers also come out ordered.
    normaliseHeaders(throttled.headers);
    throttled.body = R"({"__type":"TooManyRequestsException","message":"slow down"})";
    ASSERT_TRUE(errorFromResponse(throttled, error));
    EXPECT_TRUE(error.shouldRetry());
    // toString gives the status, remote IP, request id, exception name and message, then the
    // header count and each header as name and value.
    EXPECT_EQ(error.toString(),
              "HTTP response code: 429\nResolved remote host IP address: 127.0.0.1\nRequest ID: req-1\n"
              "Exception name: TooManyRequestsException\nError message: slow down\n2 response headers:\n"
              "x-amzn-errortype : TooManyRequestsException\nx-amzn-requestid : req-1");
}

// A stream's transport failures keep the numbers and words libcurl gave them when it carried
// the streams: clients that ask for errors are shown this text.
TEST(WireStreamOutcome, TransportFailuresKeepTheirEarlierTexts) {
    // Each stream failure is paired with the libcurl code whose text it reuses.
    const std::pair<StreamFailure, CURLcode> cases[] = {
        {StreamFailure::TimedOut, CURLE_OPERATION_TIMEDOUT},
        {StreamFailure::Cancelled, CURLE_ABORTED_BY_CALLBACK},
        {StreamFailure::ResolveFailed, CURLE_COULDNT_RESOLVE_HOST},
        {StreamFailure::ConnectFailed, CURLE_COULDNT_CONNECT},
        {StreamFailure::TrustStoreUnusable, CURLE_SSL_CACERT_BADFILE},
        {StreamFailure::PeerUnverified, CURLE_PEER_FAILED_VERIFICATION},
        {StreamFailure::TlsFailed, CURLE_SSL_CONNECT_ERROR},
        {StreamFailure::OutOfMemory, CURLE_OUT_OF_MEMORY},
        {StreamFailure::Http2Failed, CURLE_HTTP2},
        {StreamFailure::StreamReset, CURLE_HTTP2_STREAM},
        {StreamFailure::SendFailed, CURLE_SEND_ERROR},
        {StreamFailure::ReceiveFailed, CURLE_RECV_ERROR},
        {StreamFailure::ResponseUnreadable, CURLE_WRITE_ERROR},
    };
    for (const auto& [failure, code] : cases) {
        SCOPED_TRACE(streamFailureName(failure));
        AwsError error = streamTransportError(failure, "127.0.0.1");
        // Comparing with errorFromTransport fed libcurl's own description ties the expected text
        // to the linked libcurl, not to a copied string.
        EXPECT_EQ(error.message, errorFromTransport(code, curl_easy_strerror(code)).message);
        EXPECT_EQ(error.kind, ErrorKind::NetworkConnection);
        EXPECT_TRUE(error.shouldRetry());
        EXPECT_EQ(error.remoteIp, "127.0.0.1");
    }
}

// Which end of an exchange the caller hears as what: the time-outs, a stream cut inside a
// message, a transport failure before or after the response began, a cancel, an HTTP error.
TEST(WireStreamOutcome, EachEndOfAnExchangeGetsItsErrorAndRetryClass) {
    struct Case {
        const char* name;
        StreamEnd end;
        bool success;
        ErrorKind kind;
        bool retryable;
        std::string message;
    };
    // Status 0 stands for an exchange in which no response began.
    auto end = [](long status, StreamFailure failure) {
        StreamEnd e;
        e.status = status;
        e.failure = failure;
        e.remoteIp = "127.0.0.1";
        return e;
    };
    StreamEnd noResponse = end(0, StreamFailure::TimedOut);
    // responseTimedOut marks the wait for a first response, which gives a RequestTimeout naming
    // the configured limit. The same TimedOut failure without the flag counts as a connect
    // time-out.
    noResponse.responseTimedOut = true;
    noResponse.responseTimeoutMs = 500;
    StreamEnd cutShort = end(200, StreamFailure::None);
    // Bytes still buffered at an otherwise clean 200 end mean the stream stopped partway through a
    // message.
    cutShort.bufferedBytes = 7;
    StreamEnd corrupt = end(200, StreamFailure::ResponseUnreadable);
    corrupt.corrupt = true;
    corrupt.corruptReason = "corrupt event stream: bad prelude";
    StreamEnd cancelledCorrupt = corrupt;
    // A cancel outranks corruption: this end reports UserCancelled even though corrupt is set.
    cancelledCorrupt.failure = StreamFailure::Cancelled;
    StreamEnd refused = end(400, StreamFailure::None);
    refused.headers = {{"X-Amzn-ErrorType", "BadRequestException"}};
    refused.errorBody = R"({"message":"no such language"})";
    // Status 0 with no failure is read as a receive failure and given libcurl's receive-error
    // text. A TimedOut failure after a 200 is the idle limit. A 400 with an error-type header
    // becomes a non-retryable Service error carrying the body's message.
    const Case cases[] = {
        {"clean end", end(200, StreamFailure::None), true, ErrorKind::Unknown, false, ""},
        {"no response in time", noResponse, false, ErrorKind::RequestTimeout, true,
         "no response from the service within 500 ms"},
        {"silent after the response", end(200, StreamFailure::TimedOut), false, ErrorKind::NetworkConnection, true,
         "the service sent nothing for too long"},
        {"connect time-out", end(0, StreamFailure::TimedOut), false, ErrorKind::NetworkConnection, true,
         "curlCode: 28, Timeout was reached"},
        {"ended inside a message", cutShort, false, ErrorKind::NetworkConnection, true,
         "the event stream ended inside a message"},
        {"corrupt", corrupt, false, ErrorKind::NetworkConnection, true, "corrupt event stream: bad prelude"},
        {"cancelled", cancelledCorrupt, false, ErrorKind::UserCancelled, false,
         "request cancelled: the client is shutting down"},
        {"broken after the response", end(200, StreamFailure::StreamReset), false, ErrorKind::NetworkConnection, true,
         "curlCode: 92, Stream error in the HTTP/2 framing layer"},
        {"closed before any response", end(0, StreamFailure::None), false, ErrorKind::NetworkConnection, true,
         "curlCode: 56, Failure when receiving data from the peer"},
        {"refused by the service", refused, false, ErrorKind::Service, false, "no such language"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome<NoResult> outcome = streamOutcome(c.end);
        ASSERT_EQ(outcome.isSuccess(), c.success) << outcome.getError().toString();
        if (c.success) continue;
        const AwsError& error = outcome.getError();
        EXPECT_EQ(error.kind, c.kind);
        // The retryable field is checked directly, not through shouldRetry.
        EXPECT_EQ(error.retryable, c.retryable);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.remoteIp, "127.0.0.1");
    }
}

TEST(WireTranslate, BuildsTheRequestAndReadsTheAnswer) {
    TranslateTextRequest request{"Grüße \"du\"", "de-DE", "en"};
    // Quotes and non-ASCII text must survive JSON escaping. Parsing the body back checks the
    // member values instead of the exact text.
    auto body = nlohmann::json::parse(translateRequestBody(request));
    EXPECT_EQ(body["Text"], "Grüße \"du\"");
    EXPECT_EQ(body["SourceLanguageCode"], "de-DE");
    EXPECT_EQ(body["TargetLanguageCode"], "en");
    // Text that is not valid UTF-8 must not make the body builder throw.
    EXPECT_NO_THROW(translateRequestBody({"\xff broken utf-8", "de", "en"}));

    TranslateTextResult result;
    std::string error;
    ASSERT_TRUE(parseTranslateResponse(
        R"({"TranslatedText":"greetings","SourceLanguageCode":"de","TargetLanguageCode":"en"})", result, error));
    EXPECT_EQ(result.translatedText, "greetings");
    EXPECT_EQ(result.sourceLanguageCode, "de");
    EXPECT_EQ(result.targetLanguageCode, "en");
    // Refused responses: empty text, null, an object without TranslatedText, and a TranslatedText
    // that is not a string.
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
    // The bare 3 is skipped, leaving two voices. A voice without gender or engines still parses.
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
    // NextToken is kept exactly as given, slash and plus included, for the next page request.
    EXPECT_EQ(result.nextToken, "page 2/+");
    // A top-level array is not a voices page and is refused.
    EXPECT_FALSE(parseDescribeVoices("[1]", result, error));
}

}  // namespace
}  // namespace awswire

namespace awswire {
namespace {

TEST(TranslateLanguages, ClientCodesBecomeTheCodesTranslateLists) {
    // Codes are lower-cased and accept an underscore separator. Most drop their region. The
    // regional variants kept are pt-PT, fr-CA, es-MX, zh-TW and fa-AF. zh-HK maps to zh-TW, cmn to
    // zh, arb to ar, and nb and no both to no. Anything unknown passes through unchanged.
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
