#include <gtest/gtest.h>

#include "aws/AwsError.h"
#include "aws/Secrets.h"
#include "aws/LanguageCodes.h"

namespace awswire {
namespace {

TEST(AwsErrorTest, TextFormExact) {
    AwsError error;
    error.responseCode = 400;
    error.remoteIp = "52.94.1.2";
    error.requestId = "abc-123";
    error.exceptionName = "ValidationException";
    error.message = "bad text";
    error.headers = {{"content-type", "application/json"}, {"x-amzn-requestid", "abc-123"}};
    EXPECT_EQ(error.toString(),
              "HTTP response code: 400\nResolved remote host IP address: 52.94.1.2\nRequest ID: abc-123\n"
              "Exception name: ValidationException\nError message: bad text\n2 response headers:\n"
              "content-type : application/json\nx-amzn-requestid : abc-123");
    EXPECT_EQ(AwsError{}.toString(),
              "HTTP response code: -1\nResolved remote host IP address: \nRequest ID: \nException name: \n"
              "Error message: \n0 response headers:");
}

TEST(AwsErrorTest, RetryClassification) {
    struct Case {
        const char* name;
        int status;
        bool retryable;
    };
    const Case cases[] = {
        {"ThrottlingException", 400, true},
        {"TooManyRequestsException", 429, true},
        {"SlowDown", 503, true},
        {"RequestTimeTooSkewed", 403, true},
        {"InternalFailureException", 500, true},
        {"ServiceUnavailableException", 503, true},
        {"InternalServerException", 500, true},  // Translate: "Retry your request"
        {"LimitExceededException", 429, true},
        {"BadRequestException", 400, false},
        {"ConflictException", 409, false},
        {"ServiceFailureException", 500, true},
        {"InvalidSsmlException", 400, false},
        {"UnrecognizedClientException", 403, false},
        {"InvalidSignatureException", 403, false},
        {"AccessDeniedException", 403, false},
        {"ValidationException", 400, false},
        {"SomethingNewException", 500, false},  // unknown names are never retried
        {"", 500, true},
        {"", 501, true},
        {"", 429, true},
        {"", 408, true},
        {"", 599, true},
        {"", 400, false},
        {"", 404, false},
        {"", -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRetryableError(c.name, c.status), c.retryable) << c.name << " " << c.status;
    }
    EXPECT_EQ(errorKindForName("TooManyRequestsException"), ErrorKind::Throttling);
    EXPECT_EQ(errorKindForName("SignatureDoesNotMatch"), ErrorKind::SignatureMismatch);
    EXPECT_EQ(errorKindForName("BadRequestException"), ErrorKind::Service);
    EXPECT_EQ(errorKindForName("Nope"), ErrorKind::Unknown);
}

TEST(AwsErrorTest, SanitizesNames) {
    EXPECT_EQ(sanitizeErrorName("FooError:http://internal.amazon.com/coral/"), "FooError");
    EXPECT_EQ(sanitizeErrorName("aws.protocoltests#FooError"), "FooError");
    EXPECT_EQ(sanitizeErrorName("ns#FooError:http://x"), "FooError");
    EXPECT_EQ(sanitizeErrorName("FooError"), "FooError");
    EXPECT_EQ(sanitizeErrorName(""), "");
}

struct ResponseCase {
    const char* what;
    int status;
    ResponseHeaders headers;
    std::string body;
    std::string name;
    std::string message;
    ErrorKind kind;
    bool retryable;
};

TEST(AwsErrorTest, BuildsErrorsFromHttpResponses) {
    const std::vector<ResponseCase> cases = {
        {"name in header", 400, {{"X-Amzn-ErrorType", "ValidationException:http://internal/"}},
         R"({"message":"bad"})", "ValidationException", "bad", ErrorKind::Validation, false},
        {"header beats body", 400, {{"x-amzn-errortype", "InvalidSsmlException"}},
         R"({"__type":"Other","Message":"ssml"})", "InvalidSsmlException", "ssml", ErrorKind::Service, false},
        {"__type with namespace", 429, {}, R"({"__type":"com.amazonaws#TooManyRequestsException","Message":"slow"})",
         "TooManyRequestsException", "slow", ErrorKind::Throttling, true},
        {"code member", 500, {}, R"({"code":"InternalServerException","message":"oops"})", "InternalServerException",
         "oops", ErrorKind::InternalFailure, true},
        {"Message preferred", 400, {}, R"({"__type":"BadRequestException","Message":"M","message":"m"})",
         "BadRequestException", "M", ErrorKind::Service, false},
        {"unknown name", 503, {}, R"({"__type":"BrandNewException","Message":"hi"})", "BrandNewException",
         "Unable to parse ExceptionName: BrandNewException Message: hi", ErrorKind::Unknown, false},
        {"no name, 5xx", 502, {}, R"({"Message":"gateway"})", "", "gateway", ErrorKind::Unknown, true},
        {"no name, 501", 501, {}, R"({})", "", "", ErrorKind::Unknown, true},
        {"empty body 503", 503, {}, "", "", "No response body.", ErrorKind::ServiceUnavailable, true},
        {"empty body 403", 403, {}, "", "", "No response body.", ErrorKind::AccessDenied, false},
        {"empty body 501", 501, {}, "", "", "No response body.", ErrorKind::Unknown, false},
        {"empty body 404", 404, {}, "", "", "No response body.", ErrorKind::ResourceNotFound, false},
        {"html body", 502, {}, "<html>bad gateway</html>", "",
         "Failed to parse error payload: <html>bad gateway</html>", ErrorKind::Unknown, true},
        {"json array", 400, {}, "[1]", "", "Failed to parse error payload: [1]", ErrorKind::Unknown, false},
        {"wrong member types", 400, {}, R"({"__type":7,"Message":["x"]})", "", "", ErrorKind::Unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AwsError error = errorFromHttpResponse(c.status, c.headers, c.body, "10.0.0.1");
        EXPECT_EQ(error.responseCode, c.status);
        EXPECT_EQ(error.remoteIp, "10.0.0.1");
        EXPECT_EQ(error.exceptionName, c.name);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.retryable, c.retryable);
        EXPECT_EQ(error.shouldRetry(), c.retryable);
    }
}

TEST(AwsErrorTest, KeepsHeadersLowerCasedSortedWithRequestId) {
    const AwsError error = errorFromHttpResponse(
        400,
        {{"X-Amzn-RequestId", "req-1"}, {"Content-Type", "application/json"}, {"Via", "a"}, {"via", "b"}},
        R"({"__type":"ValidationException","message":"m"})");
    EXPECT_EQ(error.requestId, "req-1");
    const ResponseHeaders expected = {
        {"content-type", "application/json"}, {"via", "a,b"}, {"x-amzn-requestid", "req-1"}};
    EXPECT_EQ(error.headers, expected);
    EXPECT_NE(error.toString().find("\n3 response headers:\ncontent-type : application/json\nvia : a,b\n"
                                    "x-amzn-requestid : req-1"),
              std::string::npos);
    // Transcribe spells its id header differently.
    EXPECT_EQ(errorFromHttpResponse(400, {{"x-amzn-request-id", "t-9"}}, "").requestId, "t-9");
}

TEST(AwsErrorTest, TransportStreamAndCancelErrors) {
    const AwsError network = errorFromTransport(7, "Couldn't connect to server");
    EXPECT_EQ(network.responseCode, -1);
    EXPECT_EQ(network.exceptionName, "");
    EXPECT_EQ(network.message, "curlCode: 7, Couldn't connect to server");
    EXPECT_EQ(network.kind, ErrorKind::NetworkConnection);
    EXPECT_TRUE(network.retryable);

    const AwsError limit = errorFromStreamException("LimitExceededException", "too long");
    EXPECT_EQ(limit.responseCode, -1);
    EXPECT_TRUE(limit.retryable);
    EXPECT_EQ(limit.message, "too long");
    EXPECT_FALSE(errorFromStreamException("BadRequestException", "x").retryable);
    EXPECT_TRUE(errorFromStreamException("InternalFailureException", "x").retryable);

    const AwsError cancelled = cancelledError("client shut down");
    EXPECT_EQ(cancelled.kind, ErrorKind::UserCancelled);
    EXPECT_FALSE(cancelled.retryable);
}

TEST(AwsErrorTest, RedactsTokensSignaturesAndSecrets) {
    const std::string token = "FwoGZXIvYXdzEJr//////////wEaDOKEN+with/slash=";
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // The canonical request a refused signature echoes, line by line.
        {"host:translate.us-east-1.amazonaws.com\nx-amz-date:20240101T000000Z\nx-amz-security-token:" + token +
             "\n\nhost;x-amz-date;x-amz-security-token\n",
         "host:translate.us-east-1.amazonaws.com\nx-amz-date:20240101T000000Z\nx-amz-security-token:[redacted]"
         "\n\nhost;x-amz-date;x-amz-security-token\n"},
        {"X-Amz-Security-Token = " + token + " next", "X-Amz-Security-Token = [redacted] next"},
        {"a=1&X-Amz-Signature=abc123&X-Amz-Security-Token=" + token + "&b=2",
         "a=1&X-Amz-Signature=[redacted]&X-Amz-Security-Token=[redacted]&b=2"},
        {"Credential=AKID/20240101/us-east-1/polly/aws4_request, SignedHeaders=host, Signature=0123abcd",
         "Credential=AKID/20240101/us-east-1/polly/aws4_request, SignedHeaders=host, Signature=[redacted]"},
        {":chunk-signature: 99ff00", ":chunk-signature: [redacted]"},
        // Prose about signatures stays as it is.
        {"The request signature we calculated does not match the signature you provided.",
         "The request signature we calculated does not match the signature you provided."},
        {"Signature expired: 20240101T000000Z is now earlier than 20240101T000500Z",
         "Signature expired: 20240101T000000Z is now earlier than 20240101T000500Z"},
        // The secrets themselves, anywhere, plain or URI-encoded.
        {"key " + secret + " and token " + token, "key [redacted] and token [redacted]"},
        {"encoded wJalrXUtnFEMI%2FK7MDENG%2FbPxRfiCYEXAMPLEKEY", "encoded [redacted]"},
        {"short secrets are not searched: abc", "short secrets are not searched: abc"},
        // A signature quoted without its key; longer or shorter hex runs are something else.
        {"calculated " + std::string(64, 'a') + ".", "calculated [redacted]."},
        {"id " + std::string(65, 'b') + " " + std::string(40, 'c'), "id " + std::string(65, 'b') + " " + std::string(40, 'c')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactSecrets(c.text, {secret, token, "abc", ""}), c.expected) << c.text;
    }
    // A secret the process remembered is removed without being named by the caller.
    rememberSecret("container-authorization-token-1");
    EXPECT_EQ(redactSecrets("refused container-authorization-token-1"), "refused [redacted]");
    // Every field a service writes: the name and request id come from its headers.
    const AwsError echoed = errorFromHttpResponse(
        400, {{"x-amzn-ErrorType", "Bad container-authorization-token-1"}, {"x-amzn-RequestId", "container-authorization-token-1"}},
        "{}");
    EXPECT_EQ(echoed.exceptionName, "Bad [redacted]");
    EXPECT_EQ(echoed.requestId, "[redacted]");
    forgetSecrets();
    EXPECT_EQ(redactSecrets("refused container-authorization-token-1"), "refused container-authorization-token-1");

