// Checks a request's SigV4 Authorization as the services do: the access key, the
// credential scope, the 5-minute clock window and the signature itself, and checks the
// chained signatures of a transcription stream's audio events. Pure functions of their
// inputs and the given time; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "aws/SigV4.h"
#include "localaws/Http.h"

namespace localaws {

struct Credentials {
    std::string accessKey;
    std::string secretKey;
    std::string region;
};

// Why a request was refused: status, error type and the service's message.
struct AuthFailure {
    int status = 403;
    std::string type;
    std::string message;
};

// Temporary credentials the emulator handed out (STS, container endpoint, instance metadata).
struct TemporaryCredential {
    std::string secretKey;
    std::string sessionToken;
    int64_t expiresMs = 0;
};
// Finds the temporary credential of an access key id; nullptr when none was issued.
using TemporaryLookup = std::function<const TemporaryCredential*(const std::string& accessKey)>;

// The credentials the request's access key names: the emulator's own, or temporary ones,
// which need their session token in X-Amz-Security-Token and hold until they expire
// (ExpiredTokenException after, as the services answer). A request without a readable
// Authorization gets base, so verifyRequest reports what is missing.
std::optional<AuthFailure> credentialsFor(const HttpRequest& request, const Credentials& base,
                                          const TemporaryLookup& lookup, int64_t nowMs, Credentials& out);

constexpr int64_t kClockSkewMs = 5 * 60 * 1000;

// Checks request against credentials for service ("transcribe", "translate", "polly").
// payloadHash is the hash the signer had to use. On success returns nothing and stores
// the request's signature in signature (the seed of a stream's chunk signatures).
std::optional<AuthFailure> verifyRequest(const HttpRequest& request, const Credentials& credentials,
                                         const std::string& service, const std::string& payloadHash, int64_t nowMs,
                                         std::string* signature = nullptr);

// "Signature expired: ..." / "Signature not yet current: ..." when signedMs is outside
// the window around nowMs, "" otherwise.
std::string clockSkewMessage(int64_t signedMs, int64_t nowMs);

// Milliseconds since the epoch of an X-Amz-Date value; nothing when malformed.
std::optional<int64_t> parseAmzDate(std::string_view text);

extern const char* const kSignatureMismatchMessage;

// Verifies the chained signatures of one stream's event frames. Keeps the prior signature
// and a signing key per date. Owned by one stream, used by the server thread only.
class ChunkVerifier {
public:
    ChunkVerifier(std::string secretKey, std::string region, std::string seedSignatureHex);
    // True when signature (32 raw bytes) is the one due for a frame with this :date and payload.
    bool verify(int64_t dateMs, std::string_view signature, std::string_view payload);

private:
    std::string secretKey_;
    std::string region_;
    std::string prior_;
    std::string keyDate_;
    awswire::Sha256Digest key_{};
};

}  // namespace localaws
