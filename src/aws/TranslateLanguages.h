// The language codes Amazon Translate takes, and the mapping of the codes clients give
// (Transcribe's and Polly's regional codes such as de-DE or en-US) to them. Translate lists
// ISO 639-1 codes and a few regional variants of its own (fr-CA, zh-TW, pt-PT, es-MX, fa-AF);
// a code it does not list is refused. Stateless; safe from any thread.
#pragma once

#include <string>

namespace awswire {

// The code to send Translate for a language given as code: a listed code (any letter case)
// in Translate's spelling; else the listed code of its language (de-DE -> de, pt-BR -> pt,
// cmn-CN -> zh, nb-NO -> no, zh-HK -> zh-TW); else code unchanged (the service then refuses
// it, or takes it, as with "auto").
std::string translateLanguageCode(const std::string& code);

}  // namespace awswire
