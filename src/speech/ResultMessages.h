// The JSON result messages a pipeline sends to its client (transcription, caption and error),
// serialized compactly with members in ascending key order and non-ASCII text as UTF-8.
// Invalid UTF-8 from a service is replaced, never thrown on. Stateless; any thread.
#pragma once

#include <string>

namespace AwsServices {

// stage is "inProgress" or "final"; languageCode is the pipeline's source.
std::string transcriptionMessage(const std::string& text, const char* stage, const std::string& languageCode);
// languageCode is the target's language.
std::string captionMessage(const std::string& text, const std::string& languageCode);
// A failure of one of the pipeline's service calls, for a client that asked for errors.
std::string errorMessage(const std::string& service, const std::string& error, const std::string& message,
                         bool retrying);

}  // namespace AwsServices
