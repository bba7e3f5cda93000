/*
 * Builds the three kinds of client message as nlohmann::json objects and passes each through one
 * serializer, so every message gets the same single-line, non-throwing output. Stateless; callers
 * get a finished string to send.
 */
#include "speech/ResultMessages.h"

#include <nlohmann/json.hpp>

namespace AwsServices {
namespace {

// An exception here would run on an event thread and end the process, so bytes that are
// not UTF-8 become U+FFFD instead.
std::string serialize(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string transcriptionMessage(const std::string& text, const char* stage, const std::string& languageCode,
                                 const nlohmann::json& recognition) {
    nlohmann::json message;
    message["type"] = "text";
    message["subtype"] = "transcription";
    message["text"] = text;
    message["transcription"] = {{"stage", stage}, {"languageCode", languageCode}, {"processor", "aws"}};
    // The default null, or any other non-object value, adds nothing.
    if (recognition.is_object()) {
        // These members are written after the fixed ones, so a recognition key named stage,
        // languageCode or processor replaces that fixed value.
        for (const auto& [key, value] : recognition.items()) message["transcription"][key] = value;
    }
    return serialize(message);
}

std::string captionMessage(const std::string& text, const std::string& languageCode,
                           const std::string& sourceLanguage) {
    nlohmann::json message;
    message["type"] = "text";
    message["subtype"] = "caption";
    message["text"] = text;
    message["caption"] = {{"languageCode", languageCode}, {"processor", "aws"}};
    // An empty source language leaves the member out entirely, rather than sending an empty
    // string.
    if (!sourceLanguage.empty()) message["caption"]["sourceLanguage"] = sourceLanguage;
    return serialize(message);
}

std::string errorMessage(const std::string& service, const std::string& error, const std::string& message,
                         bool retrying) {
    nlohmann::json json;
    json["type"] = "error";
    json["service"] = service;
    json["error"] = error;
    json["message"] = message;
    json["retrying"] = retrying;
    return serialize(json);
}

}  // namespace AwsServices
