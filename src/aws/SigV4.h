// AWS Signature Version 4 for HTTP requests (header form) and the chained signatures of
// event-stream chunks. Pure functions over bytes: no I/O, no clock (the signing time comes
// in as an argument), so tests can use fixed dates and exact expected bytes.
// Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace awswire {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view data);
std::string hexEncode(const uint8_t* bytes, size_t count);
inline std::string hexEncode(const Sha256Digest& d) { return hexEncode(d.data(), d.size()); }
std::string sha256Hex(std::string_view data);

// "20150830T123600Z" for a time in milliseconds since the epoch (UTC).
std::string amzDate(int64_t epochMs);
// The same 16 characters written into out (no terminator, no allocation).
void writeAmzDate(int64_t epochMs, char* out16);

// "<datestamp>/<region>/<service>/aws4_request".
std::string credentialScope(std::string_view dateStamp, std::string_view region, std::string_view service);

// RFC 3986 percent-encoding as SigV4 wants it (keeps A-Z a-z 0-9 - _ . ~).
std::string uriEncode(std::string_view text, bool keepSlash);

struct SigningRequest {
    std::string method;        // "GET", "POST"
    std::string path;          // the path as sent on the wire (already percent-encoded)
    std::string query;         // raw query string without '?', may be empty
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, any case, may repeat
    std::string payloadHash;   // hex SHA-256 of the body, or a literal such as STREAMING-AWS4-HMAC-SHA256-EVENTS
};

struct SigningParams {
    std::string accessKeyId;
    std::string secretKey;
    std::string sessionToken;  // empty: none
    std::string region;
    std::string service;
    int64_t epochMs = 0;
    bool normalizePath = true;  // non-S3 rules: normalise, then encode each segment again
    bool doubleEncodePath = true;  // non-S3: the wire path is percent-encoded once more
};

// The canonical request over exactly the given header names (lower-case, in the order
// given, which senders sort). A name the request lacks yields an empty value, so a
// verifier fails instead of skipping it. The path is normalised and/or encoded per flags.
std::string canonicalRequest(const SigningRequest& request, const std::vector<std::string>& signedHeaderNames,
                             bool normalizePath = true, bool doubleEncodePath = true);
// Canonical URI and canonical query on their own (the pieces of canonicalRequest).
std::string canonicalUri(std::string_view path, bool normalizePath, bool doubleEncodePath);
std::string canonicalQuery(std::string_view rawQuery);
std::string stringToSign(const std::string& canonicalRequestText, const std::string& amzDateText, const std::string& scope);
Sha256Digest deriveSigningKey(std::string_view secretKey, std::string_view dateStamp, std::string_view region,
                              std::string_view service);

struct SignatureResult {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;      // 64 lower-case hex
    std::string authorization;  // the Authorization header value
    std::string signedHeaders;  // "host;x-amz-date"
    std::string amzDate;
};

// Signs request: adds x-amz-date (and x-amz-security-token when a token is set) to its
// headers, signs every header it carries, and adds the Authorization header.
SignatureResult signRequest(SigningRequest& request, const SigningParams& params);

// Parsed Authorization header ("AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...").
struct AuthorizationHeader {
    std::string accessKeyId, dateStamp, region, service;
    std::vector<std::string> signedHeaders;
    std::string signature;
};
bool parseAuthorizationHeader(std::string_view value, AuthorizationHeader& out);

// Lower-case hex of HMAC(signingKey, stringToSign).
std::string signatureHex(const Sha256Digest& signingKey, std::string_view stringToSignText);

// What a server needs to check a signed request: the canonical request over the
// signed-header list of auth, the string to sign for amzDateText, and the expected
// signature. ok is true when it equals auth.signature (compared in constant time).
// The caller checks the access key id, the date window and that the scope's date
// stamp matches amzDateText.
struct VerifyResult {
    bool ok = false;
    std::string canonicalRequest;
    std::string stringToSign;
    std::string expectedSignature;
};
VerifyResult verifyRequest(const SigningRequest& request, const AuthorizationHeader& auth, std::string_view secretKey,
                           const std::string& amzDateText, bool normalizePath = true);

// Signature of one event-stream chunk: the AWS4-HMAC-SHA256-PAYLOAD string to sign over
// the prior signature, the encoded :date header and the chunk payload.
std::string chunkStringToSign(const std::string& amzDateText, const std::string& scope,
                              const std::string& priorSignatureHex, std::string_view encodedDateHeader,
                              std::string_view payload);

}  // namespace awswire
