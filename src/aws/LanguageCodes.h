// Name <-> value mappers for the enumerations the services use: Transcribe Streaming's
// language codes, Polly's language codes and Polly's voice ids. Exact, case-sensitive
// names; an unknown name gives 0 (not set). Stateless, safe from any thread.
#pragma once

#include <string>

namespace awswire {

int transcribeLanguageCodeForName(const std::string& name);
std::string transcribeNameForLanguageCode(int code);  // "" for 0 or unknown

int pollyLanguageCodeForName(const std::string& name);
std::string pollyNameForLanguageCode(int code);

int pollyVoiceIdForName(const std::string& name);
std::string pollyNameForVoiceId(int id);

}  // namespace awswire
