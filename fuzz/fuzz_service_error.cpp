// Error answers of the services (status, headers, JSON body) and the redaction every
// outside text passes. The input is split at its first two NUL bytes into a header value, a
// body and a free text; a secret the process remembered, planted in them, must never
// survive into the error or the redacted text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/AwsError.h"
#include "aws/Secrets.h"

namespace {
const std::string kSecret = "fuzz/secret+key=remembered";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool remembered = (awswire::rememberSecret(kSecret), true);
    (void)remembered;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const int status = size > 0 ? 400 + data[0] % 200 : 500;
    auto take = [&input] {
        const size_t end = input.find('\0');
        std::string part(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        return part;
    };
    const std::string header = take();
    const std::string body = take();
    const std::string text(input);

    const awswire::AwsError error = awswire::errorFromHttpResponse(
        status, {{"x-amzn-ErrorType", header}, {"x-echo", header + kSecret}}, body + kSecret, "127.0.0.1");
    const std::string shown = error.toString();
    if (shown.find(kSecret) != std::string::npos) std::abort();
    const std::string clean = awswire::redactSecrets(text + kSecret + text);
    if (clean.find(kSecret) != std::string::npos) std::abort();
    // Redacting twice changes nothing more.
    if (awswire::redactSecrets(clean) != clean) std::abort();
    (void)awswire::sanitizeErrorName(text);
    (void)awswire::isRetryableError(text, status);
    return 0;
}
