// Error building and retry classification, following the official SDK's tables for the
// three services this client talks to. Pure functions; nothing here sees credentials.
#include "aws/AwsError.h"

#include "aws/AsciiText.h"
#include "aws/Secrets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace awswire {

namespace {

// One table row. The name is compared exactly, case included, with the sanitized exception name,
// and classify copies kind and retryable onto the error.
struct KnownError {
    std::string_view name;
    ErrorKind kind;
    bool retryable;
};

// Service tables first: a service may overrule the common table.
constexpr std::array kServiceErrors = {
    // Transcribe Streaming
    KnownError{"LimitExceededException", ErrorKind::Service, true},
    KnownError{"BadRequestException", ErrorKind::Service, false},
    KnownError{"ConflictException", ErrorKind::Service, false},
    // Translate
    KnownError{"InvalidRequestException", ErrorKind::Service, false},
    KnownError{"TextSizeLimitExceededException", ErrorKind::Service, false},
    KnownError{"TooManyRequestsException", ErrorKind::Throttling, true},
    KnownError{"UnsupportedLanguagePairException", ErrorKind::Service, false},
    KnownError{"DetectedLanguageLowConfidenceException", ErrorKind::Service, false},
    // Translate documents it as HTTP 500 with "Retry your request".
    KnownError{"InternalServerException", ErrorKind::InternalFailure, true},
    // Polly
    KnownError{"ServiceFailureException", ErrorKind::InternalFailure, true},
    KnownError{"TextLengthExceededException", ErrorKind::Service, false},
    KnownError{"InvalidSampleRateException", ErrorKind::Service, false},
    KnownError{"InvalidSsmlException", ErrorKind::Service, false},
    KnownError{"LexiconNotFoundException", ErrorKind::Service, false},
    KnownError{"MarksNotSupportedForFormatException", ErrorKind::Service, false},
    KnownError{"SsmlMarksNotSupportedForTextTypeException", ErrorKind::Service, false},
    KnownError{"LanguageNotSupportedException", ErrorKind::Service, false},
    KnownError{"EngineNotSupportedException", ErrorKind::Service, false},
    KnownError{"InvalidNextTokenException", ErrorKind::Service, false},
};

// Names common to the services, consulted only when no service row matches. A name present in both
// tables therefore takes its service row.
constexpr std::array kCoreErrors = {
    KnownError{"InternalFailure", ErrorKind::InternalFailure, true},
    KnownError{"InternalFailureException", ErrorKind::InternalFailure, true},
    KnownError{"InternalServerError", ErrorKind::InternalFailure, true},
    KnownError{"InternalError", ErrorKind::InternalFailure, true},
    KnownError{"ServiceUnavailable", ErrorKind::ServiceUnavailable, true},
    KnownError{"ServiceUnavailableException", ErrorKind::ServiceUnavailable, true},
    KnownError{"ServiceUnavailableError", ErrorKind::ServiceUnavailable, true},
    KnownError{"RequestExpired", ErrorKind::SignatureMismatch, true},
    KnownError{"RequestExpiredException", ErrorKind::SignatureMismatch, true},
    KnownError{"RequestTimeTooSkewed", ErrorKind::SignatureMismatch, true},
    KnownError{"RequestTimeTooSkewedException", ErrorKind::SignatureMismatch, true},
    KnownError{"RequestThrottled", ErrorKind::Throttling, true},
    KnownError{"RequestThrottledException", ErrorKind::Throttling, true},
    KnownError{"ThrottlingException", ErrorKind::Throttling, true},
    KnownError{"ThrottledException", ErrorKind::Throttling, true},
    KnownError{"Throttling", ErrorKind::Throttling, true},
    KnownError{"SlowDown", ErrorKind::Throttling, true},
    KnownError{"SlowDownException", ErrorKind::Throttling, true},
    KnownError{"RequestTimeout", ErrorKind::RequestTimeout, true},
    KnownError{"RequestTimeoutException", ErrorKind::RequestTimeout, true},
    KnownError{"IncompleteSignature", ErrorKind::SignatureMismatch, false},
    KnownError{"IncompleteSignatureException", ErrorKind::SignatureMismatch, false},
    KnownError{"InvalidSignature", ErrorKind::SignatureMismatch, false},
    KnownError{"InvalidSignatureException", ErrorKind::SignatureMismatch, false},
    KnownError{"SignatureDoesNotMatch", ErrorKind::SignatureMismatch, false},
    KnownError{"AccessDenied", ErrorKind::AccessDenied, false},
    KnownError{"AccessDeniedException", ErrorKind::AccessDenied, false},
    KnownError{"UnrecognizedClient", ErrorKind::AccessDenied, false},
    KnownError{"UnrecognizedClientException", ErrorKind::AccessDenied, false},
    KnownError{"InvalidClientTokenId", ErrorKind::AccessDenied, false},
    KnownError{"InvalidClientTokenIdException", ErrorKind::AccessDenied, false},
    KnownError{"MissingAuthenticationToken", ErrorKind::AccessDenied, false},
    KnownError{"MissingAuthenticationTokenException", ErrorKind::AccessDenied, false},
    KnownError{"InvalidAccessKeyId", ErrorKind::AccessDenied, false},
    KnownError{"ExpiredToken", ErrorKind::AccessDenied, false},
    KnownError{"ExpiredTokenException", ErrorKind::AccessDenied, false},
    KnownError{"InvalidToken", ErrorKind::AccessDenied, false},
    KnownError{"OptInRequired", ErrorKind::AccessDenied, false},
    KnownError{"Validation", ErrorKind::Validation, false},
    KnownError{"ValidationException", ErrorKind::Validation, false},
    KnownError{"ValidationError", ErrorKind::Validation, false},
    KnownError{"InvalidParameterValue", ErrorKind::Validation, false},
    KnownError{"InvalidParameterCombination", ErrorKind::Validation, false},
    KnownError{"InvalidQueryParameter", ErrorKind::Validation, false},
    KnownError{"MissingParameter", ErrorKind::Validation, false},
    KnownError{"MalformedQueryString", ErrorKind::Validation, false},
    KnownError{"InvalidAction", ErrorKind::Validation, false},
    KnownError{"MissingAction", ErrorKind::Validation, false},
    KnownError{"ResourceNotFound", ErrorKind::ResourceNotFound, false},
    KnownError{"ResourceNotFoundException", ErrorKind::ResourceNotFound, false},
};

// A linear scan, service table first, where the first exact match wins. The pointer refers to a
// constexpr table and stays valid for the whole program. No row has an empty name, so "" finds
// nothing.
const KnownError* findKnown(std::string_view name) {
    for (const auto& entry : kServiceErrors) {
        if (entry.name == name) return &entry;
    }
    for (const auto& entry : kCoreErrors) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Statuses the SDK retries whatever the body says.
bool isRetryableStatus(int status) {
    // For example, 502 is retryable here while 501 is not. classify and isRetryableError widen
    // this to every 5xx when their rules allow.
    switch (status) {
        case 500: case 502: case 503: case 504: case 408: case 419: case 429: case 440: case 509: case 598: case 599:
            return true;
        default:
            return false;
    }
}

// Used only when no table knows the name. The kinds do not line up with isRetryableStatus: 502 is
// retryable but maps to Unknown, and 401 maps to AccessDenied but is not retryable.
ErrorKind kindForStatus(int status) {
    switch (status) {
        case 429: case 509: return ErrorKind::Throttling;
        case 500: return ErrorKind::InternalFailure;
        case 503: return ErrorKind::ServiceUnavailable;
        case 408: case 419: case 440: case 504: case 598: case 599: return ErrorKind::RequestTimeout;
        case 401: case 403: return ErrorKind::AccessDenied;
        case 404: return ErrorKind::ResourceNotFound;
        default: return ErrorKind::Unknown;
    }
}

// Lower-cased and sorted; a repeated name keeps one entry with its values joined by ",".
ResponseHeaders normalizeHeaders(const ResponseHeaders& headers) {
    // Example: X-A:1, x-a:2, B:3 becomes b:3, x-a:"1,2". Only the names are lowered; the values
    // are kept as sent.
    ResponseHeaders out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) out.emplace_back(lowerAscii(name), value);
    // A stable sort keeps the arrival order among equal names, so the joined values keep the order
    // the service sent them in.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ResponseHeaders merged;
    for (auto& header : out) {
        if (!merged.empty() && merged.back().first == header.first) {
            merged.back().second.append(",").append(header.second);
        } else {
            merged.push_back(std::move(header));
        }
    }
    return merged;
}

// Expects headers already normalized and a lower-case name. The returned pointer points into the
// vector and is good only while the vector is unchanged.
const std::string* findHeader(const ResponseHeaders& lowerHeaders, std::string_view lowerName) {
    for (const auto& [name, value] : lowerHeaders) {
        if (name == lowerName) return &value;
    }
    return nullptr;
}

// The first key is tried before the second. A member that is missing or is not a string is
// skipped, and an empty string comes back when neither key qualifies.
std::string stringMember(const nlohmann::json& object, const char* first, const char* second) {
    for (const char* key : {first, second}) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Classifies by name when a table knows it, else by status.
void classify(AwsError& error, bool anyServerErrorRetryable) {
    // A known name overrules the status. For example, ThrottlingException on a 400 becomes
    // Throttling and retryable.
    if (const KnownError* known = findKnown(error.exceptionName)) {
        error.kind = known->kind;
        error.retryable = known->retryable;
        return;
    }
    error.kind = kindForStatus(error.responseCode);
    // With anyServerErrorRetryable set, every 5xx retries. A 501 is retryable only in that case,
    // since isRetryableStatus does not list it.
    error.retryable = isRetryableStatus(error.responseCode) ||
                      (anyServerErrorRetryable && error.responseCode >= 500 && error.responseCode <= 599);
}

void fillFromJsonBody(AwsError& error, const nlohmann::json& body) {
    // A name from the x-amzn-ErrorType header takes precedence, and the body is read only when
    // that gave nothing. "__type" is tried before "code".
    if (error.exceptionName.empty()) error.exceptionName = sanitizeErrorName(stringMember(body, "__type", "code"));
    const std::string message = stringMember(body, "Message", "message");
    if (error.exceptionName.empty()) {
        error.message = message;
        classify(error, true);
    } else if (findKnown(error.exceptionName) != nullptr) {
        error.message = message;
        classify(error, true);
    } else {
        // A name no table knows stays not retryable even on a 5xx, as in the official SDK.
        error.message = "Unable to parse ExceptionName: " + error.exceptionName + " Message: " + message;
        error.kind = ErrorKind::Unknown;
        error.retryable = false;
    }
}

constexpr std::string_view kRedacted = "[redacted]";

// The bytes that count as part of a value after a key: letters, digits and the base64,
// percent-encoding and URL-safe marks. The value ends at a blank, a quote, '&', ';' or any other
// byte.
bool isSecretValueChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '%' || c == '-' || c == '_' || c == '.';
}

// prefix must already be lower case, since only text is lowered. Callers pass at < text.size(), so
// the subtraction cannot wrap.
bool startsWithIgnoringCase(std::string_view text, size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[at + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// Replaces the value that follows each key (then blanks, ':' or '=', blanks).
std::string redactValuesAfter(std::string_view text, std::string_view lowerKey) {
    // Matching is on any substring, so "signature" also matches inside "x-amz-signature". For
    // example, "Signature = ab+c/&x" becomes "Signature = [redacted]&x", because the key, the
    // blanks and '=' are kept, and the value ends at '&'.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (!startsWithIgnoringCase(text, i, lowerKey)) {
            out.push_back(text[i++]);
            continue;
        }
        size_t j = i + lowerKey.size();
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        // A key that is not followed by ':' or '=' is copied unchanged, and the scan resumes just
        // after it.
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) {
            out.append(text.substr(i, lowerKey.size()));
            i += lowerKey.size();
            continue;
        }
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        size_t end = j;
        while (end < text.size() && isSecretValueChar(text[end])) ++end;
        out.append(text.substr(i, j - i));
        // An empty value, as in "signature=;", gets no marker, so the text is unchanged.
        if (end > j) out.append(kRedacted);
        i = end;
    }
    return out;
}

