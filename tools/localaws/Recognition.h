// The optional recognition settings of a StartStreamTranscription request as the service
// reads them from its x-amzn-transcribe-* headers, checked by the documented rules (values,
// combinations, languages, the custom resources that exist). Pure functions; any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "localaws/Http.h"

namespace localaws {

// The custom vocabularies, vocabulary filters (with their words) and language models that
// exist, from the script.
struct TranscribeResources {
    std::set<std::string> vocabularies;
    std::map<std::string, std::vector<std::string>> vocabularyFilters;
    std::set<std::string> languageModels;
};

struct RecognitionSettings {
    std::string stability;  // "" unless stabilization is enabled
    bool identifyLanguage = false;
    bool identifyMultipleLanguages = false;
    std::vector<std::string> languageOptions;
    std::string preferredLanguage;
    bool speakerLabels = false;
    bool identifyPii = false;
    bool redactPii = false;
    std::set<std::string> piiTypes;  // empty: every type
    std::string filterMethod;        // with a filter: "mask" unless given
    std::vector<std::string> filterWords;  // of every filter named
    // The x-amzn-transcribe-* headers beyond language code, rate, encoding and session id.
    std::map<std::string, std::string> headers;
};

// "" and settings filled when the request is one the service takes; else the message of
// the BadRequestException it gets. languageCode is the request's language-code header
// ("" when absent); isLanguage tells a streaming language code.
std::string readRecognition(const HttpRequest& request, const std::string& languageCode,
                            const std::set<std::string>& streamingLanguages, const TranscribeResources& resources,
                            RecognitionSettings& settings);

}  // namespace localaws
