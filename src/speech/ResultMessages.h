// The JSON result messages a pipeline sends to its client (transcription, caption and error),
// serialized compactly with members in ascending key order and non-ASCII text as UTF-8.
// Invalid UTF-8 from a service is replaced, never thrown on. Stateless; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace AwsServices {

// stage is "inProgress" or "final"; languageCode is the pipeline's source.
// recognition: members added to the transcription object (the recognition options' results),
// null for none: the message is then exactly what it always was.
std::string transcriptionMessage(const std::string& text, const char* stage, const std::string& languageCode,
                                 const nlohmann::json& recognition = nullptr);
// languageCode is the target's language; sourceLanguage, when not empty, the language
// identified in the transcript the caption translates (a member only then).
std::string captionMessage(const std::string& text, const std::string& languageCode,
                           const std::string& sourceLanguage = "");
// A failure of one of the pipeline's service calls, for a client that asked for errors.
std::string errorMessage(const std::string& service, const std::string& error, const std::string& message,
                         bool retrying);

}  // namespace AwsServices