void replaceAll(std::string& text, const std::string& secret) {
    // The next search starts after the inserted marker, so the marker text itself is never scanned
    // again for the same secret.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
        text.replace(at, secret.size(), kRedacted);
}

// The unreserved characters of RFC 3986 are kept, and every other byte becomes %XX in upper-case
// hex; for example, "a/b+" becomes "a%2Fb%2B". This catches secrets that appear in a URL or a
// query.
std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A SigV4 signature is 64 lower-case hex digits; a service may quote one without its key.
// (A payload hash has the same shape and goes too; it is no help to a reader of the log.)
std::string redactSignatureHex(const std::string& text) {
    constexpr size_t kSignatureLength = 64;
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto isWordChar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A hex digit right after a letter or digit is copied on its own, so hex inside a longer
        // word never starts a run.
        if (!isHex(text[i]) || (i > 0 && isWordChar(text[i - 1]))) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i;
        while (end < text.size() && isHex(text[end])) ++end;
        // Only a run of exactly 64 lower-case hex digits not followed by a letter or digit is
        // replaced. Runs of 63 or 65 digits, or upper-case hex, stay as they are.
        const bool whole = end - i == kSignatureLength && (end == text.size() || !isWordChar(text[end]));
        if (whole) {
            out.append(kRedacted);
        } else {
            out.append(text, i, end - i);
        }
        i = end;
    }
    return out;
}

}  // namespace

