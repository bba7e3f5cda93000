// SigV4 header signing. Hashing and HMAC come from OpenSSL; everything else is string
// shaping that must match AWS's canonical forms byte for byte.
#include "aws/SigV4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "aws/AsciiText.h"

namespace awswire {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr char kHexDigits[] = "0123456789abcdef";

// Fetched once: an explicit fetch avoids OpenSSL's per-call implicit lookup.
const EVP_MD* sha256Md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) {
        throw std::runtime_error("OpenSSL provides no SHA256");
    }
    return md;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; a '%' not followed by two hex digits stays literal. '+' stays '+'
// (SigV4 treats the query as RFC 3986, not as a form).
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Drops "." and empty segments and resolves ".." (never above the root); keeps a
// trailing slash the input had.
std::string normalizePathText(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(pos, slash - pos);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        pos = slash + 1;
    }
    std::string out = "/";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(segments[i]);
    }
    if (!segments.empty() && path.size() > 1 && path.back() == '/') out.push_back('/');
    return out;
}

// Header value as SigV4 canonicalises it: trimmed, every whitespace run one space.
void appendCanonicalValue(std::string_view value, std::string& out) {
    bool pendingSpace = false;
    bool any = false;
    for (char c : value) {
        if (isBlankAscii(c)) {
            pendingSpace = any;
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        any = true;
        out.push_back(c);
    }
}

std::string canonicalHeaderValue(const SigningRequest& request, const std::string& lowerName) {
    std::string value;
    bool first = true;
    for (const auto& [name, headerValue] : request.headers) {
        if (name.size() != lowerName.size() || lowerAscii(name) != lowerName) continue;
        if (!first) value.push_back(',');
        first = false;
        appendCanonicalValue(headerValue, value);
    }
    return value;
}

void removeHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view lowerName) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return lowerAscii(h.first) == lowerName; }),
                  headers.end());
}

