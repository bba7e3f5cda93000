// The credential answers of the container endpoint and instance metadata (JSON), their ISO
// times, and the shared-profile INI files, fed arbitrary text. A document accepted must
// carry usable keys, a refusal must say why, and no text may quote a remembered secret.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aws/CredentialChain.h"
#include "aws/Secrets.h"

namespace {
const char* const kSecret = "fuzz-remembered-secret";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool remembered = (awswire::rememberSecret(kSecret), true);
    (void)remembered;
    const std::string text(reinterpret_cast<const char*>(data), size);
    awswire::TimedCredentials out;
    std::string error;
    if (awswire::credentialsFromJson(text, out, error)) {
        if (out.credentials.accessKeyId.empty() || out.credentials.secretKey.empty()) std::abort();
    } else if (error.empty() || error.find(kSecret) != std::string::npos) {
        std::abort();
    }
    if (auto when = awswire::parseIsoTime(text)) {
        // Any accepted time lies within the four-digit years.
        if (*when < -62167219200000LL || *when > 253402300800999LL) std::abort();
    }
    for (bool isConfig : {true, false}) {
        for (const auto& [name, keys] : awswire::parseProfileFile(text, isConfig)) {
            if (name.empty()) std::abort();
            for (const auto& entry : keys)
                if (entry.first.empty()) std::abort();
        }
    }
    return 0;
}