// Literal secrets are replaced first, both raw and percent-encoded. Then come the values after the
// two keys, and last any bare 64-digit hex. Secrets under 8 bytes are skipped, and a secret listed
// twice is merely searched twice.
std::string redactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    constexpr size_t kShortestSecret = 8;  // shorter values would blank ordinary words
    std::vector<std::string> all = rememberedSecrets();
    all.insert(all.end(), secrets.begin(), secrets.end());
    // Longest first, so a secret that contains another is not left half shown.
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : all) {
        if (secret.size() < kShortestSecret) continue;
        replaceAll(out, secret);
        const std::string encoded = percentEncoded(secret);
        if (encoded != secret) replaceAll(out, encoded);
    }
    // These keys are matched case-insensitively, so a token quoted in a header dump, in a query,
    // or in JSON with ':' is caught alike.
    out = redactValuesAfter(out, "x-amz-security-token");
    out = redactValuesAfter(out, "signature");
    return redactSignatureHex(out);
}

// Each text field goes through the same pass, header values included. Header names, responseCode,
// remoteIp, kind and retryable are left unchanged.
AwsError redactSecrets(const AwsError& error, const std::vector<std::string>& secrets) {
    AwsError clean = error;
    clean.message = redactSecrets(error.message, secrets);
    // The name and the request id come from headers the service wrote, as the message does.
    clean.exceptionName = redactSecrets(error.exceptionName, secrets);
    clean.requestId = redactSecrets(error.requestId, secrets);
    for (auto& header : clean.headers) header.second = redactSecrets(header.second, secrets);
    return clean;
}

