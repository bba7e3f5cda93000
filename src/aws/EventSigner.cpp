// Signed event-stream envelopes. The outer message layout is fixed (:date then
// :chunk-signature, 67 header bytes), so it is written directly rather than through the
// generic encoder; the tests check it against the generic decoder and known vectors.
#include "aws/EventSigner.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "aws/EventStream.h"

namespace awswire {

namespace {

// Two lowercase hex digits per byte, high nibble first: 0xa7 becomes "a7", so a 32-byte digest
// becomes 64 characters.
constexpr char kHex[] = "0123456789abcdef";
// The :chunk-signature header up to its value: name length, the 16-byte name, a type byte and a
// 2-byte value length, 20 bytes in all; with the 15-byte :date header and the 32 signature bytes
// appended after it, that makes kOuterHeadersSize, 15 + 20 + 32 = 67.
constexpr uint8_t kChunkSignatureName[] = {16, ':', 'c', 'h', 'u', 'n', 'k', '-', 's', 'i', 'g',
                                           'n', 'a', 't', 'u', 'r', 'e', 6, 0, 32};
constexpr size_t kDateHeaderSize = 15;

void appendHex(const uint8_t* bytes, size_t count, std::string& out) {
    for (size_t i = 0; i < count; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
}

void appendBe32(uint32_t value, std::string& out) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// ":date" as a timestamp header: 05 ":date" 08 + 8-byte big-endian milliseconds.
void writeDateHeader(int64_t epochMs, char* out15) {
    static constexpr char prefix[] = {5, ':', 'd', 'a', 't', 'e', 8};
    std::copy(prefix, prefix + sizeof prefix, out15);
    const auto value = static_cast<uint64_t>(epochMs);
    // Bytes 7 to 14 take the value, most significant first; a negative time goes out as its
    // two's-complement bit pattern.
    for (int i = 0; i < 8; ++i) out15[7 + i] = static_cast<char>((value >> (8 * (7 - i))) & 0xff);
}

// Grows out geometrically, so callers that keep appending frames stay linear.
void ensureRoom(std::string& out, size_t extra) {
    const size_t needed = out.size() + extra;
    // Example: size 900, capacity 1000 and extra 200 need 1100, so 2000 is reserved instead of
    // 1100, and the next few frames fit without another reallocation.
    if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
}

void checkSize(size_t total) {
    // Both encoders call this before appending anything, so a refused message leaves out
    // unchanged, and in signEvent it also leaves the signature chain unchanged.
    if (total > kMaxMessageSize) throw std::length_error("event-stream message exceeds the maximum message size");
}

// Rounds toward negative infinity, where plain division rounds toward zero: 1999 gives 1, -1 gives
// -1 and -1001 gives -2.
int64_t floorSeconds(int64_t epochMs) { return epochMs >= 0 ? epochMs / 1000 : -((-epochMs + 999) / 1000); }

// The inner AudioEvent header block, sorted by name as the official SDK writes it.
std::string buildAudioHeaders() {
    std::vector<EventHeader> headers = {
        {":content-type", HeaderValue::string("application/octet-stream")},
        {":event-type", HeaderValue::string("AudioEvent")},
        {":message-type", HeaderValue::string("event")},
    };
    return encodeHeaders(headers);
}

void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// Fetched once: explicit fetches avoid OpenSSL's per-call method lookups.
EVP_MD* sha256Md() {
    // A function-local static is initialised once even when several threads make the first call at
    // the same time; a failed fetch leaves null cached, so every later call throws again.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) throw std::runtime_error("OpenSSL provides no SHA256");
    return md;
}

EVP_MAC* hmacMac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) throw std::runtime_error("OpenSSL provides no HMAC");
    return mac;
}

}  // namespace

// One digest context for both hashes and one HMAC context keyed with the day's signing
// key, so an event costs no OpenSSL set-up or allocation.
struct EventSigner::HashState {
    EVP_MD_CTX* md = nullptr;
    EVP_MAC_CTX* mac = nullptr;

    HashState() : md(EVP_MD_CTX_new()) {
        if (md == nullptr) throw std::runtime_error("OpenSSL failed: EVP_MD_CTX_new");
    }
    ~HashState() {
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(mac);
    }
    HashState(const HashState&) = delete;
    HashState& operator=(const HashState&) = delete;

    Sha256Digest sha256(std::string_view data) {
        Sha256Digest digest{};
        unsigned int size = 0;
        // Re-initialising resets the context, so this one context serves the date-header hash and
        // then the payload hash.
        check(EVP_DigestInit_ex2(md, sha256Md(), nullptr), "digest init");
        check(EVP_DigestUpdate(md, data.data(), data.size()), "digest update");
        check(EVP_DigestFinal_ex(md, digest.data(), &size), "digest final");
        return digest;
    }

    void setKey(const Sha256Digest& key) {
        EVP_MAC_CTX_free(mac);
        mac = EVP_MAC_CTX_new(hmacMac());
        if (mac == nullptr) throw std::runtime_error("OpenSSL failed: EVP_MAC_CTX_new");
        // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const buffer; a
        // size of 0 lets OpenSSL measure the string.
        char digestName[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                     OSSL_PARAM_construct_end()};
        check(EVP_MAC_init(mac, key.data(), key.size(), params), "HMAC key");
    }

