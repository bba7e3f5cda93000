// Chained signing of the audio events of one Transcribe Streaming call: each inner
// event-stream message travels as the payload of an outer message with :date and
// :chunk-signature, signed over the previous signature (the first seeded by the request's
// own signature). No I/O, no clock. One instance per call, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "aws/SigV4.h"

namespace awswire {

class EventSigner {
public:
    EventSigner(std::string secretKey, std::string region, std::string service, std::string seedSignatureHex);
    ~EventSigner();  // wipes the secret and the cached key
    EventSigner(const EventSigner&) = delete;
    EventSigner& operator=(const EventSigner&) = delete;
    EventSigner(EventSigner&&) noexcept;
    EventSigner& operator=(EventSigner&&) noexcept;

    // Appends the signed outer message for innerMessage (empty: the end-of-stream frame) to out.
    // Costs two SHA-256 hashes and one HMAC; the signing key is derived again only when
    // the UTC date changes. Allocates nothing once out has capacity. Throws
    // std::length_error when the frame would exceed kMaxMessageSize.
    void signEvent(std::string_view innerMessage, int64_t epochMs, std::string& out);
    const std::string& priorSignature() const { return prior_; }

    // Outer frame sizes: 67 header bytes, so the frame is 83 bytes plus the inner message.
    static constexpr size_t kOuterHeadersSize = 67;
    static constexpr size_t kOuterOverhead = 83;

private:
    struct HashState;  // OpenSSL digest and keyed-HMAC contexts reused for every event

    void refreshDate(int64_t epochMs);

    std::string secretKey_;
    std::string region_;
    std::string service_;
    std::string prior_;
    std::string cachedDateStamp_;
    Sha256Digest signingKey_{};
    int64_t cachedSecond_ = 0;
    bool haveDate_ = false;
    std::string scope_;         // "<datestamp>/<region>/<service>/aws4_request"
    std::string amzDateText_;   // "YYYYMMDDTHHMMSSZ" of cachedSecond_
    std::string stringToSign_;  // reused for every event
    std::unique_ptr<HashState> hash_;
};

// Encodes the inner AudioEvent message for raw audio bytes (headers :content-type,
// :event-type, :message-type) and appends it to out: 104 + count bytes. The end of the
// audio is not an empty AudioEvent but signEvent with an empty inner message. Throws
// std::length_error when the message would exceed kMaxMessageSize.
void encodeAudioEvent(const uint8_t* audio, size_t count, std::string& out);

}  // namespace awswire
