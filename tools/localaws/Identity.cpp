#include "localaws/Identity.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "aws/SigV4.h"

namespace localaws {
namespace {

const char* const kStsNamespace = "https://sts.amazonaws.com/doc/2011-06-15/";
const char* const kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const char* const kSecret = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kAccountRoleMaxSeconds = 3600;  // a role's default MaxSessionDuration
constexpr int kImdsMaxTokenTtl = 21600;

std::string isoTime(int64_t ms) {
    const std::string d = awswire::amzDate(ms);
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(9, 2) + ":" + d.substr(11, 2) +
           ":" + d.substr(13, 2) + "Z";
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// The form's fields by name; a repeated name keeps its last value.
std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    for (auto& [name, value] : urlEncodedPairs(body, true)) fields[name] = std::move(value);
    return fields;
}

Reply stsError(int status, const std::string& code, const std::string& message, const std::string& requestId) {
    Reply r;
    r.response.status = status;
    r.response.headers = {{"content-type", "text/xml"}, {"x-amzn-requestid", requestId}};
    r.response.body = std::string("<ErrorResponse xmlns=\"") + kStsNamespace + "\">\n  <Error>\n    <Type>" +
                      (status >= 500 ? "Receiver" : "Sender") + "</Type>\n    <Code>" + xmlEscape(code) +
                      "</Code>\n    <Message>" + xmlEscape(message) + "</Message>\n  </Error>\n  <RequestId>" +
                      requestId + "</RequestId>\n</ErrorResponse>\n";
    return r;
}

// The Query protocol names the signature errors differently from the JSON services.
std::string stsCodeOf(const std::string& jsonType) {
    static const std::map<std::string, std::string> codes = {
        {"UnrecognizedClientException", "InvalidClientTokenId"},
        {"InvalidSignatureException", "SignatureDoesNotMatch"},
        {"MissingAuthenticationTokenException", "MissingAuthenticationToken"},
        {"IncompleteSignatureException", "IncompleteSignature"},
        {"ExpiredTokenException", "ExpiredToken"}};
    auto it = codes.find(jsonType);
    return it == codes.end() ? jsonType : it->second;
}

std::string validation(const std::string& value, const std::string& member, const std::string& constraint) {
    return "1 validation error detected: Value '" + value + "' at '" + member + "' failed to satisfy constraint: " +
           constraint;
}

// A JSON Web Token is three base64url parts joined by dots.
bool looksLikeJwt(const std::string& token) {
    static const std::regex jwt("^[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*$");
    return std::regex_match(token, jwt);
}

Reply jsonReply(int status, const nlohmann::json& body) {
    Reply r;
    r.response.status = status;
    r.response.headers = {{"content-type", "application/json"}};
    r.response.body = body.dump();
    return r;
}

Reply textReply(int status, const std::string& text) {
    Reply r;
    r.response.status = status;
    r.response.headers = {{"content-type", "text/plain"}};
    r.response.body = text;
    return r;
}

}  // namespace

Identity::Identity(IdentityOptions options, Credentials base, Recorder& recorder)
    : options_(std::move(options)), base_(std::move(base)), recorder_(recorder) {}

bool Identity::handles(const HttpRequest& request) {
    if (request.path.rfind("/latest/", 0) == 0) return true;
    if (request.path == "/v1/credentials" || request.path.rfind("/v2/credentials/", 0) == 0) return true;
    const std::string* type = request.header("content-type");
    return request.path == "/" && !request.header("x-amz-target") && type &&
           type->rfind("application/x-www-form-urlencoded", 0) == 0;
}

Reply Identity::handle(const HttpRequest& request, int64_t nowMs) {
    if (request.path.rfind("/latest/", 0) == 0) return metadata(request, nowMs);
    if (request.path != "/") return container(request, nowMs);
    return sts(request, nowMs);
}

std::string Identity::randomText(size_t length, const char* alphabet) {
    const size_t size = std::char_traits<char>::length(alphabet);
    std::string bytes(length, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length));
    std::string out;
    for (unsigned char b : bytes) out += alphabet[b % size];
    return out;
}

