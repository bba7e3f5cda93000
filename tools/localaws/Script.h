// The emulator's script: what transcription streams answer, what Translate's dictionary
// holds and which faults successive streams and requests meet (format in README.md).
// Parsed once when set; the cursors of the fault lists advance as streams and requests
// consume them. ScriptState is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "localaws/Recognition.h"
#include "shared/ThreadSafety.h"

namespace localaws {

// One scripted misbehaviour. kind: exception, status, throttle, delay, silence, drop, reset, goaway.
struct FaultSpec {
    std::string kind;
    int afterEvents = 0;      // streams: audio events received before the fault strikes
    std::string exception;    // error or exception type ("" = the kind's default)
    std::string message;      // "" = the type's default text
    int status = 0;           // "" for status faults: the HTTP status (0 = the type's default)
    int delayMs = 0;          // delay: how long the answer is held back
    uint32_t errorCode = 2;   // reset/goaway: the HTTP/2 error code (INTERNAL_ERROR)
    std::string operation;    // requests: only this operation consumes it ("" = any)
    int count = 1;            // lists: how many successive streams/requests it applies to
};

// One entry of a phrase list.
struct PhraseSpec {
    enum class Kind { Words, Single, Raw };
    Kind kind = Kind::Words;
    std::vector<std::string> words;   // Words: partials grow word by word, then the final
    std::string text;                 // Single: one result with this text
    bool partial = false;             // Single: its IsPartial
    nlohmann::json results;           // Raw: the Results array, sent as given
    int alternatives = 0;             // 0 = the stream's setting
    size_t bytes = 0;                 // Single/Raw: audio it consumes (0 = bytesPerWord)
    // Words: what the recognition options show when a stream asks for them.
    std::vector<std::string> speakers;  // each word's speaker label, the last one repeated ("0" when none)
    std::string language;               // the language identified ("" = the preferred or first option)
    std::vector<std::pair<std::string, std::string>> entities;  // (PII type, the words it covers)
};

// What one transcription stream does.
struct StreamPlan {
    std::vector<PhraseSpec> phrases;
    size_t bytesPerWord = 3200;
    int alternatives = 1;
    int idleTimeoutMs = 15000;
    int64_t maxStreamMs = 14400000;  // the service ends a stream after 4 hours
    std::optional<FaultSpec> fault;
};

struct ParsedScript;

class ScriptState {
public:
    ScriptState();
    ~ScriptState();
    ScriptState(const ScriptState&) = delete;
    ScriptState& operator=(const ScriptState&) = delete;

    // Throws std::invalid_argument naming the bad member when the script is malformed.
    void set(const nlohmann::json& script);

    // The plan for the streamIndex-th stream started (0-based); consumes transcribe.faults.
    StreamPlan planForStream(int streamIndex);
    // The next fault of service ("translate" or "polly") for operation, consumed; none if the list is exhausted.
    std::optional<FaultSpec> nextRequestFault(const std::string& service, const std::string& operation);
    std::optional<std::string> dictionaryLookup(const std::string& target, const std::string& text) const;
    // The custom vocabularies, filters and language models that exist (script and options).
    TranscribeResources resources() const;
    // Adds resources to those of every script (the program's --vocabulary style options).
    void addResources(const TranscribeResources& extra);

private:
    mutable Mutex mutex_;
    // The fault cursors inside the script move as faults are taken: they are the lock's too.
    std::shared_ptr<ParsedScript> script_ GUARDED_BY(mutex_);
    TranscribeResources extra_ GUARDED_BY(mutex_);
};

// Parses one fault object; throws std::invalid_argument.
FaultSpec parseFault(const nlohmann::json& j);

}  // namespace localaws
