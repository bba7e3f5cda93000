// Offline engines that make the emulator's translation and speech real when asked to
// (`--translate apertium`, `--speak espeak-ng`): Translate's text goes through an installed
// Apertium mode, Polly's through espeak-ng, resampled to the requested rate. Both engines
// are outside programs run with ProgramRunner's limits. The server owns one instance for
// its lifetime; discover() is for the owning thread before the server starts, every other
// method is safe from any thread (the services call attach* on the loop thread, the work
// they attach runs on the server's worker threads).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "localaws/Http.h"
#include "localaws/ProgramRunner.h"
#include "shared/ThreadSafety.h"

namespace localaws {

struct OfflineEngineOptions {
    bool translate = false;             // TranslateText through Apertium
    bool speak = false;                 // SynthesizeSpeech through espeak-ng
    std::string apertium = "apertium";  // the programs (looked up on PATH)
    std::string espeak = "espeak-ng";
    ProgramLimits limits;
    // Receives each warning line; by default it goes to standard error as "localaws: ...".
    std::function<void(const std::string&)> warn;
};

struct EngineOutcome {
    std::optional<std::string> value;  // the translated text, or PCM (16-bit little-endian mono)
    std::string failure;               // why there is none
};

class OfflineEngines {
public:
    explicit OfflineEngines(OfflineEngineOptions options);
    OfflineEngines(const OfflineEngines&) = delete;
    OfflineEngines& operator=(const OfflineEngines&) = delete;

    // Asks each wanted engine what it has installed (Apertium's modes, espeak-ng's voices);
    // throws std::runtime_error when a wanted engine cannot be run.
    void discover();
    // One line on what was found, for the program's start-up message.
    std::string summary() const;

    // Hooks for the services, on a reply already holding the emulator's scripted answer:
    // when the engine can do the job they give the reply work that replaces the answer with
    // the engine's (an internal error of the service when the engine fails) and return true;
    // otherwise they leave the reply alone (warning once per language pair or voice
    // language) and return false.
    bool attachTranslation(Reply& reply, const std::string& text, const std::string& source, const std::string& target);
    bool attachSpeech(Reply& reply, const std::string& text, const nlohmann::json& voice, int sampleRate);

    // The engines themselves (blocking; a run ends early when cancel turns true).
    EngineOutcome translate(const std::string& mode, const std::string& text,
                            const std::atomic<bool>* cancel = nullptr) const;
    EngineOutcome speak(const std::string& espeakVoice, const std::string& text, int sampleRate,
                        const std::atomic<bool>* cancel = nullptr) const;

    // The Apertium mode that translates between two of Translate's language codes ("en",
    // "es-ES", "es", "pt-PT", ...), among the installed ones; "" when there is none.
    static std::string apertiumMode(const std::set<std::string>& modes, const std::string& source,
                                    const std::string& target);
    // The espeak-ng voice for a Polly voice's language ("es-ES", "cmn-CN", ...) and gender
    // ("Female", "Male") among the installed languages; "" when the language has none.
    static std::string espeakVoice(const std::set<std::string>& languages, const std::string& pollyLanguage,
                                   const std::string& gender);

    // Parse the listings `apertium -l` and `espeak-ng --voices` print.
    static std::set<std::string> parseApertiumModes(const std::string& listing);
    static std::set<std::string> parseEspeakLanguages(const std::string& listing);

private:
    void warnOnce(const std::string& key, const std::string& message);
    void warn(const std::string& message) const;

    const OfflineEngineOptions options_;
    std::set<std::string> modes_;      // written by discover() only
    std::set<std::string> languages_;  // written by discover() only
    Mutex warnedMutex_;
    std::set<std::string> warned_ GUARDED_BY(warnedMutex_);
};

}  // namespace localaws
