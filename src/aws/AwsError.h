// The outcome of a call to an Amazon service: success, or an AwsError with the details the
// service returned and whether a retry makes sense. Plain values, safe to copy between threads.
// The secret key and session token never appear in any field.
#pragma once

#include <string>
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
};

// Classifies an error by exception name and HTTP status the way the official SDK does:
// throttling, 5xx and network failures retryable; client errors not.
bool isRetryableError(const std::string& exceptionName, int responseCode);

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
