#include "aws/TranslateWireClient.h"

#include <nlohmann/json.hpp>

#include "aws/JsonMembers.h"

namespace awswire {
namespace {

using nlohmann::json;


}  // namespace

std::string translateRequestBody(const TranslateTextRequest& request) {
    json body = {{"Text", request.text},
                 {"SourceLanguageCode", request.sourceLanguageCode},
                 {"TargetLanguageCode", request.targetLanguageCode}};
    // Invalid UTF-8 in the text is replaced rather than thrown.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool parseTranslateResponse(const std::string& body, TranslateTextResult& out, std::string& error) {
    json document = json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("TranslatedText") || !document["TranslatedText"].is_string()) {
        error = "TranslateText response without TranslatedText";
        return false;
    }
    out.translatedText = stringMember(document, "TranslatedText");
    out.sourceLanguageCode = stringMember(document, "SourceLanguageCode");
    out.targetLanguageCode = stringMember(document, "TargetLanguageCode");
    return true;
}

TranslateWireClient::TranslateWireClient(const Credentials& credentials, const ClientConfiguration& config)
    : caller_("translate", "translate", credentials, config, config.translateRequestTimeoutMs) {}

Outcome<TranslateTextResult> TranslateWireClient::translateText(const TranslateTextRequest& request) {
    HeaderList headers{{"Content-Type", "application/x-amz-json-1.1"},
                       {"X-Amz-Target", "AWSShineFrontendService_20170701.TranslateText"}};
    HttpResponse response;
    AwsError error;
    if (!caller_.call("POST", "/", "", std::move(headers), translateRequestBody(request), response, error))
        return error;
    TranslateTextResult result;
    std::string reason;
    if (!parseTranslateResponse(response.body, result, reason)) return unreadableBody(response, reason);
    return result;
}

}  // namespace awswire
