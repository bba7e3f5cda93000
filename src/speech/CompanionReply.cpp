#include "speech/CompanionReply.h"

#include <nlohmann/json.hpp>

namespace AwsServices {

std::optional<std::string> parseCompanionReply(const std::string& output, std::string& error) {
    try {
        const nlohmann::json reply = nlohmann::json::parse(output);
        return reply.at("response").get<std::string>();
    } catch (const std::exception& failure) {  // the JSON library's errors, or no memory
        error = failure.what();
        return std::nullopt;
    }
}

}  // namespace AwsServices