    AwsError error;
    error.message = "x-amz-security-token:" + token;
    error.headers = {{"x-echo", secret}};
    const AwsError clean = redactSecrets(error, {secret});
    EXPECT_EQ(clean.message, "x-amz-security-token:[redacted]");
    EXPECT_EQ(clean.headers.front().second, "[redacted]");

    // Errors are built clean: whoever logs one cannot leak what the service echoed.
    const AwsError built = errorFromHttpResponse(
        403, {{"x-amzn-ErrorType", "InvalidSignatureException:http://internal"}},
        R"({"message":"The request signature we calculated does not match.\nx-amz-security-token:)" + token + R"("})");
    EXPECT_EQ(built.message, "The request signature we calculated does not match.\nx-amz-security-token:[redacted]");
    EXPECT_EQ(errorFromStreamException("BadRequestException", "Signature=abc0").message, "Signature=[redacted]");
}

TEST(LanguageCodesTest, ListsAreCompleteExactAndReversible) {
    struct Table {
        const char* what;
        int (*forName)(const std::string&);
        std::string (*nameFor)(int);
        int size;
        const char* first;
        const char* last;
    };
    const Table tables[] = {
        {"transcribe", transcribeLanguageCodeForName, transcribeNameForLanguageCode, 54, "en-US", "zu-ZA"},
        {"polly language", pollyLanguageCodeForName, pollyNameForLanguageCode, 42, "arb", "en-SG"},
        {"polly voice", pollyVoiceIdForName, pollyNameForVoiceId, 106, "Aditi", "Tiffany"},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(t.forName(t.first), 1);
        EXPECT_EQ(t.forName(t.last), t.size);
        for (int value = 1; value <= t.size; ++value) {
            const std::string name = t.nameFor(value);
            ASSERT_FALSE(name.empty()) << value;
            EXPECT_EQ(t.forName(name), value) << name;
        }
        EXPECT_EQ(t.nameFor(0), "");
        EXPECT_EQ(t.nameFor(t.size + 1), "");
        EXPECT_EQ(t.nameFor(-1), "");
        EXPECT_EQ(t.forName(""), 0);
        EXPECT_EQ(t.forName(std::string(t.first) + " "), 0);
        EXPECT_EQ(t.forName(std::string(t.first) + std::string(1, '\0')), 0);
    }
    EXPECT_EQ(transcribeLanguageCodeForName("en-us"), 0);  // case matters
    EXPECT_EQ(transcribeLanguageCodeForName("de-DE"), 8);
    EXPECT_EQ(pollyLanguageCodeForName("en-GB-WLS"), 8);
    EXPECT_EQ(pollyLanguageCodeForName("en-AB"), 0);  // a Transcribe code Polly lacks
    EXPECT_EQ(pollyVoiceIdForName("Joanna"), 27);
    EXPECT_EQ(pollyVoiceIdForName("joanna"), 0);
    EXPECT_EQ(pollyNameForVoiceId(95), "Gregory");
}

}  // namespace
}  // namespace awswire

