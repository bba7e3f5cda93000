// Reading members of service JSON documents, tolerating absent or mistyped ones: the wire
// clients take what a response holds and never throw on an unexpected shape.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace awswire {

inline std::string stringMember(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace awswire
