// The process-wide catalogue of Polly voices (loaded once, by the first pipeline whose
// thread gets a successful DescribeVoices) and the choice of a voice for a target: the
// named voice, else the default voice of the target's (mapped) language. Any thread; the
// catalogue lock is held across the DescribeVoices request so concurrent loads wait for one.
#pragma once

#include <string>
#include <vector>

namespace AwsServices {

class Pipeline;

// True when the catalogue is loaded or this call loaded it.
bool loadSynVoices(Pipeline& pipeline);

// Waits until the pipeline's voice listing (started beside its stream) has ended; true
// when the catalogue is loaded. Synthesis calls it before choosing a voice.
bool waitForSynVoices(Pipeline& pipeline);
// Whether the catalogue holds voices; never waits.
bool synVoicesLoaded();

// The Polly voice id for the target, or 0 when none can be chosen (reasons logged).
int chooseSynVoice(Pipeline& pipeline, const std::string& language, const std::string& voice);

// The engine to ask for with a voice that supports the given engines (as DescribeVoices
// lists them): "" (no Engine member, the service's standard default) when the voice has the
// standard engine or lists none; otherwise "neural", else the first engine it lists.
std::string synthesisEngineFor(const std::vector<std::string>& supportedEngines);
// synthesisEngineFor the catalogue record of the voice id ("" when the catalogue lacks it).
std::string synthesisEngine(int voiceId);

// The id of the first catalogue voice of the (mapped) language, or 0.
int getDefaultSynVoice(const char* tag, const std::string& language);

// The language settings.aws.synthesis.mapping puts in place of language (itself without
// a usable mapping).
std::string mapSynthesisLanguage(const std::string& language);

// Tests only: empties the catalogue so the next pipeline loads it again.
void resetVoiceCatalogueForTests();

}  // namespace AwsServices
