#include "speech/VoiceCatalogue.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "aws/LanguageCodes.h"
#include "speech/Pipeline.h"
#include "speech/ReadingRules.h"
#include "speech/ServiceRetry.h"
#include "speech/ServiceState.h"

namespace AwsServices {
namespace {

// Guards the catalogue and the mapping look-up of a default voice; held across the
// DescribeVoices request of a load (and its log lines) so that one load serves everyone.
std::mutex catalogueMutex;
std::vector<awswire::Voice> catalogue;  // guarded by catalogueMutex; in Polly's order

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
    std::lock_guard<std::mutex> lock(catalogueMutex);
    for (const awswire::Voice& voice : catalogue) {
        if (equalsIgnoringCase(voice.name, name)) {
            return voice.id;
        }
    }
    return 0;
}

}  // namespace

bool loadSynVoices(Pipeline& pipeline) {
    std::lock_guard<std::mutex> lock(catalogueMutex);
    if (!catalogue.empty()) {
        return true;
    }
    awswire::Outcome<awswire::DescribeVoicesResult> outcome = callWithRetries<awswire::DescribeVoicesResult>(
        pipeline, {"polly", "DescribeVoices", ""}, [&] { return pipeline.pollyClient().describeVoices(); });
    if (outcome.isSuccess()) {
        for (awswire::Voice& voice : outcome.getResult().voices) {
            catalogue.push_back(std::move(voice));
        }
    } else {
        speechLog().f(pipeline.name(), "ERROR: loadSynVoices failed: ");
        reportAwsError("ERROR: loadSynVoices failed: ", outcome.getError());
    }
    speechLog().d(pipeline.name(), "loadSynVoices loaded %zu voices", catalogue.size());
    return outcome.isSuccess();
}

bool waitForSynVoices(Pipeline& pipeline) {
    // The listing ends by itself within the Polly request's time limit, or at once when the
    // pipeline is being destroyed (its calls are aborted); the bound is only a backstop.
    constexpr int kBackstopMs = 10 * 60 * 1000;
    return pipeline.waitForVoices(kBackstopMs);
}

bool synVoicesLoaded() {
    std::lock_guard<std::mutex> lock(catalogueMutex);
    return !catalogue.empty();
}

int chooseSynVoice(Pipeline& pipeline, const std::string& language, const std::string& voice) {
    if (!voice.empty()) {
        const int id = namedVoiceId(voice);
        if (id != 0) {
            speechLog().d(pipeline.name(), "using target voice '%s' for %s", voice.c_str(), language.c_str());
            return id;
        }
        speechLog().w(pipeline.name(), "requested target voice '%s' for %s cannot be found", voice.c_str(),
                      language.c_str());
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
        std::lock_guard<std::mutex> lock(catalogueMutex);
        for (const awswire::Voice& voice : catalogue) {
            if (voice.id == voiceId) {
                engines = voice.supportedEngines;
                break;
            }
        }
    }
    return synthesisEngineFor(engines);
}

int getDefaultSynVoice(const char* tag, const std::string& language) {
    std::unique_lock<std::mutex> lock(catalogueMutex);
    const int code = awswire::pollyLanguageCodeForName(mapSynthesisLanguage(language));
    if (code == 0) {
        speechLog().e(tag, "getDefaultSynVoice: GetLanguageCodeForName for '%s' failed", language.c_str());
        lock.unlock();
        speechLog().e(tag, "cannot find default voice for language [%s]", language.c_str());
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
        speechLog().e(tag, "cannot find default voice for language [%s]", language.c_str());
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
    std::lock_guard<std::mutex> lock(catalogueMutex);
    catalogue.clear();
}

}  // namespace AwsServices