Identity::Issued Identity::issue(int64_t nowMs, int durationSeconds) {
    Issued issued;
    issued.accessKey = "ASIA" + randomText(16, kUpper);
    issued.credential.secretKey = randomText(40, kSecret);
    issued.credential.sessionToken = "IQoJb3JpZ2luX2VjE" + randomText(120, kSecret);
    const int seconds = std::min(durationSeconds, options_.issuedTtlSeconds);
    // Whole seconds, as the expiry is written: a client then sees exactly when they stop.
    issued.credential.expiresMs = (nowMs / 1000 + seconds) * 1000LL;
    // Long-expired credentials are forgotten, so a long run does not grow the table.
    std::erase_if(issued_, [&](const auto& entry) { return entry.second.expiresMs + 3600 * 1000LL < nowMs; });
    issued_[issued.accessKey] = issued.credential;
    return issued;
}

std::optional<AuthFailure> Identity::signerOf(const HttpRequest& request, int64_t nowMs, Credentials& out) const {
    TemporaryLookup lookup = [this](const std::string& key) -> const TemporaryCredential* {
        auto it = issued_.find(key);
        return it == issued_.end() ? nullptr : &it->second;
    };
    return credentialsFor(request, base_, lookup, nowMs, out);
}

Reply Identity::sts(const HttpRequest& request, int64_t nowMs) {
    const std::string requestId = "57500000-0000-4000-8000-" + std::to_string(100000000000 + ++counter_);
    std::map<std::string, std::string> fields = formFields(request.body);
    const std::string action = fields["Action"];
    recorder_.countRequest(action.empty() ? "STS" : action);
    if (request.method != "POST") return stsError(400, "InvalidAction", "STS actions are POSTed.", requestId);
    if (action != "AssumeRole" && action != "AssumeRoleWithWebIdentity")
        return stsError(400, "InvalidAction", "Could not find operation " + action + " for version 2011-06-15",
                        requestId);
    if (fields["Version"] != "2011-06-15")
        return stsError(400, "InvalidAction", "Could not find operation " + action + " for version " + fields["Version"],
                        requestId);
    if (action == "AssumeRole") {
        // The caller proves who it is with a signature; an issued credential may assume a role too.
        Credentials signer;
        std::optional<AuthFailure> bad = signerOf(request, nowMs, signer);
        if (!bad) bad = verifyRequest(request, signer, "sts", awswire::sha256Hex(request.body), nowMs);
        if (bad) return stsError(bad->status, stsCodeOf(bad->type), bad->message, requestId);
    }
    const std::string roleArn = fields["RoleArn"];
    const std::string session = fields["RoleSessionName"];
    static const std::regex arn("^arn:aws[a-z-]*:iam::[0-9]{12}:role/[\\w+=,.@/-]{1,128}$");
    static const std::regex sessionPattern("^[\\w+=,.@-]*$");
    if (roleArn.size() < 20 || roleArn.size() > 2048)
        return stsError(400, "ValidationError", validation(roleArn, "roleArn", "Member must have length between 20 and 2048"), requestId);
    if (!std::regex_match(roleArn, arn)) return stsError(400, "ValidationError", roleArn + " is invalid", requestId);
    if (session.size() < 2 || session.size() > 64)
        return stsError(400, "ValidationError", validation(session, "roleSessionName", "Member must have length between 2 and 64"), requestId);
    if (!std::regex_match(session, sessionPattern))
        return stsError(400, "ValidationError",
                        validation(session, "roleSessionName", "Member must satisfy regular expression pattern: [\\w+=,.@-]*"),
                        requestId);
    int duration = kAccountRoleMaxSeconds;
    if (fields.count("DurationSeconds")) {
        const std::string& text = fields["DurationSeconds"];
        duration = text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), ::isdigit) ? -1 : std::stoi(text);
        if (duration < 900 || duration > 43200)
            return stsError(400, "ValidationError",
                            validation(text, "durationSeconds", "Member must have value between 900 and 43200"), requestId);
        if (duration > kAccountRoleMaxSeconds)
            return stsError(400, "ValidationError",
                            "The requested DurationSeconds exceeds the MaxSessionDuration set for this role.", requestId);
    }
    if (action == "AssumeRoleWithWebIdentity") {
        const std::string token = fields["WebIdentityToken"];
        if (token.size() < 4 || token.size() > 20000 || !looksLikeJwt(token))
            return stsError(400, "InvalidIdentityToken", "The ID token provided is not a valid JWT. (You may see this error if you sent an Access Token)", requestId);
    }
    const Issued issued = issue(nowMs, duration);
    const std::string roleName = roleArn.substr(roleArn.rfind('/') + 1);
    const std::string account = roleArn.substr(roleArn.find("::") + 2, 12);
    std::string body = "<" + action + "Response xmlns=\"" + kStsNamespace + "\">\n  <" + action + "Result>\n";
    if (action == "AssumeRoleWithWebIdentity")
        body += "    <SubjectFromWebIdentityToken>localaws-subject</SubjectFromWebIdentityToken>\n";
    body += "    <AssumedRoleUser>\n      <AssumedRoleId>AROA" + randomText(17, kUpper) + ":" + xmlEscape(session) +
            "</AssumedRoleId>\n      <Arn>arn:aws:sts::" + account + ":assumed-role/" + xmlEscape(roleName) + "/" +
            xmlEscape(session) + "</Arn>\n    </AssumedRoleUser>\n    <Credentials>\n      <AccessKeyId>" +
            issued.accessKey + "</AccessKeyId>\n      <SecretAccessKey>" + xmlEscape(issued.credential.secretKey) +
            "</SecretAccessKey>\n      <SessionToken>" + xmlEscape(issued.credential.sessionToken) +
            "</SessionToken>\n      <Expiration>" + isoTime(issued.credential.expiresMs) +
            "</Expiration>\n    </Credentials>\n  </" + action + "Result>\n  <ResponseMetadata>\n    <RequestId>" +
            requestId + "</RequestId>\n  </ResponseMetadata>\n</" + action + "Response>\n";
    Reply r;
    r.response.headers = {{"content-type", "text/xml"}, {"x-amzn-requestid", requestId}};
    r.response.body = std::move(body);
    return r;
}

