// The outcome of a call to an Amazon service: success, or an AwsError with the details the
// service returned and whether a retry makes sense. Plain values, safe to copy between threads.
// The secret key and session token never appear in any field.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace awswire {

enum class ErrorKind {
    Unknown,
    NetworkConnection,  // transport failure before or during the response
    Throttling,
    ServiceUnavailable,
    InternalFailure,
    AccessDenied,
    SignatureMismatch,
    Validation,
    ResourceNotFound,
    RequestTimeout,
    UserCancelled,  // the client was shut down while the call ran
    Service,        // a modelled service exception, see exceptionName
};

struct AwsError {
    int responseCode = -1;  // -1 when no HTTP response exists
    std::string remoteIp;
    std::string requestId;
    std::string exceptionName;
    std::string message;
    // Lower-cased names, sorted by name.
    std::vector<std::pair<std::string, std::string>> headers;
    ErrorKind kind = ErrorKind::Unknown;
    bool retryable = false;

    bool shouldRetry() const { return retryable; }
    // "HTTP response code: N\nResolved remote host IP address: ...\nRequest ID: ...\n
    //  Exception name: ...\nError message: ...\nK response headers:" then "\nname : value"
    // per header; no trailing newline.
    std::string toString() const;
    // The error on one line for logs and clients: "<exception> (HTTP <status>): <the first
    // sentence of the message>" ("(no HTTP response)" without one). What follows the first
    // sentence (a refused signature's canonical request and string to sign) is left out.
    std::string oneLine() const;
};

// The first sentence of a service's message, on one line: cut after the first ". " or at the
// first line break, blanks and control characters folded, at most 300 bytes.
std::string firstSentence(std::string_view message);

// Classifies an error by exception name and HTTP status the way the official SDK does:
// throttling, 5xx and network failures retryable; client errors not. A known name decides
// by the Transcribe, Translate and Polly tables and then the common one; an unknown name is
// never retryable; without
// a name the status decides (any 5xx, 408, 419, 429, 440, 509, 598, 599).
bool isRetryableError(const std::string& exceptionName, int responseCode);

// The kind a known exception name stands for; Unknown for names no table knows.
ErrorKind errorKindForName(const std::string& exceptionName);

// "ns#Name:http://..." -> "Name": the part after the first '#', cut at the first ':'.
std::string sanitizeErrorName(std::string_view rawName);

using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// Builds the error for a non-2xx HTTP response. The name comes from the x-amzn-ErrorType
// header, else the body's __type or code; the message from the body's Message or message.
// An empty body gives "No response body.", a body that is not a JSON object gives
// "Failed to parse error payload: <body>", an unknown name X gives
// "Unable to parse ExceptionName: X Message: <message>". The request id comes from
// x-amzn-RequestId (or x-amzn-request-id); headers are lower-cased and sorted. Session-token
// values and signatures in the message and headers are redacted (see redactSecrets).
AwsError errorFromHttpResponse(int status, const ResponseHeaders& headers, std::string_view body,
                               std::string remoteIp = {});

// A transfer that produced no usable response (curl error code and its text):
// NetworkConnection, retryable, message "curlCode: <n>, <text>".
AwsError errorFromTransport(int curlCode, std::string_view curlText, std::string remoteIp = {});

// An exception that arrived inside an event stream (no HTTP status of its own).
AwsError errorFromStreamException(const std::string& exceptionName, std::string message);

// The call was abandoned because its client is shutting down: UserCancelled, not retryable.
AwsError cancelledError(std::string message);

// The text with its secrets removed, for anything a service sent back before it is written
// anywhere: the values after "x-amz-security-token" and after any "...signature" key
// (Signature=, X-Amz-Signature=, chunk-signature:) followed by ':' or '=', in any letter
// case, become "[redacted]", as does every occurrence of each given or remembered secret
// (Secrets.h) of 8 or more characters (plain or URI-encoded), and every free-standing run of
// 64 lower-case hex digits (the shape of a signature). An InvalidSignatureException echoes
// the canonical request, session token included.
std::string redactSecrets(std::string_view text, const std::vector<std::string>& secrets = {});
// The error with its message, exception name, request id and header values redacted.
AwsError redactSecrets(const AwsError& error, const std::vector<std::string>& secrets = {});

struct NoResult {};

template <typename R>
class Outcome {
public:
    Outcome(R result) : success_(true), result_(std::move(result)) {}  // NOLINT: implicit by design
    Outcome(AwsError error) : success_(false), error_(std::move(error)) {}  // NOLINT
    bool isSuccess() const { return success_; }
    const R& getResult() const { return result_; }
    R& getResult() { return result_; }
    const AwsError& getError() const { return error_; }

private:
    bool success_;
    R result_{};
    AwsError error_{};
};

}  // namespace awswire