namespace {

// One line for logs and clients: the name, the status and the first sentence only.
TEST(AwsErrorLine, FirstSentenceOnOneLine) {
    const struct {
        const char* message;
        const char* sentence;
    } cases[] = {
        {"The request signature we calculated does not match the signature you provided. Check your AWS Secret Access "
         "Key.\n\nThe Canonical String for this request should have been\n'POST\n/\n'",
         "The request signature we calculated does not match the signature you provided."},
        {"Unsupported language pair: en to zz.", "Unsupported language pair: en to zz."},
        {"curlCode: 7, Couldn't connect to server", "curlCode: 7, Couldn't connect to server"},
        {"Value 'de.DE' is not valid\nsecond line", "Value 'de.DE' is not valid"},
        {"tab\there", "tab here"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(awswire::firstSentence(c.message), c.sentence) << c.message;
    EXPECT_EQ(awswire::firstSentence(std::string(400, 'a')), std::string(300, 'a') + "...");

    awswire::AwsError error;
    error.responseCode = 403;
    error.exceptionName = "InvalidSignatureException";
    error.message = cases[0].message;
    EXPECT_EQ(error.oneLine(), std::string("InvalidSignatureException (HTTP 403): ") + cases[0].sentence);
    EXPECT_EQ(awswire::errorFromTransport(7, "Couldn't connect to server").oneLine(),
              "Error (no HTTP response): curlCode: 7, Couldn't connect to server");
}

}  // namespace
