// Letter case and blank trimming for protocol text (header names, URL schemes, credential
// and config files), in ASCII whatever the process locale. Part of the codec library, so the
// signer, the wire clients and the emulator share one set. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace awswire {

// Space, \t, \n, \v, \f or \r.
bool isBlankAscii(char c);

// A-Z become a-z; every other byte is kept.
std::string lowerAscii(std::string_view text);

// text without leading and trailing blanks (space, \t, \n, \v, \f, \r). The view points
// into text: keep what it views alive while it is used.
std::string_view trimAscii(std::string_view text);

}  // namespace awswire
