#include "aws/TranscribeEvents.h"

#include <nlohmann/json.hpp>

#include "aws/JsonMembers.h"

namespace awswire {
namespace {

using nlohmann::json;


double numberMember(const json& object, const char* name) {
    auto found = object.find(name);
    return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

bool boolMember(const json& object, const char* name) {
    auto found = object.find(name);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

const json* arrayMember(const json& object, const char* name) {
    auto found = object.find(name);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

TranscriptAlternative readAlternative(const json& alternative) {
    TranscriptAlternative out;
    out.transcript = stringMember(alternative, "Transcript");
    if (const json* items = arrayMember(alternative, "Items")) {
        for (const json& item : *items) {
            if (!item.is_object()) continue;
            out.items.push_back(TranscriptItem{stringMember(item, "Content"), stringMember(item, "Type"),
                                               stringMember(item, "Speaker"), boolMember(item, "Stable"),
                                               boolMember(item, "VocabularyFilterMatch")});
        }
    }
    if (const json* entities = arrayMember(alternative, "Entities")) {
        for (const json& entity : *entities) {
            if (!entity.is_object()) continue;
            out.entities.push_back(TranscriptEntity{stringMember(entity, "Category"), stringMember(entity, "Type"),
                                                    stringMember(entity, "Content")});
        }
    }
    return out;
}

TranscriptResult readResult(const json& item) {
    TranscriptResult result;
    result.resultId = stringMember(item, "ResultId");
    result.startTime = numberMember(item, "StartTime");
    result.endTime = numberMember(item, "EndTime");
    result.isPartial = boolMember(item, "IsPartial");
    if (const json* alternatives = arrayMember(item, "Alternatives")) {
        for (const json& alternative : *alternatives) {
            if (alternative.is_object()) result.alternatives.push_back(readAlternative(alternative));
        }
    }
    result.languageCode = stringMember(item, "LanguageCode");
    if (const json* scores = arrayMember(item, "LanguageIdentification")) {
        for (const json& score : *scores) {
            if (score.is_object())
                result.languageIdentification.push_back({stringMember(score, "LanguageCode"), numberMember(score, "Score")});
        }
    }
    return result;
}

std::string messageFromPayload(const std::string& payload) {
    json document = json::parse(payload, nullptr, false);
    if (document.is_object()) {
        std::string text = stringMember(document, "Message");
        return text.empty() ? stringMember(document, "message") : text;
    }
    return payload.size() > 1024 ? payload.substr(0, 1024) : payload;
}

}  // namespace

bool parseTranscriptEvent(std::string_view text, TranscriptEvent& out, std::string& error) {
    json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        error = "TranscriptEvent payload is not a JSON object";
        return false;
    }
    auto transcript = document.find("Transcript");
    if (transcript == document.end() || !transcript->is_object()) {
        error = "TranscriptEvent without a Transcript object";
        return false;
    }
    out.results.clear();
    if (const json* results = arrayMember(*transcript, "Results")) {
        for (const json& item : *results)
            if (item.is_object()) out.results.push_back(readResult(item));
    }
    return true;
}

StreamMessageKind classifyStreamMessage(const EventMessage& message) {
    std::string type = message.headerString(":message-type");
    if (type == "exception" || type == "error") return StreamMessageKind::Error;
    if (type == "event" && message.headerString(":event-type") == "TranscriptEvent") return StreamMessageKind::Transcript;
    return StreamMessageKind::Ignored;
}

AwsError streamMessageError(const EventMessage& message) {
    if (message.headerString(":message-type") == "error")
        return errorFromStreamException(message.headerString(":error-code"), message.headerString(":error-message"));
    std::string name = message.headerString(":exception-type");
    if (name.empty()) name = message.headerString(":event-type");
    return errorFromStreamException(name, messageFromPayload(message.payload));
}

}  // namespace awswire
