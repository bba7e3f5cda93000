#include "aws/TranslateLanguages.h"

#include <array>
#include <string_view>

namespace awswire {
namespace {

// Translate's supported-languages table, codes as it spells them.
constexpr std::array<std::string_view, 75> kTranslateCodes = {
    "af", "sq", "am", "ar", "hy", "az", "bn", "bs", "bg", "ca", "zh", "zh-TW", "hr", "cs", "da",
    "fa-AF", "nl", "en", "et", "fa", "tl", "fi", "fr", "fr-CA", "ka", "de", "el", "gu", "ht", "ha",
    "he", "hi", "hu", "is", "id", "ga", "it", "ja", "kn", "kk", "ko", "lv", "lt", "mk", "ms",
    "ml", "mt", "mr", "mn", "no", "ps", "pl", "pt", "pt-PT", "pa", "ro", "ru", "sr", "si", "sk",
    "sl", "so", "es", "es-MX", "sw", "sv", "ta", "te", "th", "tr", "uk", "ur", "uz", "vi", "cy",
};

// Codes of the other services whose language Translate lists under another code.
struct Alias {
    std::string_view from;
    std::string_view to;
};
constexpr std::array<Alias, 6> kAliases = {{
    {"cmn", "zh"},     // Polly's Mandarin (cmn-CN)
    {"arb", "ar"},     // Polly's Arabic
    {"nb", "no"},      // Norwegian Bokmal (Polly's nb-NO)
    {"zh-hk", "zh-TW"},  // Hong Kong writes traditional characters
    {"zh-mo", "zh-TW"},
    {"fil", "tl"},
}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

const std::string_view* listed(std::string_view code) {
    for (const std::string_view& known : kTranslateCodes)
        if (equalsIgnoringCase(known, code)) return &known;
    for (const Alias& alias : kAliases)
        if (equalsIgnoringCase(alias.from, code)) return &alias.to;
    return nullptr;
}

}  // namespace

std::string translateLanguageCode(const std::string& code) {
    if (const std::string_view* known = listed(code)) return std::string(*known);
    // A regional form of a language Translate lists: its language.
    const size_t dash = code.find_first_of("-_");
    if (dash != std::string::npos && dash > 0)
        if (const std::string_view* known = listed(std::string_view(code).substr(0, dash))) return std::string(*known);
    return code;
}

}  // namespace awswire
