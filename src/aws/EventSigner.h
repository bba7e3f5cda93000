// Chained signing of the audio events of one Transcribe Streaming call: each inner
// event-stream message travels as the payload of an outer message with :date and
// :chunk-signature, signed over the previous signature (the first seeded by the request's
// own signature). No I/O, no clock. One instance per call, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "aws/SigV4.h"

namespace awswire {

class EventSigner {
public:
    EventSigner(std::string secretKey, std::string region, std::string service, std::string seedSignatureHex);

    // Appends the signed outer message for innerMessage (empty: the end-of-stream frame) to out.
    void signEvent(std::string_view innerMessage, int64_t epochMs, std::string& out);
    const std::string& priorSignature() const { return prior_; }

private:
    std::string secretKey_;
    std::string region_;
    std::string service_;
    std::string prior_;
    std::string cachedDateStamp_;
    Sha256Digest signingKey_{};
};

// Encodes the inner AudioEvent message for raw audio bytes (headers :content-type,
// :event-type, :message-type) and appends it to out.
void encodeAudioEvent(const uint8_t* audio, size_t count, std::string& out);

}  // namespace awswire
