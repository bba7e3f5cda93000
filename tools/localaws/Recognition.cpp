/*
 * Checks the optional recognition headers of a streaming transcription request and fills
 * RecognitionSettings, returning "" on acceptance or else the first refusal message. The checks
 * run in a fixed order: booleans, stability, the single language choice, language options and
 * preference, combinations with identification, custom resource names and their existence, filter
 * method, then personal-data settings. A request with several problems therefore gets the earliest
 * message. settings is written as the checks pass, so after a refusal it holds whatever the
 * earlier steps set.
 */
#include "localaws/Recognition.h"

#include <algorithm>
#include <cctype>

namespace localaws {
namespace {

// Entity types the PII entity types header accepts; "ALL" among them means every type.
const std::set<std::string> kPiiTypes = {"ADDRESS", "BANK_ACCOUNT_NUMBER", "BANK_ROUTING", "CREDIT_DEBIT_CVV",
                                         "CREDIT_DEBIT_EXPIRY", "CREDIT_DEBIT_NUMBER", "EMAIL", "NAME", "PHONE",
                                         "PIN", "SSN", "ALL"};
// Languages for which PII identification or redaction is accepted; consulted only when the
// language is fixed rather than identified.
const std::set<std::string> kPiiLanguages = {"en-AB", "en-AU", "en-CA", "en-GB", "en-IE", "en-IN", "en-NZ",
                                             "en-US", "en-WL", "en-ZA", "es-US", "es-ES", "fr-FR", "fr-CA",
                                             "pt-PT", "pt-BR", "it-IT", "de-DE", "de-CH"};

// Splits at each comma and trims spaces at both ends of each part, keeping empty parts: "a, b"
// gives {"a","b"} and "a," gives {"a",""}.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        part.erase(0, part.find_first_not_of(' '));
        // On an all-space part the previous line erased everything; npos + 1 wraps to 0 here and
        // erases nothing.
        part.erase(part.find_last_not_of(' ') + 1);
        parts.push_back(part);
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// True for a non-empty value of at most maxLength characters, each a letter, a digit or one of
// extra.
bool matches(const std::string& value, size_t maxLength, const char* extra) {
    return !value.empty() && value.size() <= maxLength && std::all_of(value.begin(), value.end(), [extra](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string(extra).find(c) != std::string::npos;
    });
}

// A documented boolean header: absent false, "true" or "false"; anything else is refused.
bool readBool(const HttpRequest& request, const char* name, bool& value, std::string& error) {
    // value is assigned before the check, so a refused header leaves it false; the message quotes
    // at most 32 characters of the bad text.
    const std::string* text = request.header(name);
    value = text != nullptr && *text == "true";
    if (text != nullptr && *text != "true" && *text != "false") {
        error = std::string(name) + ": '" + text->substr(0, 32) + "' is not true or false";
        return false;
    }
    return true;
}

std::string optional(const HttpRequest& request, const char* name) {
    const std::string* value = request.header(name);
    return value != nullptr ? *value : "";
}

}  // namespace

std::string readRecognition(const HttpRequest& request, const std::string& languageCode,
                            const std::set<std::string>& streamingLanguages, const TranscribeResources& resources,
                            RecognitionSettings& settings) {
    // Copied before any check, so settings.headers is filled even when the request is refused.
    for (const auto& [name, value] : request.headers) {
        if (name.rfind("x-amzn-transcribe-", 0) == 0 && name != "x-amzn-transcribe-language-code" &&
            name != "x-amzn-transcribe-sample-rate" && name != "x-amzn-transcribe-media-encoding" &&
            name != "x-amzn-transcribe-session-id")
            settings.headers.emplace(name, value);
    }
    std::string error;
    bool stabilize = false;
    // The first malformed boolean stops the chain and its message is returned; later ones stay
    // unread.
    if (!readBool(request, "x-amzn-transcribe-enable-partial-results-stabilization", stabilize, error) ||
        !readBool(request, "x-amzn-transcribe-identify-language", settings.identifyLanguage, error) ||
        !readBool(request, "x-amzn-transcribe-identify-multiple-languages", settings.identifyMultipleLanguages, error) ||
        !readBool(request, "x-amzn-transcribe-show-speaker-label", settings.speakerLabels, error))
        return error;

    const std::string stability = optional(request, "x-amzn-transcribe-partial-results-stability");
    if (!stability.empty() && stability != "high" && stability != "medium" && stability != "low")
        return "partialResultsStability: '" + stability.substr(0, 32) + "' is not one of high, medium, low";
    // Kept only with stabilization on, defaulting to "high"; a valid level without stabilization
    // is dropped.
    if (stabilize) settings.stability = stability.empty() ? "high" : stability;

    // One of language-code, identify-language and identify-multiple-languages.
    const int languageChoices = (!languageCode.empty() ? 1 : 0) + (settings.identifyLanguage ? 1 : 0) +
                                (settings.identifyMultipleLanguages ? 1 : 0);
    // Example: language code "en-US" with identify-language true counts 2 and is refused; no code
    // and neither flag counts 0, also refused.
    if (languageChoices != 1)
        return "Exactly one of LanguageCode, IdentifyLanguage and IdentifyMultipleLanguages must be set.";
    const bool identifying = settings.identifyLanguage || settings.identifyMultipleLanguages;
    const std::string options = optional(request, "x-amzn-transcribe-language-options");
    if (identifying && options.empty())
        return "LanguageOptions are required with IdentifyLanguage or IdentifyMultipleLanguages.";
    if (!identifying && !options.empty())
        return "LanguageOptions can only be used with IdentifyLanguage or IdentifyMultipleLanguages.";
    if (!options.empty()) {
        // Spaces are not among the allowed characters, so "en-US, fr-FR" is refused here before
        // any splitting.
        if (!matches(options, 200, "-,")) return "languageOptions: not a comma-separated list of language codes.";
        settings.languageOptions = splitList(options);
        if (settings.languageOptions.size() < 2) return "LanguageOptions must name at least two languages.";
        std::set<std::string> seen;
        for (const std::string& code : settings.languageOptions) {
            if (!streamingLanguages.count(code)) return "LanguageOptions: '" + code + "' is not a supported language.";
            // The key is the text before the first hyphen: "en-US,en-GB" gives "en" twice, so the
            // second insert fails.
            if (!seen.insert(code.substr(0, code.find('-'))).second)
                return "LanguageOptions can include only one dialect per language: " + code + ".";
        }
    }
    settings.preferredLanguage = optional(request, "x-amzn-transcribe-preferred-language");
    if (!settings.preferredLanguage.empty()) {
        // Only single-language identification takes a preference; by this point languageOptions
        // has been filled and checked.
        if (!settings.identifyLanguage)
            return "PreferredLanguage can only be used with IdentifyLanguage and LanguageOptions.";
        if (std::find(settings.languageOptions.begin(), settings.languageOptions.end(), settings.preferredLanguage) ==
            settings.languageOptions.end())
            return "PreferredLanguage must be one of the LanguageOptions.";
    }

    const std::string model = optional(request, "x-amzn-transcribe-language-model-name");
    const std::string identification = optional(request, "x-amzn-transcribe-content-identification-type");
    const std::string redaction = optional(request, "x-amzn-transcribe-content-redaction-type");
    if (identifying && !model.empty()) return "Language identification can't be combined with custom language models.";
    if (identifying && !redaction.empty()) return "Language identification can't be combined with redaction.";

    // Custom resources: the form of each name, then that it exists.
    struct Named {
        const char* header;
        bool list;
        const char* kind;
    };
    // Each entry names a header, whether it holds a comma list (3000 characters) or one name
    // (200), and the resource map its names must be in.
    for (const Named& named : {Named{"x-amzn-transcribe-vocabulary-name", false, "vocabulary"},
                               Named{"x-amzn-transcribe-vocabulary-names", true, "vocabulary"},
                               Named{"x-amzn-transcribe-vocabulary-filter-name", false, "filter"},
                               Named{"x-amzn-transcribe-vocabulary-filter-names", true, "filter"},
                               Named{"x-amzn-transcribe-language-model-name", false, "model"}}) {
        const std::string value = optional(request, named.header);
        // value is "" for absent and empty alike; this presence test sends an empty header on to
        // matches, which refuses it.
        if (request.header(named.header) == nullptr) continue;
        if (!(named.list ? matches(value, 3000, ",-._") : matches(value, 200, "._-")))
            return std::string(named.header) + ": not a valid name.";
        for (const std::string& name : named.list ? splitList(value) : std::vector<std::string>{value}) {
            const std::string kind = named.kind;
            const bool exists = kind == "vocabulary" ? resources.vocabularies.count(name) > 0
                                : kind == "filter"   ? resources.vocabularyFilters.count(name) > 0
                                                     : resources.languageModels.count(name) > 0;
            if (!exists) {
                const char* what = kind == "vocabulary" ? "vocabulary" : kind == "filter" ? "vocabulary filter" : "language model";
                return std::string("The requested ") + what + " couldn't be found: " + name.substr(0, 200) + ".";
            }
            // Words of every filter named are appended in header order, so naming one filter twice
            // repeats its words; at() cannot throw after the existence check.
            if (kind == "filter") {
                const auto& words = resources.vocabularyFilters.at(name);
                settings.filterWords.insert(settings.filterWords.end(), words.begin(), words.end());
            }
        }
    }
    settings.filterMethod = optional(request, "x-amzn-transcribe-vocabulary-filter-method");
    if (!settings.filterMethod.empty() && settings.filterMethod != "remove" && settings.filterMethod != "mask" &&
        settings.filterMethod != "tag")
        return "vocabularyFilterMethod: '" + settings.filterMethod.substr(0, 32) + "' is not one of remove, mask, tag";
    // An absent method becomes "mask" even when no filter was named.
    if (settings.filterMethod.empty()) settings.filterMethod = "mask";

    // Personal data: PII only, not both kinds at once, the entity types listed, the languages that have it.
    for (const std::string* type : {&identification, &redaction}) {
        // Only the value "PII" is accepted for either header.
        if (!type->empty() && *type != "PII") return "Content identification and redaction take the value PII.";
    }
    if (!identification.empty() && !redaction.empty())
        return "You can't set ContentRedactionType and ContentIdentificationType in the same request.";
    settings.identifyPii = !identification.empty();
    settings.redactPii = !redaction.empty();
    // Presence is tested directly, so a present but empty value reaches the length check and is
    // refused.
    if (const std::string* types = request.header("x-amzn-transcribe-pii-entity-types")) {
        if (!settings.identifyPii && !settings.redactPii)
            return "PiiEntityTypes can only be used with ContentIdentificationType or ContentRedactionType.";
        if (types->empty() || types->size() > 300) return "piiEntityTypes: must be 1 to 300 characters.";
        bool all = false;
        for (const std::string& type : splitList(*types)) {
            if (!kPiiTypes.count(type)) return "PiiEntityTypes: '" + type.substr(0, 32) + "' is not a supported type.";
            all = all || type == "ALL";
            settings.piiTypes.insert(type);
        }
        // Example: "NAME,ALL" passes both names, then the set is cleared, since an empty piiTypes
        // means every type.
        if (all) settings.piiTypes.clear();
    }
    // Under language identification the documentation names no refusal for a language
    // without it, so only a fixed language is checked.
    if ((settings.identifyPii || settings.redactPii) && !identifying && !kPiiLanguages.count(languageCode))
        return "PII identification and redaction are not available for " + languageCode + ".";
    return "";
}

}  // namespace localaws
