#include "speech/VoiceCatalogue.h"

#include <algorithm>
#include <vector>

#include "aws/LanguageCodes.h"
#include "shared/ThreadSafety.h"
#include "speech/Pipeline.h"
#include "speech/ReadingRules.h"
#include "speech/ServiceRetry.h"
#include "speech/ServiceState.h"

namespace AwsServices {
namespace {

// Guards the catalogue, the mapping look-up of a default voice and the listing's waiters;
// never held across the DescribeVoices request.
Mutex catalogueMutex;
std::vector<awswire::Voice> catalogue GUARDED_BY(catalogueMutex);  // in Polly's order
// Pipelines waiting for the catalogue, in the order they asked. Registered ones are alive:
// a pipeline takes itself out before it can be destroyed.
std::vector<Pipeline*> waiters GUARDED_BY(catalogueMutex);
Pipeline* lister GUARDED_BY(catalogueMutex) = nullptr;  // whose listing is under way

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

int namedVoiceId(const std::string& name) {
    MutexLock lock(catalogueMutex);
    for (const awswire::Voice& voice : catalogue) {
        if (equalsIgnoringCase(voice.name, name)) {
            return voice.id;
        }
    }
    return 0;
}

}  // namespace

namespace {

void startListingLocked() REQUIRES(catalogueMutex);

// Tells the pipelines their answer, each held by a reference while it is told.
void answer(const std::vector<Pipeline*>& told, bool loaded) {
    for (Pipeline* pipeline : told) {
        pipeline->voicesReady(loaded);
        pipeline->releaseReference();
    }
}

// The listing of lister ended. Its answer, success or failure, is every waiter's: a failure
// is not tried again for them one after the other (each would wait up to a request's whole
// time limit). A cancelled listing (its pipeline stops) passes to the next waiter.
void finishListing(Pipeline& pipeline, awswire::Outcome<awswire::DescribeVoicesResult>& outcome)
    EXCLUDES(catalogueMutex) {
    const bool cancelled = !outcome.isSuccess() &&
                           (outcome.getError().kind == awswire::ErrorKind::UserCancelled || pipeline.replies().stopped());
    // A failed listing has had its one line from the pipeline's error report; a raw dump of
    // the response (which echoes a refused request) goes nowhere.
    std::vector<Pipeline*> told;
    UniqueMutexLock lock(catalogueMutex);
    lister = nullptr;
    if (outcome.isSuccess()) {
        for (awswire::Voice& voice : outcome.getResult().voices) {
            catalogue.push_back(std::move(voice));
        }
    }
    if (!cancelled) {
        told.swap(waiters);
    }
    if (!cancelled) {
        speechLog().d(pipeline.name(), "loadSynVoices loaded %zu voices", catalogue.size());
    }
    for (Pipeline* waiter : told) {
        waiter->addReference();
    }
    if (!waiters.empty() && catalogue.empty()) {
        startListingLocked();
    }
    lock.unlock();
    answer(told, outcome.isSuccess());
}

// Lists the voices with the first waiter's client on the reply pool, beside its steps.
void startListingLocked() REQUIRES(catalogueMutex) {
    while (!waiters.empty()) {
        Pipeline* pipeline = waiters.front();
        lister = pipeline;
        const bool started = pipeline->replies().runBeside([pipeline] {
            awswire::Outcome<awswire::DescribeVoicesResult> outcome = callWithRetries<awswire::DescribeVoicesResult>(
                *pipeline, {"polly", "DescribeVoices", ""}, [pipeline] { return pipeline->pollyClient().describeVoices(); });
            finishListing(*pipeline, outcome);
        });
        if (started) {
            return;
        }
        // Stopping already: it will take itself out; the next one lists.
        lister = nullptr;
        waiters.erase(waiters.begin());
    }
}

}  // namespace

void requestSynVoices(Pipeline& pipeline) {
    {
        MutexLock lock(catalogueMutex);
        if (catalogue.empty()) {
            waiters.push_back(&pipeline);
            if (lister == nullptr) {
                startListingLocked();
            }
            return;
        }
    }
    pipeline.voicesReady(true);
}

void cancelSynVoices(Pipeline& pipeline) {
    MutexLock lock(catalogueMutex);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), &pipeline), waiters.end());
}

bool synVoicesLoaded() {
    MutexLock lock(catalogueMutex);
    return !catalogue.empty();
}

int chooseSynVoice(Pipeline& pipeline, const std::string& language, const std::string& voice) {
    if (!voice.empty()) {
        const int id = namedVoiceId(voice);
        if (id != 0) {
            speechLog().d(pipeline.name(), "using target voice '%s' for %s", voice.c_str(), language.c_str());
            return id;
        }
        pipeline.errors().unknownVoice(voice, language);
    }
    return getDefaultSynVoice(pipeline.name(), language);
}

std::string synthesisEngineFor(const std::vector<std::string>& supportedEngines) {
    auto has = [&](const char* engine) {
        return std::find(supportedEngines.begin(), supportedEngines.end(), engine) != supportedEngines.end();
    };
    if (supportedEngines.empty() || has("standard")) {
        return "";
    }
    return has("neural") ? "neural" : supportedEngines.front();
}

std::string synthesisEngine(int voiceId) {
    std::vector<std::string> engines;
    {
        MutexLock lock(catalogueMutex);
        for (const awswire::Voice& voice : catalogue) {
            if (voice.id == voiceId) {
                engines = voice.supportedEngines;
                break;
            }
        }
    }
    return synthesisEngineFor(engines);
}

// The lines of a language without a voice come with every result that would be spoken:
// debug lines. The operator's line is the synthesis failure's, once an episode.
int getDefaultSynVoice(const char* tag, const std::string& language) {
    UniqueMutexLock lock(catalogueMutex);
    const int code = awswire::pollyLanguageCodeForName(mapSynthesisLanguage(language));
    if (code == 0) {
        speechLog().d(tag, "getDefaultSynVoice: GetLanguageCodeForName for '%s' failed", language.c_str());
        lock.unlock();
        speechLog().d(tag, "cannot find default voice for language [%s]", language.c_str());
        return 0;
    }
    int id = 0;
    for (const awswire::Voice& voice : catalogue) {
        if (voice.languageCode == code) {
            id = voice.id;
            break;
        }
    }
    lock.unlock();
    if (id == 0) {
        speechLog().d(tag, "cannot find default voice for language [%s]", language.c_str());
    }
    return id;
}

std::string mapSynthesisLanguage(const std::string& language) {
    const nlohmann::json* mapping = findMember(configuration(), {"settings", "aws", "synthesis", "mapping"});
    if (mapping == nullptr || !mapping->is_array()) {
        return language;
    }
    for (const nlohmann::json& entry : *mapping) {
        const nlohmann::json* from = findMember(entry, {"from"});
        if (from == nullptr || !from->is_string()) {
            return language;
        }
        if (from->get_ref<const std::string&>() == language) {
            const nlohmann::json* to = findMember(entry, {"to"});
            return to != nullptr && to->is_string() ? to->get<std::string>() : language;
        }
    }
    return language;
}

void resetVoiceCatalogueForTests() {
    MutexLock lock(catalogueMutex);
    catalogue.clear();
    waiters.clear();
    lister = nullptr;
}

}  // namespace AwsServices
