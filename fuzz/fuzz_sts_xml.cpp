// STS answers (XML): the credentials of a success and the code and message of an error,
// fed arbitrary bytes. Accepted credentials are complete; a refusal says why.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aws/StsClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    awswire::TimedCredentials out;
    std::string error;
    if (awswire::parseStsCredentials(xml, out, error)) {
        if (out.credentials.accessKeyId.empty() || out.credentials.sessionToken.empty()) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    std::string code;
    std::string message;
    if (awswire::parseStsError(xml, code, message) && code.empty()) std::abort();
    return 0;
}
