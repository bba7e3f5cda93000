// The process-wide catalogue of Polly voices (listed once for every pipeline that waits, on
// the reply pool with a waiting pipeline's client, until a listing succeeds) and the choice
// of a voice for a target: the named voice, else the default voice of the target's (mapped)
// language. Any thread; no lock is held across the DescribeVoices request, and a waiting
// pipeline holds no thread: it is told when the listing has ended.
#pragma once

#include <string>
#include <vector>

namespace AwsServices {

class Pipeline;

// Asks for the catalogue for the pipeline: pipeline.voicesReady(loaded) follows once, at
// once when the catalogue is loaded, else when a listing has ended (on a reply thread).
// A failed listing ("ERROR: loadSynVoices failed: ") answers every pipeline waiting then; a
// pipeline that asks later lists again. A cancelled one logs nothing and passes the listing on.
void requestSynVoices(Pipeline& pipeline);
// The pipeline stops waiting (it is stopping): it is told nothing more.
void cancelSynVoices(Pipeline& pipeline);
// Whether the catalogue holds voices; never waits.
bool synVoicesLoaded();

// The Polly voice id for the target, or 0 when none can be chosen (reasons logged at debug
// level; the caller reports the failure). A voice Polly does not list is reported through
// the pipeline's ServiceErrors (once per target), and the default voice is chosen.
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
