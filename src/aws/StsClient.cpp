#include "aws/StsClient.h"

#include <map>
#include <memory>

#include <curl/curl.h>
#include <expat.h>

#include "aws/Secrets.h"
#include "aws/SigV4.h"
#include "aws/WireLog.h"

namespace awswire {
namespace {

constexpr const char* kApiVersion = "2011-06-15";

// Collects the text of the leaf elements of an XML document by element name (the last
// occurrence wins). STS answers are flat enough that the name alone identifies a member.
struct XmlLeaves {
    std::map<std::string, std::string> values;
    std::string text;
    int depth = 0;
    std::string root;
    XML_Parser parser = nullptr;
    std::string refusal;  // why the parse was stopped, "" when it was not
};

void stopParsing(XmlLeaves& leaves, std::string why) {
    leaves.refusal = std::move(why);
    XML_StopParser(leaves.parser, XML_FALSE);
}

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char**) {
    auto* leaves = static_cast<XmlLeaves*>(user);
    if (leaves->depth++ == 0) leaves->root = name;
    leaves->text.clear();
    if (leaves->depth > kMaxCredentialAnswerDepth)
        stopParsing(*leaves, "nests deeper than " + std::to_string(kMaxCredentialAnswerDepth) + " levels");
}

// STS answers never declare a document type; one could only define entities to expand.
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    stopParsing(*static_cast<XmlLeaves*>(user), "declares a document type");
}

void XMLCALL onEnd(void* user, const XML_Char* name) {
    auto* leaves = static_cast<XmlLeaves*>(user);
    --leaves->depth;
    leaves->values[name] = leaves->text;
    leaves->text.clear();
}

void XMLCALL onText(void* user, const XML_Char* text, int length) {
    static_cast<XmlLeaves*>(user)->text.append(text, static_cast<size_t>(length));
}

bool parseLeaves(const std::string& xml, XmlLeaves& leaves) {
    if (xml.size() > kMaxCredentialAnswerBytes) {
        leaves.refusal = "is larger than " + std::to_string(kMaxCredentialAnswerBytes) + " bytes";
        return false;
    }
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!parser) return false;
    leaves.parser = parser.get();
    XML_SetUserData(parser.get(), &leaves);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    const bool ok = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    return ok && leaves.refusal.empty();
}

std::string formEscape(const std::string& value) {
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (escaped == nullptr) return {};
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + name + "=" + formEscape(value);
    return body;
}

}  // namespace

bool parseStsCredentials(const std::string& xml, TimedCredentials& out, std::string& error) {
    XmlLeaves leaves;
    if (!parseLeaves(xml, leaves)) {
        error = leaves.refusal.empty() ? "the STS answer is not XML" : "the STS answer " + leaves.refusal;
        return false;
    }
    auto value = [&](const char* name) -> std::string {
        auto it = leaves.values.find(name);
        return it == leaves.values.end() ? std::string() : it->second;
    };
    TimedCredentials fresh;
    fresh.credentials.accessKeyId = value("AccessKeyId");
    fresh.credentials.secretKey = value("SecretAccessKey");
    fresh.credentials.sessionToken = value("SessionToken");
    std::optional<int64_t> expires = parseIsoTime(value("Expiration"));
    if (fresh.credentials.accessKeyId.empty() || fresh.credentials.secretKey.empty() ||
        fresh.credentials.sessionToken.empty() || !expires) {
        error = "the STS answer lacks credentials";
        return false;
    }
    fresh.expiresMs = *expires;
    out = std::move(fresh);
    return true;
}

bool parseStsError(const std::string& xml, std::string& code, std::string& message) {
    XmlLeaves leaves;
    if (!parseLeaves(xml, leaves) || leaves.root != "ErrorResponse") return false;
    code = leaves.values["Code"];
    message = leaves.values["Message"];
    return !code.empty();
}

StsClient::StsClient(const std::string& region, const std::string& endpointOverride, const std::string& caFile)
    : config_([&] {
          ClientConfiguration config;
          config.region = region;
          config.endpointOverride = endpointOverride;
          config.caFile = caFile;
          config.connectTimeoutMs = 3000;
          return config;
      }()),
      http_(config_, 10000) {
    endpointOk_ = resolveEndpoint(config_, "sts", endpoint_, endpointError_);
}

bool StsClient::assumeRole(const Credentials& source, const std::string& roleArn, const std::string& sessionName,
                           int durationSeconds, TimedCredentials& out, std::string& error) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Action", "AssumeRole"}, {"Version", kApiVersion}, {"RoleArn", roleArn}, {"RoleSessionName", sessionName}};
    if (durationSeconds > 0) fields.emplace_back("DurationSeconds", std::to_string(durationSeconds));
    return call(formBody(fields), &source, out, error);
}

bool StsClient::assumeRoleWithWebIdentity(const std::string& token, const std::string& roleArn,
                                          const std::string& sessionName, TimedCredentials& out, std::string& error) {
    // The token is the proof of identity, so this call is not signed.
    return call(formBody({{"Action", "AssumeRoleWithWebIdentity"},
                          {"Version", kApiVersion},
                          {"RoleArn", roleArn},
                          {"RoleSessionName", sessionName},
                          {"WebIdentityToken", token}}),
                nullptr, out, error);
}

bool StsClient::call(const std::string& body, const Credentials* signer, TimedCredentials& out, std::string& error) {
    if (!endpointOk_) {
        error = "STS endpoint: " + endpointError_;
        return false;
    }
    HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    if (signer != nullptr) {
        rememberCredentialSecrets(*signer);
        signHeaders("POST", "/", "", endpoint_.host, sha256Hex(body), headers, *signer, config_.region, "sts",
                    nowEpochMs());
    }
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint_.baseUrl + "/";
    request.headers = std::move(headers);
    request.body = body;
    request.maxResponseBytes = kMaxCredentialAnswerBytes;
    HttpResponse response = http_.perform(request);
    if (response.tooLarge) {
        error = "the STS answer is larger than " + std::to_string(kMaxCredentialAnswerBytes) + " bytes";
        return false;
    }
    if (response.status >= 200 && response.status < 300) return parseStsCredentials(response.body, out, error);
    std::string code;
    std::string message;
    if (response.status != 0 && parseStsError(response.body, code, message)) {
        // STS's own words: a refused signature quotes the canonical request, session token
        // included, and a refused identity token is quoted too.
        // Redacted whole, then shortened, so no secret is cut in two and left half shown.
        constexpr size_t kLongestQuote = 2000;
        std::string said = redactSecrets(code + ": " + message);
        if (said.size() > kLongestQuote) said.resize(kLongestQuote);
        error = "STS answered " + std::to_string(response.status) + " " + said;
    } else if (response.status != 0) {
        error = "STS answered " + std::to_string(response.status);
    } else {
        error = std::string("STS not reached: ") + curl_easy_strerror(static_cast<CURLcode>(response.curlCode));
    }
    return false;
}

}  // namespace awswire