// Prints the fields as stored, with no redaction of its own. Headers appear one per line, preceded
// by their count.
std::string AwsError::toString() const {
    std::string out = "HTTP response code: " + std::to_string(responseCode);
    out.append("\nResolved remote host IP address: ").append(remoteIp);
    out.append("\nRequest ID: ").append(requestId);
    out.append("\nException name: ").append(exceptionName);
    out.append("\nError message: ").append(message);
    out.append("\n").append(std::to_string(headers.size())).append(" response headers:");
    for (const auto& [name, value] : headers) out.append("\n").append(name).append(" : ").append(value);
    return out;
}

// Example: with an empty name, responseCode 503 and the message "Slow down. Retry later.", the
// result is "Error (HTTP 503): Slow down.". A negative code prints "(no HTTP response)" instead.
std::string AwsError::oneLine() const {
    std::string line = exceptionName.empty() ? std::string("Error") : exceptionName;
    line += responseCode >= 0 ? " (HTTP " + std::to_string(responseCode) + ")" : std::string(" (no HTTP response)");
    const std::string sentence = firstSentence(message);
    if (!sentence.empty()) line.append(": ").append(sentence);
    return line;
}

// Stops at a newline, at a '.' followed by a space or the end, or at 300 bytes. "v1.2 failed" is
// kept whole, because that '.' is followed by '2'.
std::string firstSentence(std::string_view message) {
    constexpr size_t kLongest = 300;
    std::string out;
    for (size_t i = 0; i < message.size() && out.size() < kLongest; ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if (c == '\n' || c == '\r') break;
        // Control bytes, tab included, and DEL become spaces, so the line holds no terminal
        // controls.
        out.push_back(c < ' ' || c == 0x7f ? ' ' : static_cast<char>(c));
        if (c == '.' && (i + 1 == message.size() || message[i + 1] == ' ')) break;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // "..." marks a cut only when 300 bytes are still present after the trailing spaces are
    // trimmed.
    if (out.size() >= kLongest) out.append("...");
    return out;
}

// Without a name, the status decides, and any 5xx counts. With a name, only the tables decide and
// the status is ignored. So ("", 503) is retryable, while ("Foo", 503) and ("Foo", 500) are not.
bool isRetryableError(const std::string& exceptionName, int responseCode) {
    if (exceptionName.empty()) {
        return isRetryableStatus(responseCode) || (responseCode >= 500 && responseCode <= 599);
    }
    const KnownError* known = findKnown(exceptionName);
    return known != nullptr && known->retryable;
}

ErrorKind errorKindForName(const std::string& exceptionName) {
    const KnownError* known = findKnown(exceptionName);
    return known != nullptr ? known->kind : ErrorKind::Unknown;
}

// Example: "ns#FooError:extra" becomes "FooError". Everything up to the first '#' is dropped, then
// everything from the first ':', and then spaces and tabs are trimmed.
std::string sanitizeErrorName(std::string_view rawName) {
    const size_t hash = rawName.find('#');
    if (hash != std::string_view::npos) rawName.remove_prefix(hash + 1);
    const size_t colon = rawName.find(':');
    if (colon != std::string_view::npos) rawName = rawName.substr(0, colon);
    while (!rawName.empty() && (rawName.front() == ' ' || rawName.front() == '\t')) rawName.remove_prefix(1);
    while (!rawName.empty() && (rawName.back() == ' ' || rawName.back() == '\t')) rawName.remove_suffix(1);
    return std::string(rawName);
}

namespace {
// The request id comes from the first of three header names present. With an empty body, only the
// statuses listed in isRetryableStatus retry. A 501 with no body is not retryable, but a 501 with
// an unparseable body is.
AwsError errorFromHttpBody(int status, const ResponseHeaders& headers, std::string_view body, std::string remoteIp) {
    AwsError error;
    error.responseCode = status;
    error.remoteIp = std::move(remoteIp);
    error.headers = normalizeHeaders(headers);
    for (const char* idHeader : {"x-amzn-requestid", "x-amzn-request-id", "x-amz-request-id"}) {
        if (const std::string* id = findHeader(error.headers, idHeader)) {
            error.requestId = *id;
            break;
        }
    }
    if (const std::string* type = findHeader(error.headers, "x-amzn-errortype")) {
        error.exceptionName = sanitizeErrorName(*type);
    }
    if (body.empty()) {
        error.message = "No response body.";
        classify(error, false);
        return error;
    }
    // Parsing runs without exceptions. An array, a number or a string at the top level is treated
    // like unparseable text, and the raw body is quoted in the message.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error.message = "Failed to parse error payload: " + std::string(body);
        classify(error, true);
        return error;
    }
    fillFromJsonBody(error, parsed);
    return error;
}

}  // namespace

