#include "aws/PollyWireClient.h"

#include <nlohmann/json.hpp>

#include "aws/JsonMembers.h"

#include "aws/LanguageCodes.h"
#include "aws/SigV4.h"

namespace awswire {
namespace {

using nlohmann::json;

constexpr int kMaxVoicePages = 50;


std::vector<std::string> stringsMember(const json& object, const char* name) {
    std::vector<std::string> values;
    auto found = object.find(name);
    if (found == object.end() || !found->is_array()) return values;
    for (const json& item : *found)
        if (item.is_string()) values.push_back(item.get<std::string>());
    return values;
}

Voice readVoice(const json& item) {
    Voice voice;
    voice.gender = stringMember(item, "Gender");
    voice.idName = stringMember(item, "Id");
    voice.id = pollyVoiceIdForName(voice.idName);
    voice.languageCodeName = stringMember(item, "LanguageCode");
    voice.languageCode = pollyLanguageCodeForName(voice.languageCodeName);
    voice.languageName = stringMember(item, "LanguageName");
    voice.name = stringMember(item, "Name");
    voice.additionalLanguageCodes = stringsMember(item, "AdditionalLanguageCodes");
    voice.supportedEngines = stringsMember(item, "SupportedEngines");
    return voice;
}

std::string headerValue(const HeaderList& headers, const std::string& lowerName) {
    for (const auto& header : headers)
        if (header.first == lowerName) return header.second;
    return {};
}

}  // namespace

std::string synthesizeRequestBody(const SynthesizeSpeechRequest& request) {
    json body = {{"OutputFormat", request.outputFormat},
                 {"SampleRate", request.sampleRate},
                 {"Text", request.text},
                 {"VoiceId", pollyNameForVoiceId(request.voiceId)}};
    // Without Engine the request is a standard-engine one, as it always was.
    if (!request.engine.empty()) body["Engine"] = request.engine;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool parseDescribeVoices(const std::string& body, DescribeVoicesResult& out, std::string& error) {
    json document = json::parse(body, nullptr, false);
    if (!document.is_object()) {
        error = "DescribeVoices response is not a JSON object";
        return false;
    }
    auto voices = document.find("Voices");
    if (voices != document.end() && voices->is_array()) {
        for (const json& item : *voices)
            if (item.is_object()) out.voices.push_back(readVoice(item));
    }
    out.nextToken = stringMember(document, "NextToken");
    return true;
}

PollyWireClient::PollyWireClient(const Credentials& credentials, const ClientConfiguration& config)
    : caller_("polly", "polly", credentials, config, config.pollyRequestTimeoutMs) {}

Outcome<DescribeVoicesResult> PollyWireClient::describeVoices() {
    DescribeVoicesResult result;
    std::string token;
    for (int page = 0; page < kMaxVoicePages; ++page) {
        std::string query = token.empty() ? "" : "NextToken=" + uriEncode(token, false);
        HttpResponse response;
        AwsError error;
        if (!caller_.call("GET", "/v1/voices", query, {}, "", response, error)) return error;
        std::string reason;
        if (!parseDescribeVoices(response.body, result, reason)) return unreadableBody(response, reason);
        token = std::move(result.nextToken);
        result.nextToken.clear();
        if (token.empty()) break;
    }
    return result;
}

Outcome<SynthesizeSpeechResult> PollyWireClient::synthesizeSpeech(const SynthesizeSpeechRequest& request) {
    HeaderList headers{{"Content-Type", "application/json"}};
    HttpResponse response;
    AwsError error;
    if (!caller_.call("POST", "/v1/speech", "", std::move(headers), synthesizeRequestBody(request), response, error))
        return error;
    SynthesizeSpeechResult result;
    result.contentType = headerValue(response.headers, "content-type");
    result.audio.assign(response.body.begin(), response.body.end());
    return result;
}

}  // namespace awswire
