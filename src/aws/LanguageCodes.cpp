// Enumeration name tables in the order the services' models list them; a value is its
// 1-based position, 0 is "not set". Lookups go through a hash map built once.
#include "aws/LanguageCodes.h"

#include <array>
#include <string_view>
#include <unordered_map>

namespace awswire {

namespace {

// A name's value is its position plus one, so "en-US" is 1 and "zu-ZA" is 54. Reordering or
// inserting a name shifts every value after it.
constexpr std::array<std::string_view, 54> kTranscribeLanguages = {
    "en-US", "en-GB", "es-US", "fr-CA", "fr-FR", "en-AU", "it-IT", "de-DE", "pt-BR", "ja-JP", "ko-KR", "zh-CN",
    "th-TH", "es-ES", "ar-SA", "pt-PT", "ca-ES", "ar-AE", "hi-IN", "zh-HK", "nl-NL", "no-NO", "sv-SE", "pl-PL",
    "fi-FI", "zh-TW", "en-IN", "en-IE", "en-NZ", "en-AB", "en-ZA", "en-WL", "de-CH", "af-ZA", "eu-ES", "hr-HR",
    "cs-CZ", "da-DK", "fa-IR", "gl-ES", "el-GR", "he-IL", "id-ID", "lv-LV", "ms-MY", "ro-RO", "ru-RU", "sr-RS",
    "sk-SK", "so-SO", "tl-PH", "uk-UA", "vi-VN", "zu-ZA",
};

// Same scheme for Polly languages: "arb" is 1 and "en-SG" is 42.
constexpr std::array<std::string_view, 42> kPollyLanguages = {
    "arb", "cmn-CN", "cy-GB", "da-DK", "de-DE", "en-AU", "en-GB", "en-GB-WLS", "en-IN", "en-US", "es-ES",
    "es-MX", "es-US", "fr-CA", "fr-FR", "is-IS", "it-IT", "ja-JP", "hi-IN", "ko-KR", "nb-NO", "nl-NL", "pl-PL",
    "pt-BR", "pt-PT", "ro-RO", "ru-RU", "sv-SE", "tr-TR", "en-NZ", "en-ZA", "ca-ES", "de-AT", "yue-CN",
    "ar-AE", "fi-FI", "en-IE", "nl-BE", "fr-BE", "cs-CZ", "de-CH", "en-SG",
};

// Voice ids by position: "Aditi" is 1 and "Tiffany" is 106.
constexpr std::array<std::string_view, 106> kPollyVoices = {
    "Aditi", "Amy", "Astrid", "Bianca", "Brian", "Camila", "Carla", "Carmen", "Celine", "Chantal", "Conchita",
    "Cristiano", "Dora", "Emma", "Enrique", "Ewa", "Filiz", "Gabrielle", "Geraint", "Giorgio", "Gwyneth",
    "Hans", "Ines", "Ivy", "Jacek", "Jan", "Joanna", "Joey", "Justin", "Karl", "Kendra", "Kevin", "Kimberly",
    "Lea", "Liv", "Lotte", "Lucia", "Lupe", "Mads", "Maja", "Marlene", "Mathieu", "Matthew", "Maxim", "Mia",
    "Miguel", "Mizuki", "Naja", "Nicole", "Olivia", "Penelope", "Raveena", "Ricardo", "Ruben", "Russell",
    "Salli", "Seoyeon", "Takumi", "Tatyana", "Vicki", "Vitoria", "Zeina", "Zhiyu", "Aria", "Ayanda", "Arlet",
    "Hannah", "Arthur", "Daniel", "Liam", "Pedro", "Kajal", "Hiujin", "Laura", "Elin", "Ida", "Suvi", "Ola",
    "Hala", "Andres", "Sergio", "Remi", "Adriano", "Thiago", "Ruth", "Stephen", "Kazuha", "Tomoko", "Niamh",
    "Sofie", "Lisa", "Isabelle", "Zayd", "Danielle", "Gregory", "Burcu", "Jitka", "Sabrina", "Jasmine",
    "Jihye", "Ambre", "Beatrice", "Florian", "Lennart", "Lorenzo", "Tiffany",
};

// Maps names to their 1-based positions and back; N is deduced from the array handed in by the
// accessors below.
template <size_t N>
class NameTable {
public:
    // Builds the reverse index once; emplace does not overwrite, so a repeated name would keep its
    // first position.
    explicit NameTable(const std::array<std::string_view, N>& names) : names_(names) {
        for (size_t i = 0; i < N; ++i) index_.emplace(names[i], static_cast<int>(i + 1));
    }
    // Exact, case-sensitive lookup: the std::string converts to a string_view key, and any miss
    // gives 0.
    int valueFor(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? 0 : it->second;
    }
    // Range-checks before indexing: 1..N reads names_[value - 1], while 0, negatives and values
    // above N give an empty string.
    std::string nameFor(int value) const {
        return value >= 1 && static_cast<size_t>(value) <= N ? std::string(names_[value - 1]) : std::string();
    }

private:
    // A reference stays valid because each table is built from a namespace-scope constexpr array
    // of static lifetime; the map's string_view keys point into that same array.
    const std::array<std::string_view, N>& names_;
    std::unordered_map<std::string_view, int> index_;
};

// A function-local static, built thread-safely on first call and shared after that, so lookups
// never rebuild the map.
const auto& transcribeTable() {
    static const NameTable table(kTranscribeLanguages);
    return table;
}

const auto& pollyLanguageTable() {
    static const NameTable table(kPollyLanguages);
    return table;
}

const auto& pollyVoiceTable() {
    static const NameTable table(kPollyVoices);
    return table;
}

}  // namespace

// For example "en-GB" gives 2, and transcribeNameForLanguageCode(2) gives "en-GB" back.
int transcribeLanguageCodeForName(const std::string& name) { return transcribeTable().valueFor(name); }
std::string transcribeNameForLanguageCode(int code) { return transcribeTable().nameFor(code); }

int pollyLanguageCodeForName(const std::string& name) { return pollyLanguageTable().valueFor(name); }
std::string pollyNameForLanguageCode(int code) { return pollyLanguageTable().nameFor(code); }

int pollyVoiceIdForName(const std::string& name) { return pollyVoiceTable().valueFor(name); }
std::string pollyNameForVoiceId(int id) { return pollyVoiceTable().nameFor(id); }

}  // namespace awswire
