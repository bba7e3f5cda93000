// Feeds arbitrary text to the strict reading of a companion command's output: a reply is
// returned exactly when the text is one JSON object whose "response" is a string, and it
// is that string; a refusal always carries the reason printed for it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "speech/CompanionReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<std::string> reply = AwsServices::parseCompanionReply(output, error);
    const nlohmann::json document = nlohmann::json::parse(output, nullptr, false);
    const bool isReply = !document.is_discarded() && document.is_object() && document.contains("response") &&
                         document["response"].is_string();
    if (reply.has_value() != isReply) std::abort();
    if (reply && *reply != document["response"].get<std::string>()) std::abort();
    if (!reply && error.empty()) std::abort();
    return 0;
}
