/*
 * Parses the emulator's JSON script into a ParsedScript and serves it under a mutex: plans for
 * successive transcription streams, Translate dictionary lookups, custom resources, and faults
 * taken from ordered lists. Any malformed member makes parsing throw std::invalid_argument
 * prefixed "script: ". set parses before taking the lock and swaps in a new ParsedScript. As a
 * result, fault counts restart with each script, while resources added through addResources stay
 * across scripts.
 */
#include "localaws/Script.h"

#include <set>
#include <sstream>
#include <stdexcept>

namespace localaws {

// used runs parallel to faults, one counter per entry; parseFaultList sizes both together.
struct FaultList {
    std::vector<FaultSpec> faults;
    std::vector<int> used;  // how many times each entry has struck
};

struct ParsedScript {
    StreamPlan defaults;
    // Empty entries stand for nulls in the script and take the defaults.
    std::vector<std::optional<StreamPlan>> perStream;
    FaultList transcribeFaults;
    std::map<std::string, std::map<std::string, std::string>> dictionary;  // target -> text -> translation
    FaultList translateFaults;
    FaultList pollyFaults;
    TranscribeResources resources;
};

namespace {

const char* const kFaultKinds[] = {"exception", "status", "throttle", "delay", "silence", "drop", "reset", "goaway"};

// Every parse error goes through here, so callers catch one exception type carrying a "script: "
// prefix.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("script: " + what); }

template <typename T>
T member(const nlohmann::json& j, const char* key, T fallback, const std::string& where) {
    auto it = j.find(key);
    // A missing or null member gives fallback; a present one of the wrong type throws instead of
    // falling back.
    if (it == j.end() || it->is_null()) return fallback;
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        fail(where + "." + key + " has the wrong type");
    }
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    // Splits on any whitespace run, so leading, trailing or repeated spaces give no empty words.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

PhraseSpec parsePhrase(const nlohmann::json& j, const std::string& where) {
    PhraseSpec p;
    // A bare string is a Words phrase; the object form follows.
    if (j.is_string()) {
        p.words = splitWords(j.get<std::string>());
        return p;
    }
    if (!j.is_object()) fail(where + " must be a string or an object");
    p.alternatives = member<int>(j, "alternatives", 0, where);
    p.bytes = member<size_t>(j, "bytes", 0, where);
    // A results member makes the phrase Raw and returns at once, so text, partial, speakers and
    // entities beside it are ignored.
    if (j.contains("results")) {
        if (!j["results"].is_array()) fail(where + ".results must be an array");
        p.kind = PhraseSpec::Kind::Raw;
        p.results = j["results"];
        return p;
    }
    std::string text = member<std::string>(j, "text", "", where);
    // The presence of partial, even as false, selects Single with the whole text as one result;
    // otherwise the text is split into words.
    if (j.contains("partial")) {
        p.kind = PhraseSpec::Kind::Single;
        p.text = text;
        p.partial = member<bool>(j, "partial", false, where);
    } else {
        p.words = splitWords(text);
    }
    try {
        if (auto s = j.find("speakers"); s != j.end()) p.speakers = s->get<std::vector<std::string>>();
        p.language = member<std::string>(j, "language", "", where);
        if (auto e = j.find("entities"); e != j.end()) {
            for (const auto& entity : *e) p.entities.emplace_back(entity.at("type").get<std::string>(), entity.at("text").get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        fail(where + ": speakers must be an array of strings, entities an array of {\"type\", \"text\"}");
    }
    return p;
}

void parsePlan(const nlohmann::json& j, StreamPlan& plan, const std::string& where) {
    if (!j.is_object()) fail(where + " must be an object");
    // Members are merged onto the plan given, so a streams[i] entry replaces the default phrases
    // only when it names its own, and inherits any other settings it omits.
    if (j.contains("phrases")) {
        const auto& list = j["phrases"];
        if (!list.is_array()) fail(where + ".phrases must be an array");
        plan.phrases.clear();
        for (size_t i = 0; i < list.size(); ++i) plan.phrases.push_back(parsePhrase(list[i], where + ".phrases[" + std::to_string(i) + "]"));
    }
    plan.bytesPerWord = member<size_t>(j, "bytesPerWord", plan.bytesPerWord, where);
    if (plan.bytesPerWord == 0) fail(where + ".bytesPerWord must be positive");
    plan.alternatives = member<int>(j, "alternatives", plan.alternatives, where);
    if (plan.alternatives < 1) fail(where + ".alternatives must be at least 1");
    plan.idleTimeoutMs = member<int>(j, "idleTimeoutMs", plan.idleTimeoutMs, where);
    plan.maxStreamMs = member<int64_t>(j, "maxStreamMs", plan.maxStreamMs, where);
    if (plan.maxStreamMs <= 0) fail(where + ".maxStreamMs must be positive");
    if (j.contains("fault") && !j["fault"].is_null()) plan.fault = parseFault(j["fault"]);
}

FaultList parseFaultList(const nlohmann::json& parent, const std::string& where) {
    FaultList list;
    auto it = parent.find("faults");
    if (it == parent.end() || it->is_null()) return list;
    if (!it->is_array()) fail(where + ".faults must be an array");
    for (const auto& f : *it) list.faults.push_back(parseFault(f));
    list.used.assign(list.faults.size(), 0);
    return list;
}

// Walks entries in list order, skipping exhausted ones; the first live entry bound to another
// operation blocks the rest and returns none without being consumed. Example: with [{operation
// "TranslateText", count 2}, {any}], two TranslateText calls take the first entry while other
// operations get none, and the next call of any operation then takes the second. An entry with
// count 0 or less is skipped at once.
std::optional<FaultSpec> take(FaultList& list, const std::string& operation) {
    for (size_t i = 0; i < list.faults.size(); ++i) {
        const FaultSpec& f = list.faults[i];
        if (list.used[i] >= f.count) continue;
        if (!f.operation.empty() && f.operation != operation) return std::nullopt;  // in order: wait for its operation
        ++list.used[i];
        return f;
    }
    return std::nullopt;
}

void parseResources(const nlohmann::json& t, TranscribeResources& resources) {
    try {
        if (auto v = t.find("vocabularies"); v != t.end() && !v->is_null())
            resources.vocabularies = v->get<std::set<std::string>>();
        if (auto f = t.find("vocabularyFilters"); f != t.end() && !f->is_null())
            resources.vocabularyFilters = f->get<std::map<std::string, std::vector<std::string>>>();
        if (auto m = t.find("languageModels"); m != t.end() && !m->is_null())
            resources.languageModels = m->get<std::set<std::string>>();
    } catch (const nlohmann::json::exception&) {
        fail("transcribe.vocabularies and transcribe.languageModels must be arrays of names, "
             "transcribe.vocabularyFilters an object of word arrays");
    }
}

std::shared_ptr<ParsedScript> parseScript(const nlohmann::json& script) {
    auto parsed = std::make_shared<ParsedScript>();
    // The default plan answers "hello world" until a script sets its own phrases.
    parsed->defaults.phrases.push_back(parsePhrase("hello world", "default"));
    if (script.is_null()) return parsed;
    if (!script.is_object()) fail("the script must be a JSON object");
    if (auto t = script.find("transcribe"); t != script.end() && !t->is_null()) {
        parsePlan(*t, parsed->defaults, "transcribe");
        parsed->defaults.fault.reset();  // a stream fault belongs to streams[i]
        // A fault directly under transcribe is refused; streams[i] and the shared faults list are
        // where stream faults go.
        if (t->contains("fault")) fail("transcribe.fault: put stream faults in transcribe.streams[i] or transcribe.faults");
        if (auto s = t->find("streams"); s != t->end() && !s->is_null()) {
            if (!s->is_array()) fail("transcribe.streams must be an array");
            for (size_t i = 0; i < s->size(); ++i) {
                // A null entry leaves an empty slot, so that stream uses the defaults; other
                // entries start from a copy of the defaults, including phrases set above.
                if ((*s)[i].is_null()) { parsed->perStream.emplace_back(); continue; }
                StreamPlan plan = parsed->defaults;
                parsePlan((*s)[i], plan, "transcribe.streams[" + std::to_string(i) + "]");
                parsed->perStream.push_back(plan);
            }
        }
        parsed->transcribeFaults = parseFaultList(*t, "transcribe");
        parseResources(*t, parsed->resources);
    }
    if (auto t = script.find("translate"); t != script.end() && !t->is_null()) {
        if (auto d = t->find("dictionary"); d != t->end() && !d->is_null()) {
            try {
                parsed->dictionary = d->get<std::map<std::string, std::map<std::string, std::string>>>();
            } catch (const nlohmann::json::exception&) {
                fail("translate.dictionary must map target languages to objects of strings");
            }
        }
        parsed->translateFaults = parseFaultList(*t, "translate");
    }
    if (auto p = script.find("polly"); p != script.end() && !p->is_null()) parsed->pollyFaults = parseFaultList(*p, "polly");
    return parsed;
}

}  // namespace

FaultSpec parseFault(const nlohmann::json& j) {
    const std::string where = "fault";
    if (!j.is_object()) fail("a fault must be an object");
    FaultSpec f;
    f.kind = member<std::string>(j, "kind", "", where);
    bool known = false;
    for (const char* k : kFaultKinds) known = known || f.kind == k;
    if (!known) fail("unknown fault kind '" + f.kind + "'");
    f.afterEvents = member<int>(j, "afterEvents", 0, where);
    f.exception = member<std::string>(j, "exception", "", where);
    f.message = member<std::string>(j, "message", "", where);
    f.status = member<int>(j, "status", 0, where);
    f.delayMs = member<int>(j, "delayMs", 0, where);
    f.errorCode = member<uint32_t>(j, "errorCode", 2, where);
    f.operation = member<std::string>(j, "operation", "", where);
    f.count = member<int>(j, "count", 1, where);
    // Only status faults have their status range-checked; other kinds keep whatever status is
    // given.
    if (f.kind == "status" && (f.status < 400 || f.status > 599)) fail("a status fault needs a status between 400 and 599");
    if (f.delayMs < 0 || f.afterEvents < 0) fail("fault delayMs and afterEvents must not be negative");
    return f;
}

// Starts from an empty object, giving the default plan with no faults, dictionary or resources.
ScriptState::ScriptState() : script_(parseScript(nlohmann::json::object())) {}
ScriptState::~ScriptState() = default;

void ScriptState::set(const nlohmann::json& script) {
    // Parsed before locking, so a throwing script leaves the previous one in effect.
    auto parsed = parseScript(script);
    MutexLock lock(mutex_);
    script_ = std::move(parsed);
}

StreamPlan ScriptState::planForStream(int streamIndex) {
    MutexLock lock(mutex_);
    ParsedScript& s = *script_;
    StreamPlan plan = s.defaults;
    // A per-stream plan replaces the defaults entirely, having been built from them at parse time.
    if (streamIndex >= 0 && static_cast<size_t>(streamIndex) < s.perStream.size() && s.perStream[streamIndex]) {
        plan = *s.perStream[streamIndex];
    }
    // A fault written in the plan wins; otherwise one is consumed from transcribe.faults under the
    // operation name StartStreamTranscription, so list entries bound to other operations block
    // stream faults.
    if (!plan.fault) plan.fault = take(s.transcribeFaults, "StartStreamTranscription");
    return plan;
}

std::optional<FaultSpec> ScriptState::nextRequestFault(const std::string& service, const std::string& operation) {
    MutexLock lock(mutex_);
    // Any service other than "translate" uses the polly list.
    FaultList& list = service == "translate" ? script_->translateFaults : script_->pollyFaults;
    return take(list, operation);
}

std::optional<std::string> ScriptState::dictionaryLookup(const std::string& target, const std::string& text) const {
    MutexLock lock(mutex_);
    auto t = script_->dictionary.find(target);
    if (t == script_->dictionary.end()) return std::nullopt;
    auto e = t->second.find(text);
    if (e == t->second.end()) return std::nullopt;
    return e->second;
}

}  // namespace localaws

namespace localaws {

TranscribeResources ScriptState::resources() const {
    MutexLock lock(mutex_);
    TranscribeResources all = script_->resources;
    all.vocabularies.insert(extra_.vocabularies.begin(), extra_.vocabularies.end());
    all.languageModels.insert(extra_.languageModels.begin(), extra_.languageModels.end());
    // emplace leaves an existing name untouched, so a filter defined by the script keeps its words
    // over an added one of the same name.
    for (const auto& [name, words] : extra_.vocabularyFilters) all.vocabularyFilters.emplace(name, words);
    return all;
}

void ScriptState::addResources(const TranscribeResources& extra) {
    MutexLock lock(mutex_);
    extra_.vocabularies.insert(extra.vocabularies.begin(), extra.vocabularies.end());
    extra_.languageModels.insert(extra.languageModels.begin(), extra.languageModels.end());
    // Unlike resources(), a later addition overwrites an earlier filter of the same name.
    for (const auto& [name, words] : extra.vocabularyFilters) extra_.vocabularyFilters[name] = words;
}

}  // namespace localaws