Reply Identity::container(const HttpRequest& request, int64_t nowMs) {
    recorder_.countRequest("ContainerCredentials");
    if (request.method != "GET") return jsonReply(405, {{"code", "MethodNotAllowed"}, {"message", "GET only"}});
    // The Pod Identity agent wants the pod's token; the ECS agent knows its tasks by the URI.
    if (request.path == "/v1/credentials") {
        const std::string* token = request.header("authorization");
        if (!token || *token != options_.containerToken)
            return jsonReply(401, {{"code", "AccessDeniedException"}, {"message", "invalid or missing authorization token"}});
    }
    const Issued issued = issue(nowMs, kAccountRoleMaxSeconds);
    return jsonReply(200, {{"AccessKeyId", issued.accessKey},
                           {"SecretAccessKey", issued.credential.secretKey},
                           {"Token", issued.credential.sessionToken},
                           {"Expiration", isoTime(issued.credential.expiresMs)},
                           {"RoleArn", "arn:aws:iam::000000000000:role/localaws-task-role"}});
}

Reply Identity::metadata(const HttpRequest& request, int64_t nowMs) {
    recorder_.countRequest("InstanceMetadata");
    std::erase_if(metadataTokens_, [&](const auto& entry) { return entry.second <= nowMs; });
    if (request.path == "/latest/api/token") {
        if (request.method != "PUT") return textReply(405, "");
        // A token must not be fetched through a proxy.
        if (request.header("x-forwarded-for")) return textReply(403, "");
        const std::string* ttlText = request.header("x-aws-ec2-metadata-token-ttl-seconds");
        int ttl = 0;
        if (ttlText && !ttlText->empty() && ttlText->size() <= 6 &&
            std::all_of(ttlText->begin(), ttlText->end(), ::isdigit))
            ttl = std::stoi(*ttlText);
        if (ttl < 1 || ttl > kImdsMaxTokenTtl) return textReply(400, "");
        const std::string token = randomText(56, kSecret);
        metadataTokens_[token] = nowMs + ttl * 1000LL;
        Reply r = textReply(200, token);
        r.response.headers.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", std::to_string(ttl));
        return r;
    }
    // IMDSv2 only: every read needs a live token.
    const std::string* token = request.header("x-aws-ec2-metadata-token");
    if (!token || !metadataTokens_.count(*token)) return textReply(401, "");
    if (request.method != "GET") return textReply(405, "");
    const std::string prefix = "/latest/meta-data/iam/security-credentials/";
    if (request.path == prefix) return textReply(200, options_.instanceRole);
    if (request.path != prefix + options_.instanceRole) return textReply(404, "");
    const Issued issued = issue(nowMs, kAccountRoleMaxSeconds);
    return jsonReply(200, {{"Code", "Success"},
                           {"LastUpdated", isoTime(nowMs)},
                           {"Type", "AWS-HMAC"},
                           {"AccessKeyId", issued.accessKey},
                           {"SecretAccessKey", issued.credential.secretKey},
                           {"Token", issued.credential.sessionToken},
                           {"Expiration", isoTime(issued.credential.expiresMs)}});
}

}  // namespace localaws
