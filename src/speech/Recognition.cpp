/*
 * Reads a pipeline's recognition options from JSON over a set of defaults, checks them against the
 * combinations Transcribe Streaming refuses, and copies them onto a
 * StartStreamTranscriptionRequest. Reading throws std::invalid_argument for wrong types, while
 * checking returns its reason as a string, so a caller reads first and then checks. Every message
 * has the shape "recognition.KEY: reason", which recognitionConfigurationProblems splits into a
 * configuration path and a reason. The check stops at the first problem found, so only one problem
 * is reported at a time.
 */
#include "speech/Recognition.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "aws/LanguageCodes.h"
#include "speech/ReadingRules.h"

namespace AwsServices {
namespace {

using nlohmann::json;

// These are the accepted values for stability, vocabularyFilterMethod, personalData and
// personalDataTypes; an empty string means unset and skips the value check.
const std::vector<std::string> kStabilities = {"low", "medium", "high"};
const std::vector<std::string> kFilterMethods = {"remove", "mask", "tag"};
const std::vector<std::string> kPersonalData = {"identify", "redact"};
const std::vector<std::string> kEntityTypes = {"ADDRESS", "BANK_ACCOUNT_NUMBER", "BANK_ROUTING", "CREDIT_DEBIT_CVV",
                                               "CREDIT_DEBIT_EXPIRY", "CREDIT_DEBIT_NUMBER", "EMAIL", "NAME",
                                               "PHONE", "PIN", "SSN", "ALL"};
// The streaming languages with personal-data identification and redaction.
const std::set<std::string> kPersonalDataLanguages = {"en-AB", "en-AU", "en-CA", "en-GB", "en-IE", "en-IN", "en-NZ",
                                                      "en-US", "en-WL", "en-ZA", "es-US", "es-ES", "fr-FR", "fr-CA",
                                                      "pt-PT", "pt-BR", "it-IT", "de-DE", "de-CH"};

bool oneOf(const std::string& value, const std::vector<std::string>& allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The separator goes only between values: {"en-US", "fr-FR"} with "," gives "en-US,fr-FR", and an
// empty vector gives "".
std::string joined(const std::vector<std::string>& values, const char* separator) {
    std::string out;
    for (const std::string& value : values) out += (out.empty() ? "" : separator) + value;
    return out;
}

[[noreturn]] void wrongType(const std::string& key, const char* expected) {
    throw std::invalid_argument("recognition." + key + ": expected " + expected);
}

// A missing key keeps the default and null clears it. A JSON "" is refused, so an empty string in
// the options always means unset and never a value.
void readString(const json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    if (found->is_null()) return out.clear();
    if (!found->is_string()) wrongType(key, "a string");
    out = found->get<std::string>();
    if (out.empty()) throw std::invalid_argument("recognition." + std::string(key) + ": empty (leave it out, or null)");
}

// Null sets the flag back to false, its unset state.
void readBool(const json& object, const char* key, bool& out) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    if (found->is_null()) {
        out = false;
        return;
    }
    if (!found->is_boolean()) wrongType(key, "true or false");
    out = found->get<bool>();
}

// Values are collected into a local vector first, so a non-string element throws before out is
// touched.
void readStrings(const json& object, const char* key, std::vector<std::string>& out) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    if (found->is_null()) return out.clear();
    if (!found->is_array()) wrongType(key, "an array of strings");
    std::vector<std::string> values;
    for (const json& value : *found) {
        if (!value.is_string()) wrongType(key, "an array of strings");
        values.push_back(value.get<std::string>());
    }
    out = std::move(values);
}

// A custom vocabulary, filter or model name as the service takes it.
bool isResourceName(const std::string& name) {
    // For example, "my-vocab_1.v2" passes, while "my vocab" fails on the space and a 201-character
    // name fails on length.
    return !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

std::string problem(const char* key, const std::string& reason) { return std::string("recognition.") + key + ": " + reason; }

// Runs only when languages is non-empty, and returns the first rule the options break, or "" when
// none is broken.
std::string languagesProblem(const RecognitionOptions& options) {
    if (options.languages.size() < 2) return problem("languages", "language identification needs at least two languages");
    std::set<std::string> seen;
    for (const std::string& code : options.languages) {
        // A zero from the lookup is taken to mean the code is unknown; the quoted code is cut to
        // 32 characters to keep the message short.
        if (awswire::transcribeLanguageCodeForName(code) == 0)
            return problem("languages", "'" + code.substr(0, 32) + "' is not a Transcribe Streaming language code such as en-US");
        // The language is the part before the first '-': "en-US" and "en-GB" both give "en", so
        // the second one is refused. A code with no '-' counts whole.
        const std::string language = code.substr(0, code.find('-'));
        if (!seen.insert(language).second)
            return problem("languages", "one dialect per language: '" + code + "' repeats the language '" + language + "'");
    }
    // This counts the joined form sent in the request, commas included: "en-US,fr-FR" is 11
    // characters.
    if (joined(options.languages, ",").size() > 200) return problem("languages", "more than 200 characters of codes");
    if (!options.languageModel.empty())
        return problem("languageModel", "language identification cannot be combined with a custom language model");
    if (options.personalData == "redact")
        return problem("personalData", "language identification cannot be combined with redaction");
    if (!options.preferredLanguage.empty()) {
        if (options.multipleLanguages)
            return problem("preferredLanguage", "is for single-language identification, not multipleLanguages");
        if (!oneOf(options.preferredLanguage, options.languages))
            return problem("preferredLanguage", "must be one of the languages");
    }
    return "";
}

}  // namespace

// Keys are read in a fixed order, and the first wrong type throws. A null object returns the
// defaults unchanged.
RecognitionOptions readRecognition(const json& object, const RecognitionOptions& defaults) {
    RecognitionOptions options = defaults;
    if (object.is_null()) return options;
    if (!object.is_object()) throw std::invalid_argument("recognition: expected an object");
    readString(object, "stability", options.stability);
    readString(object, "vocabulary", options.vocabulary);
    readString(object, "vocabularyFilter", options.vocabularyFilter);
    readString(object, "vocabularyFilterMethod", options.vocabularyFilterMethod);
    readString(object, "languageModel", options.languageModel);
    readStrings(object, "languages", options.languages);
    readString(object, "preferredLanguage", options.preferredLanguage);
    readBool(object, "multipleLanguages", options.multipleLanguages);
    readBool(object, "speakerLabels", options.speakerLabels);
    readString(object, "personalData", options.personalData);
    readStrings(object, "personalDataTypes", options.personalDataTypes);
    return options;
}

// The checks run in a fixed order, and the first failure is returned, so a later problem only
// shows once the earlier ones are gone.
std::string recognitionProblem(const RecognitionOptions& options, const std::string& source) {
    if (!options.stability.empty() && !oneOf(options.stability, kStabilities))
        return problem("stability", "must be \"low\", \"medium\" or \"high\"");
    // Pointers to the options let each name be checked under its own key without copying the
    // strings.
    for (const auto& [key, name] : {std::pair{"vocabulary", &options.vocabulary},
                                    std::pair{"vocabularyFilter", &options.vocabularyFilter},
                                    std::pair{"languageModel", &options.languageModel}}) {
        if (!name->empty() && !isResourceName(*name))
            return problem(key, "not a name of 1 to 200 letters, digits, '.', '_' or '-'");
    }
    if (!options.vocabularyFilterMethod.empty()) {
        if (!oneOf(options.vocabularyFilterMethod, kFilterMethods))
            return problem("vocabularyFilterMethod", "must be \"remove\", \"mask\" or \"tag\"");
        if (options.vocabularyFilter.empty()) return problem("vocabularyFilterMethod", "needs a vocabularyFilter");
    }
    // Without languages, preferredLanguage and multipleLanguages have nothing to act on, so
    // setting either one is refused.
    if (options.identifiesLanguage()) {
        if (const std::string reason = languagesProblem(options); !reason.empty()) return reason;
    } else if (!options.preferredLanguage.empty()) {
        return problem("preferredLanguage", "needs languages to identify among");
    } else if (options.multipleLanguages) {
        return problem("multipleLanguages", "needs languages to identify among");
    }
    if (!options.personalData.empty() && !oneOf(options.personalData, kPersonalData))
        return problem("personalData", "must be \"identify\" or \"redact\"");
    for (const std::string& type : options.personalDataTypes) {
        if (!oneOf(type, kEntityTypes))
            return problem("personalDataTypes", "'" + type.substr(0, 32) + "' is not one of " + joined(kEntityTypes, ", "));
    }
    if (!options.personalDataTypes.empty() && options.personalData.empty())
        return problem("personalDataTypes", "needs personalData \"identify\" or \"redact\"");
    // The per-language check is skipped when the source is "" (as in the configuration check) or
    // when the language is identified, since then there is no single source language.
    if (!options.personalData.empty() && !source.empty() && !options.identifiesLanguage() &&
        kPersonalDataLanguages.count(source) == 0) {
        return problem("personalData", "not available for " + source.substr(0, 32) + " (only " +
                                           joined({kPersonalDataLanguages.begin(), kPersonalDataLanguages.end()}, ", ") +
                                           ")");
    }
    return "";
}

// Every recognition field of the request is written, so an unset option is written as an empty
// string, false, or an empty list. The options are not checked here.
void applyRecognition(const RecognitionOptions& options, awswire::StartStreamTranscriptionRequest& request) {
    request.partialResultsStability = options.stability;
    const bool identifying = options.identifiesLanguage();
    // When identifying, exactly one of the two identification flags is set, chosen by
    // multipleLanguages; otherwise both are false.
    request.identifyLanguage = identifying && !options.multipleLanguages;
    request.identifyMultipleLanguages = identifying && options.multipleLanguages;
    request.languageOptions = joined(options.languages, ",");
    request.preferredLanguage = options.preferredLanguage;
    // Under language identification the service takes per-language lists of names instead.
    (identifying ? request.vocabularyNames : request.vocabularyName) = options.vocabulary;
    (identifying ? request.vocabularyFilterNames : request.vocabularyFilterName) = options.vocabularyFilter;
    request.vocabularyFilterMethod = options.vocabularyFilterMethod;
    request.languageModelName = options.languageModel;
    request.showSpeakerLabel = options.speakerLabels;
    // "identify" and "redact" each set "PII" in their own field; any other value leaves both
    // fields empty.
    request.contentIdentificationType = options.personalData == "identify" ? "PII" : "";
    request.contentRedactionType = options.personalData == "redact" ? "PII" : "";
    request.piiEntityTypes = joined(options.personalDataTypes, ",");
}

// A missing path gives plain defaults. A present one is read over empty defaults, so its wrong
// types throw here.
RecognitionOptions recognitionDefaults(const json& configuration) {
    const json* defaults = findMember(configuration, {"settings", "aws", "transcribe", "recognition"});
    return defaults == nullptr ? RecognitionOptions{} : readRecognition(*defaults, RecognitionOptions{});
}

// This yields at most one pair, because both the reader and the check stop at the first problem.
std::vector<std::pair<std::string, std::string>> recognitionConfigurationProblems(const json& configuration) {
    constexpr const char* kPrefix = "settings.aws.transcribe.";
    std::string found;
    try {
        found = recognitionProblem(recognitionDefaults(configuration), "");
    } catch (const std::invalid_argument& error) {
        found = error.what();
    }
    if (found.empty()) return {};
    // Every message built in this file contains ": ". For example, "recognition.stability: must be
    // ..." becomes ("settings.aws.transcribe.recognition.stability", "must be ..."), and
    // "recognition: expected an object" becomes the key "settings.aws.transcribe.recognition".
    const size_t colon = found.find(": ");
    return {{kPrefix + found.substr(0, colon), found.substr(colon + 2)}};
}

}  // namespace AwsServices
