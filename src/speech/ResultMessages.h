// The JSON result messages a pipeline sends to its client (transcription and caption),
// serialized compactly with members in ascending key order and non-ASCII text as UTF-8.
// Invalid UTF-8 from a service is replaced, never thrown on. Stateless; any thread.
#pragma once

#include <string>

namespace AwsServices {

// stage is "inProgress" or "final"; languageCode is the pipeline's source.
std::string transcriptionMessage(const std::string& text, const char* stage, const std::string& languageCode);
// languageCode is the target's language.
std::string captionMessage(const std::string& text, const std::string& languageCode);

}  // namespace AwsServices
