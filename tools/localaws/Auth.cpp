#include "localaws/Auth.h"

#include <algorithm>
#include <ctime>

#include <openssl/crypto.h>

namespace localaws {

const char* const kSignatureMismatchMessage =
    "The request signature we calculated does not match the signature you provided. Check your AWS Secret Access "
    "Key and signing method. Consult the service documentation for details.";

namespace {

AuthFailure failure(int status, std::string type, std::string message) {
    return AuthFailure{status, std::move(type), std::move(message)};
}

bool signsHost(const awswire::AuthorizationHeader& auth) {
    return std::any_of(auth.signedHeaders.begin(), auth.signedHeaders.end(),
                       [](const std::string& h) { return h == "host" || h == ":authority"; });
}

// The headers as the signer saw them: on HTTP/2 the authority stands for both host and :authority.
awswire::SigningRequest signingRequest(const HttpRequest& request, const std::string& payloadHash) {
    awswire::SigningRequest s;
    s.method = request.method;
    s.path = request.path.empty() ? "/" : request.path;
    s.query = request.query;
    s.headers = request.headers;
    s.payloadHash = payloadHash;
    if (request.http2 || !request.header("host")) s.headers.emplace_back("host", request.authority);
    s.headers.emplace_back(":authority", request.authority);
    return s;
}

std::optional<AuthFailure> checkScope(const awswire::AuthorizationHeader& auth, const Credentials& credentials,
                                      const std::string& service, const std::string& amzDate) {
    if (auth.dateStamp != amzDate.substr(0, 8)) {
        return failure(403, "InvalidSignatureException",
                       "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date from HTTP: '" +
                           auth.dateStamp + "' != '" + amzDate.substr(0, 8) + "', from '" + amzDate + "'.");
    }
    if (auth.region != credentials.region) {
        return failure(403, "InvalidSignatureException",
                       "Credential should be scoped to a valid region, not '" + auth.region + "'. ");
    }
    if (auth.service != service) {
        return failure(403, "InvalidSignatureException",
                       "Credential should be scoped to correct service: '" + service + "'. ");
    }
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> parseAmzDate(std::string_view text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::string clockSkewMessage(int64_t signedMs, int64_t nowMs) {
    const std::string signedText = awswire::amzDate(signedMs);
    if (signedMs < nowMs - kClockSkewMs) {
        return "Signature expired: " + signedText + " is now earlier than " + awswire::amzDate(nowMs - kClockSkewMs) +
               " (" + awswire::amzDate(nowMs) + " - 5 min.)";
    }
    if (signedMs > nowMs + kClockSkewMs) {
        return "Signature not yet current: " + signedText + " is still later than " +
               awswire::amzDate(nowMs + kClockSkewMs) + " (" + awswire::amzDate(nowMs) + " + 5 min.)";
    }
    return "";
}

std::optional<AuthFailure> credentialsFor(const HttpRequest& request, const Credentials& base,
                                          const TemporaryLookup& lookup, int64_t nowMs, Credentials& out) {
    out = base;
    const std::string* authorization = request.header("authorization");
    awswire::AuthorizationHeader auth;
    if (!authorization || !awswire::parseAuthorizationHeader(*authorization, auth) || auth.accessKeyId == base.accessKey)
        return std::nullopt;
    const TemporaryCredential* issued = lookup ? lookup(auth.accessKeyId) : nullptr;
    if (!issued) return std::nullopt;  // an unknown key: verifyRequest refuses it
    const std::string* token = request.header("x-amz-security-token");
    if (!token || token->size() != issued->sessionToken.size() ||
        CRYPTO_memcmp(token->data(), issued->sessionToken.data(), token->size()) != 0) {
        return failure(403, "UnrecognizedClientException", "The security token included in the request is invalid.");
    }
    if (nowMs >= issued->expiresMs)
        return failure(403, "ExpiredTokenException", "The security token included in the request is expired");
    out.accessKey = auth.accessKeyId;
    out.secretKey = issued->secretKey;
    return std::nullopt;
}

std::optional<AuthFailure> verifyRequest(const HttpRequest& request, const Credentials& credentials,
                                         const std::string& service, const std::string& payloadHash, int64_t nowMs,
                                         std::string* signature) {
    const std::string* authorization = request.header("authorization");
    if (!authorization) return failure(403, "MissingAuthenticationTokenException", "Missing Authentication Token");
    awswire::AuthorizationHeader auth;
    if (!awswire::parseAuthorizationHeader(*authorization, auth) || auth.signature.empty() || auth.signedHeaders.empty()) {
        return failure(400, "IncompleteSignatureException",
                       "Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' parameters of the "
                       "AWS4-HMAC-SHA256 algorithm.");
    }
    if (auth.accessKeyId != credentials.accessKey) {
        return failure(403, "UnrecognizedClientException", "The security token included in the request is invalid.");
    }
    const std::string* amzDate = request.header("x-amz-date");
    std::optional<int64_t> signedMs = amzDate ? parseAmzDate(*amzDate) : std::nullopt;
    if (!signedMs) {
        return failure(400, "IncompleteSignatureException",
                       "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' header.");
    }
    if (auto bad = checkScope(auth, credentials, service, *amzDate)) return bad;
    if (std::string skew = clockSkewMessage(*signedMs, nowMs); !skew.empty())
        return failure(403, "InvalidSignatureException", skew);
    if (!signsHost(auth)) {
        return failure(403, "InvalidSignatureException",
                       "'Host' or ':authority' must be a 'SignedHeader' in the AWS Authorization.");
    }
    const awswire::SigningRequest s = signingRequest(request, payloadHash);
    const std::string canonical = awswire::canonicalRequest(s, auth.signedHeaders);
    const std::string scope = auth.dateStamp + "/" + auth.region + "/" + auth.service + "/aws4_request";
    const std::string toSign = awswire::stringToSign(canonical, *amzDate, scope);
    const awswire::Sha256Digest key =
        awswire::deriveSigningKey(credentials.secretKey, auth.dateStamp, auth.region, auth.service);
    const std::string expected = awswire::hexEncode(awswire::hmacSha256(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), toSign));
    if (expected.size() != auth.signature.size() ||
        CRYPTO_memcmp(expected.data(), auth.signature.data(), expected.size()) != 0) {
        return failure(403, "InvalidSignatureException",
                       std::string(kSignatureMismatchMessage) + "\n\nThe Canonical String for this request should have been\n'" +
                           canonical + "'\n\nThe String-to-Sign should have been\n'" + toSign + "'\n");
    }
    if (signature) *signature = auth.signature;
    return std::nullopt;
}

ChunkVerifier::ChunkVerifier(std::string secretKey, std::string region, std::string seedSignatureHex)
    : secretKey_(std::move(secretKey)), region_(std::move(region)), prior_(std::move(seedSignatureHex)) {}

bool ChunkVerifier::verify(int64_t dateMs, std::string_view signature, std::string_view payload) {
    const std::string date = awswire::amzDate(dateMs);
    const std::string dateStamp = date.substr(0, 8);
    if (dateStamp != keyDate_) {
        key_ = awswire::deriveSigningKey(secretKey_, dateStamp, region_, "transcribe");
        keyDate_ = dateStamp;
    }
    // The :date header exactly as encoded on the wire: name, type 8, big-endian milliseconds.
    char dateHeader[15] = {5, ':', 'd', 'a', 't', 'e', 8};
    for (int i = 0; i < 8; ++i) dateHeader[7 + i] = static_cast<char>((static_cast<uint64_t>(dateMs) >> (56 - 8 * i)) & 0xff);
    const std::string scope = dateStamp + "/" + region_ + "/transcribe/aws4_request";
    const std::string toSign =
        awswire::chunkStringToSign(date, scope, prior_, std::string_view(dateHeader, sizeof dateHeader), payload);
    const awswire::Sha256Digest expected =
        awswire::hmacSha256(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()), toSign);
    if (signature.size() != expected.size() || CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0)
        return false;
    prior_ = awswire::hexEncode(expected);
    return true;
}

}  // namespace localaws
