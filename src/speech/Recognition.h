// What a pipeline asks Transcribe to recognise beyond its language: stabilized partials,
// custom vocabularies, filters and language models, language identification, speaker
// labels and personal data. Read from the create-pipeline object's "recognition" member
// over the defaults of settings.aws.transcribe.recognition (the request wins key by key),
// checked against the combinations the service refuses, and turned into the streaming
// request's settings. Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/ServiceClients.h"

namespace AwsServices {

struct RecognitionOptions {
    std::string stability;  // "low", "medium", "high"
    std::string vocabulary;
    std::string vocabularyFilter;
    std::string vocabularyFilterMethod;  // "remove", "mask", "tag"
    std::string languageModel;
    std::vector<std::string> languages;  // language identification among these
    std::string preferredLanguage;
    bool multipleLanguages = false;
    bool speakerLabels = false;
    std::string personalData;  // "identify", "redact"
    std::vector<std::string> personalDataTypes;

    bool identifiesLanguage() const { return !languages.empty(); }
};

// Reads a recognition object over defaults: each key present replaces the default's value
// (null takes it back to unset). Throws std::invalid_argument naming "recognition.KEY" when
// a value has the wrong type or the object is not an object.
RecognitionOptions readRecognition(const nlohmann::json& object, const RecognitionOptions& defaults);

// Why the service would refuse these options for a stream in the source language, as
// "recognition.KEY: reason"; "" when it would not.
std::string recognitionProblem(const RecognitionOptions& options, const std::string& source);

// Sets the request's recognition settings (the language code stays as the caller set it;
// with language identification the request carries none).
void applyRecognition(const RecognitionOptions& options, awswire::StartStreamTranscriptionRequest& request);

// The configuration's defaults (settings.aws.transcribe.recognition, absent: none); throws
// as readRecognition does.
RecognitionOptions recognitionDefaults(const nlohmann::json& configuration);

// The problems of the configuration's defaults as (key, reason) pairs, keys as dotted
// configuration paths; empty when they can be used. Checked without a source language:
// whatever depends on it is checked at each creation.
std::vector<std::pair<std::string, std::string>> recognitionConfigurationProblems(const nlohmann::json& configuration);

}  // namespace AwsServices
