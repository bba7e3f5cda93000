// The reply text for one target and one final transcript: Amazon Translate into the
// target's language, or the answer of the pipeline's companion command (only a command
// listed in settings.companion.allowedCommands runs). Runs as a reply step on a reply
// thread and blocks it for the service call or the companion run (a stop cancels both).
#pragma once

#include <optional>
#include <string>

namespace AwsServices {

class Pipeline;
struct PipelineTarget;

// The reply, or nothing after a failure (already logged, "failed to translate or chat").
// source: the language the transcript is in (the pipeline's source, or the language
// identified in its result).
std::optional<std::string> replyText(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript,
                                     const std::string& source);

// The text as one POSIX shell word that the shell takes literally.
std::string shellQuote(const std::string& text);

// Whether command is one of settings.companion.allowedCommands, byte for byte.
bool isAllowedCompanion(const std::string& command);

}  // namespace AwsServices
