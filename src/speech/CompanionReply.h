// Reading a companion command's answer: its whole standard output must be one JSON
// document, an object whose member "response" is a string. A pure function (no I/O, never
// throws), safe from any thread; the reply step runs it on a reply thread.
#pragma once

#include <optional>
#include <string>

namespace AwsServices {

// The "response" text, or nothing with the JSON library's explanation in error.
std::optional<std::string> parseCompanionReply(const std::string& output, std::string& error);

}  // namespace AwsServices
