// The secrets the process holds or has sent: secret keys, session tokens, web identity,
// container authorization and metadata tokens. Whoever obtains one remembers it here, and
// redactSecrets (AwsError.h) then removes every remembered one from any text that came from
// outside before it reaches a log, a client or an error message. Process-wide; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace awswire {

// Remembers a secret; values shorter than 8 characters are ignored (they would blank
// ordinary words). The newest few hundred are kept: a long-running process renews its
// temporary credentials forever, and those from long ago no longer sign anything.
void rememberSecret(std::string_view secret);

// The secrets remembered so far, newest last.
std::vector<std::string> rememberedSecrets();

// Forgets every secret (tests only).
void forgetSecrets();

}  // namespace awswire