std::vector<std::string> sortedHeaderNames(const SigningRequest& request) {
    std::vector<std::string> names;
    names.reserve(request.headers.size());
    for (const auto& header : request.headers) names.push_back(lowerAscii(header.first));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.push_back(';');
        out.append(names[i]);
    }
    return out;
}

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Splits "a/b/c" on sep into exactly count parts; false otherwise.
bool splitExact(std::string_view text, char sep, size_t count, std::vector<std::string_view>& parts) {
    parts.clear();
    size_t pos = 0;
    while (true) {
        size_t next = text.find(sep, pos);
        parts.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return parts.size() == count;
}

bool parseCredential(std::string_view value, AuthorizationHeader& out) {
    std::vector<std::string_view> parts;
    if (!splitExact(value, '/', 5, parts) || parts[4] != "aws4_request") return false;
    for (const auto& part : parts) {
        if (part.empty()) return false;
    }
    out.accessKeyId = parts[0];
    out.dateStamp = parts[1];
    out.region = parts[2];
    out.service = parts[3];
    return out.dateStamp.size() == 8 &&
           std::all_of(out.dateStamp.begin(), out.dateStamp.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parseSignedHeaders(std::string_view value, AuthorizationHeader& out) {
    out.signedHeaders.clear();
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t next = value.find(';', pos);
        if (next == std::string_view::npos) next = value.size();
        std::string_view name = value.substr(pos, next - pos);
        if (name.empty()) return false;
        out.signedHeaders.push_back(lowerAscii(name));
        pos = next + 1;
    }
    return !out.signedHeaders.empty();
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, sha256Md(), nullptr) != 1 || size != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (HMAC(sha256Md(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), digest.data(), &size) == nullptr ||
        size != digest.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return digest;
}

std::string hexEncode(const uint8_t* bytes, size_t count) {
    std::string out(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

void writeAmzDate(int64_t epochMs, char* out16) {
    using namespace std::chrono;
    const sys_time<milliseconds> tp{milliseconds{epochMs}};
    const sys_days day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{floor<seconds>(tp - day)};
    const auto put = [&](int pos, long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out16[pos + i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, static_cast<int>(ymd.year()), 4);
    put(4, static_cast<unsigned>(ymd.month()), 2);
    put(6, static_cast<unsigned>(ymd.day()), 2);
    out16[8] = 'T';
    put(9, hms.hours().count(), 2);
    put(11, hms.minutes().count(), 2);
    put(13, static_cast<long>(hms.seconds().count()), 2);
    out16[15] = 'Z';
}

std::string amzDate(int64_t epochMs) {
    std::string out(16, '0');
    writeAmzDate(epochMs, out.data());
    return out;
}

std::string credentialScope(std::string_view dateStamp, std::string_view region, std::string_view service) {
    std::string scope;
    scope.reserve(dateStamp.size() + region.size() + service.size() + 16);
    scope.append(dateStamp).append("/").append(region).append("/").append(service).append("/aws4_request");
    return scope;
}

std::string uriEncode(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back("0123456789ABCDEF"[c >> 4]);
            out.push_back("0123456789ABCDEF"[c & 0x0f]);
        }
    }
    return out;
}

std::string canonicalUri(std::string_view path, bool normalizePath, bool doubleEncodePath) {
    std::string text = path.empty() ? std::string("/") : std::string(path);
    if (normalizePath) text = normalizePathText(text);
    return doubleEncodePath ? uriEncode(text, true) : text;
}

std::string canonicalQuery(std::string_view rawQuery) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = 0;
    while (pos < rawQuery.size()) {
        size_t amp = rawQuery.find('&', pos);
        if (amp == std::string_view::npos) amp = rawQuery.size();
        std::string_view item = rawQuery.substr(pos, amp - pos);
        pos = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        pairs.emplace_back(uriEncode(percentDecode(name), false), uriEncode(percentDecode(value), false));
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out.append(name).append("=").append(value);
    }
    return out;
}

std::string canonicalRequest(const SigningRequest& request, const std::vector<std::string>& signedHeaderNames,
                             bool normalizePath, bool doubleEncodePath) {
    std::string out;
    out.append(request.method).push_back('\n');
    out.append(canonicalUri(request.path, normalizePath, doubleEncodePath)).push_back('\n');
    out.append(canonicalQuery(request.query)).push_back('\n');
    std::vector<std::string> lowerNames;
    lowerNames.reserve(signedHeaderNames.size());
    for (const auto& name : signedHeaderNames) lowerNames.push_back(lowerAscii(name));
    for (const auto& name : lowerNames) {
        out.append(name).append(":").append(canonicalHeaderValue(request, name)).push_back('\n');
    }
    out.push_back('\n');
    out.append(joinNames(lowerNames)).push_back('\n');
    out.append(request.payloadHash);
    return out;
}

std::string stringToSign(const std::string& canonicalRequestText, const std::string& amzDateText,
                         const std::string& scope) {
    std::string out;
    out.reserve(kAlgorithm.size() + amzDateText.size() + scope.size() + 67);
    out.append(kAlgorithm).append("\n").append(amzDateText).append("\n").append(scope).append("\n");
    out.append(sha256Hex(canonicalRequestText));
    return out;
}

Sha256Digest deriveSigningKey(std::string_view secretKey, std::string_view dateStamp, std::string_view region,
                              std::string_view service) {
    std::string seed = "AWS4";
    seed.append(secretKey);
    Sha256Digest key = hmacSha256(seed, dateStamp);
    OPENSSL_cleanse(seed.data(), seed.size());
    const auto view = [](const Sha256Digest& d) {
        return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
    };
    key = hmacSha256(view(key), region);
    key = hmacSha256(view(key), service);
    return hmacSha256(view(key), "aws4_request");
}

std::string signatureHex(const Sha256Digest& signingKey, std::string_view stringToSignText) {
    const std::string_view key(reinterpret_cast<const char*>(signingKey.data()), signingKey.size());
    return hexEncode(hmacSha256(key, stringToSignText));
}

SignatureResult signRequest(SigningRequest& request, const SigningParams& params) {
    SignatureResult result;
    result.amzDate = amzDate(params.epochMs);
    const std::string dateStamp = result.amzDate.substr(0, 8);
    const std::string scope = credentialScope(dateStamp, params.region, params.service);

    // A request signed before (a retry) must not carry stale signing headers.
    removeHeader(request.headers, "authorization");
    removeHeader(request.headers, "x-amz-date");
    removeHeader(request.headers, "x-amz-security-token");
    request.headers.emplace_back("X-Amz-Date", result.amzDate);
    if (!params.sessionToken.empty()) request.headers.emplace_back("X-Amz-Security-Token", params.sessionToken);

    const std::vector<std::string> names = sortedHeaderNames(request);
    result.signedHeaders = joinNames(names);
    result.canonicalRequest = canonicalRequest(request, names, params.normalizePath, params.doubleEncodePath);
    result.stringToSign = stringToSign(result.canonicalRequest, result.amzDate, scope);
    result.signature =
        signatureHex(deriveSigningKey(params.secretKey, dateStamp, params.region, params.service), result.stringToSign);
    result.authorization = std::string(kAlgorithm) + " Credential=" + params.accessKeyId + "/" + scope +
                           ", SignedHeaders=" + result.signedHeaders + ", Signature=" + result.signature;
    request.headers.emplace_back("Authorization", result.authorization);
    return result;
}

bool parseAuthorizationHeader(std::string_view value, AuthorizationHeader& out) {
    out = AuthorizationHeader{};
    value = trimAscii(value);
    if (value.substr(0, kAlgorithm.size()) != kAlgorithm || value.size() == kAlgorithm.size() ||
        !isBlankAscii(value[kAlgorithm.size()])) {
        return false;
    }
    value.remove_prefix(kAlgorithm.size());
    bool haveCredential = false, haveHeaders = false, haveSignature = false;
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view part = trimAscii(value.substr(pos, comma - pos));
        pos = comma + 1;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view key = part.substr(0, eq);
        std::string_view item = part.substr(eq + 1);
        if (key == "Credential" && !haveCredential) {
            haveCredential = parseCredential(item, out);
            if (!haveCredential) return false;
        } else if (key == "SignedHeaders" && !haveHeaders) {
            haveHeaders = parseSignedHeaders(item, out);
            if (!haveHeaders) return false;
        } else if (key == "Signature" && !haveSignature) {
            if (item.size() != 64 || !isLowerHex(item)) return false;
            out.signature = item;
            haveSignature = true;
        } else {
            return false;
        }
    }
    return haveCredential && haveHeaders && haveSignature;
}

VerifyResult verifyRequest(const SigningRequest& request, const AuthorizationHeader& auth, std::string_view secretKey,
                           const std::string& amzDateText, bool normalizePath) {
    VerifyResult result;
    result.canonicalRequest = canonicalRequest(request, auth.signedHeaders, normalizePath, true);
    result.stringToSign =
        stringToSign(result.canonicalRequest, amzDateText, credentialScope(auth.dateStamp, auth.region, auth.service));
    result.expectedSignature =
        signatureHex(deriveSigningKey(secretKey, auth.dateStamp, auth.region, auth.service), result.stringToSign);
    result.ok = auth.signature.size() == result.expectedSignature.size() &&
                CRYPTO_memcmp(auth.signature.data(), result.expectedSignature.data(), auth.signature.size()) == 0;
    return result;
}

std::string chunkStringToSign(const std::string& amzDateText, const std::string& scope,
                              const std::string& priorSignatureHex, std::string_view encodedDateHeader,
                              std::string_view payload) {
    std::string out;
    out.reserve(24 + amzDateText.size() + scope.size() + priorSignatureHex.size() + 136);
    out.append("AWS4-HMAC-SHA256-PAYLOAD\n").append(amzDateText).append("\n").append(scope).append("\n");
    out.append(priorSignatureHex).append("\n");
    out.append(sha256Hex(encodedDateHeader)).append("\n").append(sha256Hex(payload));
    return out;
}

}  // namespace awswire