    Sha256Digest hmac(std::string_view data) {
        Sha256Digest digest{};
        size_t size = 0;
        // Passing no key restarts with the key given to setKey, so hmac needs setKey to have run
        // first; signEvent makes sure of this by calling refreshDate before it hashes.
        check(EVP_MAC_init(mac, nullptr, 0, nullptr), "HMAC init");  // same key again
        check(EVP_MAC_update(mac, reinterpret_cast<const unsigned char*>(data.data()), data.size()), "HMAC update");
        check(EVP_MAC_final(mac, digest.data(), &size, digest.size()), "HMAC final");
        return digest;
    }
};

EventSigner::EventSigner(std::string secretKey, std::string region, std::string service, std::string seedSignatureHex)
    : secretKey_(std::move(secretKey)),
      region_(std::move(region)),
      service_(std::move(service)),
      prior_(std::move(seedSignatureHex)),
      hash_(std::make_unique<HashState>()) {
    // Sixteen characters, the length of a YYYYMMDDTHHMMSSZ stamp, so writeAmzDate has a buffer to
    // fill; haveDate_ starts false, so the first refreshDate always overwrites these zeros.
    amzDateText_.assign(16, '0');
}

EventSigner::~EventSigner() {
    OPENSSL_cleanse(secretKey_.data(), secretKey_.size());
    OPENSSL_cleanse(signingKey_.data(), signingKey_.size());
}

EventSigner::EventSigner(EventSigner&&) noexcept = default;
EventSigner& EventSigner::operator=(EventSigner&&) noexcept = default;

void EventSigner::refreshDate(int64_t epochMs) {
    const int64_t second = floorSeconds(epochMs);
    // Within one second the date text cannot change, so nothing is rewritten or derived again.
    if (haveDate_ && second == cachedSecond_) return;
    haveDate_ = true;
    cachedSecond_ = second;
    writeAmzDate(epochMs, amzDateText_.data());
    const std::string_view dateStamp = std::string_view(amzDateText_).substr(0, 8);
    // A new second on the same UTC day keeps the key: only the first 8 characters, the YYYYMMDD
    // stamp, decide whether the key, the HMAC context and the scope are derived again.
    if (dateStamp == cachedDateStamp_) return;
    cachedDateStamp_.assign(dateStamp);
    OPENSSL_cleanse(signingKey_.data(), signingKey_.size());
    signingKey_ = deriveSigningKey(secretKey_, cachedDateStamp_, region_, service_);
    hash_->setKey(signingKey_);
    scope_ = credentialScope(cachedDateStamp_, region_, service_);
}

void EventSigner::signEvent(std::string_view innerMessage, int64_t epochMs, std::string& out) {
    // Checked first, so a refused event leaves prior_ and the cached date as they were.
    checkSize(kOuterOverhead + innerMessage.size());
    refreshDate(epochMs);
    char dateHeader[kDateHeaderSize];
    writeDateHeader(epochMs, dateHeader);
    // The string to sign carries SHA-256 hashes of the 15 :date header bytes and of the inner
    // message, not the bytes themselves.
    const Sha256Digest dateHash = hash_->sha256(std::string_view(dateHeader, kDateHeaderSize));
    const Sha256Digest payloadHash = hash_->sha256(innerMessage);

    // Six lines joined by newlines, with none after the last: algorithm, date text, scope,
    // previous signature, date-header hash, payload hash.
    stringToSign_.clear();
    stringToSign_.append("AWS4-HMAC-SHA256-PAYLOAD\n").append(amzDateText_).push_back('\n');
    stringToSign_.append(scope_).push_back('\n');
    stringToSign_.append(prior_).push_back('\n');
    appendHex(dateHash.data(), dateHash.size(), stringToSign_);
    stringToSign_.push_back('\n');
    appendHex(payloadHash.data(), payloadHash.size(), stringToSign_);

    const Sha256Digest signature = hash_->hmac(stringToSign_);
    // The new signature, in hex, becomes prior_ and so chains the next event to this one; the
    // frame itself carries the 32 raw bytes.
    prior_.clear();
    appendHex(signature.data(), signature.size(), prior_);

    const size_t start = out.size();
    const auto total = static_cast<uint32_t>(kOuterOverhead + innerMessage.size());
    ensureRoom(out, total);
    appendBe32(total, out);
    appendBe32(kOuterHeadersSize, out);
    // The prelude CRC covers only the two lengths just written; it starts at start because out may
    // already hold earlier frames.
    appendBe32(eventStreamCrc(std::string_view(out).substr(start, 8)), out);
    out.append(dateHeader, kDateHeaderSize);
    out.append(reinterpret_cast<const char*>(kChunkSignatureName), sizeof kChunkSignatureName);
    out.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    out.append(innerMessage);
    // The message CRC covers every byte of this frame before it, the prelude CRC included.
    appendBe32(eventStreamCrc(std::string_view(out).substr(start)), out);
}

void encodeAudioEvent(const uint8_t* audio, size_t count, std::string& out) {
    // Built on the first call; C++ initialises a function-local static once, even when several
    // threads reach it at the same time.
    static const std::string headers = buildAudioHeaders();
    checkSize(kMessageOverhead + headers.size() + count);
    const size_t start = out.size();
    const auto total = static_cast<uint32_t>(kMessageOverhead + headers.size() + count);
    ensureRoom(out, total);
    appendBe32(total, out);
    appendBe32(static_cast<uint32_t>(headers.size()), out);
    appendBe32(eventStreamCrc(std::string_view(out).substr(start, 8)), out);
    out.append(headers);
    if (count > 0) out.append(reinterpret_cast<const char*>(audio), count);
    appendBe32(eventStreamCrc(std::string_view(out).substr(start)), out);
}

}  // namespace awswire