// Every HTTP error goes through the redaction pass before it is returned, so the quoted body and
// the headers are covered too.
AwsError errorFromHttpResponse(int status, const ResponseHeaders& headers, std::string_view body,
                               std::string remoteIp) {
    // No caller ever sees the session token or a signature a refused request echoes.
    return redactSecrets(errorFromHttpBody(status, headers, body, std::move(remoteIp)));
}

// Transport failures are always NetworkConnection and always retryable. responseCode is not set
// here.
AwsError errorFromTransport(int curlCode, std::string_view curlText, std::string remoteIp) {
    AwsError error;
    error.remoteIp = std::move(remoteIp);
    error.message = "curlCode: " + std::to_string(curlCode) + ", " + std::string(curlText);
    error.kind = ErrorKind::NetworkConnection;
    error.retryable = true;
    return error;
}

// The status -1 means that a stream exception with an empty or unknown name is never retryable,
// since -1 is neither listed nor in the 5xx range. The message is redacted, but the name is only
// sanitized.
AwsError errorFromStreamException(const std::string& exceptionName, std::string message) {
    AwsError error;
    error.exceptionName = sanitizeErrorName(exceptionName);
    error.message = redactSecrets(message);
    error.kind = errorKindForName(error.exceptionName);
    error.retryable = isRetryableError(error.exceptionName, -1);
    return error;
}

// Cancellation is never retried, and the message is kept exactly as given.
AwsError cancelledError(std::string message) {
    AwsError error;
    error.message = std::move(message);
    error.kind = ErrorKind::UserCancelled;
    error.retryable = false;
    return error;
}

}  // namespace awswire
