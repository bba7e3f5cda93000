#include "localaws/OfflineEngines.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#ifdef LOCALAWS_HAVE_AUDIO_LIBS
#include <sndfile.h>
#include <soxr.h>
#endif

namespace localaws {

namespace {

constexpr char kInternalErrorMessage[] = "An internal error occurred. Try your request again.";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string baseLanguage(const std::string& code) { return lower(code.substr(0, code.find('-'))); }

// Apertium names a language by its ISO 639-3 code (older pairs by the 639-1 code Translate
// uses); a few languages go by a macrolanguage or a variety.
std::vector<std::string> apertiumCodes(const std::string& translateCode) {
    static const std::map<std::string, std::vector<std::string>> codes = {
        {"af", {"afr"}}, {"sq", {"sqi"}}, {"am", {"amh"}}, {"ar", {"ara"}}, {"hy", {"hye"}}, {"az", {"aze"}},
        {"bn", {"ben"}}, {"bs", {"bos", "hbs"}}, {"bg", {"bul"}}, {"ca", {"cat"}}, {"zh", {"zho", "cmn"}},
        {"hr", {"hrv", "hbs"}}, {"cs", {"ces"}}, {"da", {"dan"}}, {"nl", {"nld"}}, {"en", {"eng"}}, {"et", {"est"}},
        {"fa", {"fas"}}, {"tl", {"tgl"}}, {"fi", {"fin"}}, {"fr", {"fra"}}, {"ka", {"kat"}}, {"de", {"deu"}},
        {"el", {"ell"}}, {"gu", {"guj"}}, {"ht", {"hat"}}, {"ha", {"hau"}}, {"he", {"heb"}}, {"hi", {"hin"}},
        {"hu", {"hun"}}, {"is", {"isl"}}, {"id", {"ind"}}, {"ga", {"gle"}}, {"it", {"ita"}}, {"ja", {"jpn"}},
        {"kn", {"kan"}}, {"kk", {"kaz"}}, {"ko", {"kor"}}, {"lv", {"lav"}}, {"lt", {"lit"}}, {"mk", {"mkd"}},
        {"ms", {"zlm", "msa"}}, {"ml", {"mal"}}, {"mt", {"mlt"}}, {"mr", {"mar"}}, {"mn", {"mon"}},
        {"no", {"nob", "nor"}}, {"ps", {"pus"}}, {"pl", {"pol"}}, {"pt", {"por"}}, {"pa", {"pan"}}, {"ro", {"ron"}},
        {"ru", {"rus"}}, {"sr", {"srp", "hbs"}}, {"si", {"sin"}}, {"sk", {"slk"}}, {"sl", {"slv"}}, {"so", {"som"}},
        {"es", {"spa"}}, {"sw", {"swa"}}, {"sv", {"swe"}}, {"ta", {"tam"}}, {"te", {"tel"}}, {"th", {"tha"}},
        {"tr", {"tur"}}, {"uk", {"ukr"}}, {"ur", {"urd"}}, {"uz", {"uzb"}}, {"vi", {"vie"}}, {"cy", {"cym"}}};
    const std::string base = baseLanguage(translateCode);
    std::vector<std::string> out;
    if (auto it = codes.find(base); it != codes.end()) out = it->second;
    out.push_back(base);
    return out;
}

// Replaces an answer with the service's internal error, in Translate's (awsJson1_1) or
// Polly's (restJson1) shape; the request id the services added stays.
void internalError(HttpResponse& response, bool translate) {
    const std::string type = translate ? "InternalServerException" : "ServiceFailureException";
    std::erase_if(response.headers, [](const auto& h) {
        return h.first == "content-type" || h.first == "x-amzn-requestcharacters" || h.first == "x-amzn-errortype";
    });
    response.status = 500;
    response.headers.emplace_back("x-amzn-errortype", type);
    nlohmann::json body;
    if (translate) {
        response.headers.emplace_back("content-type", "application/x-amz-json-1.1");
        body = {{"__type", type}, {"Message", kInternalErrorMessage}};
    } else {
        response.headers.emplace_back("content-type", "application/json");
        body = {{"message", kInternalErrorMessage}};
    }
    response.body = body.dump();
}

#ifdef LOCALAWS_HAVE_AUDIO_LIBS
// libsndfile reads the WAV espeak-ng wrote from memory. Written to a pipe, its header
// gives the largest sizes instead of the real ones; libsndfile takes the bytes present.
struct MemoryFile {
    const std::string& bytes;
    sf_count_t offset = 0;

    static sf_count_t length(void* self) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(self)->bytes.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* f = static_cast<MemoryFile*>(self);
        const sf_count_t size = static_cast<sf_count_t>(f->bytes.size());
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->offset : size;
        f->offset = std::clamp<sf_count_t>(base + offset, 0, size);
        return f->offset;
    }
    static sf_count_t read(void* out, sf_count_t count, void* self) {
        auto* f = static_cast<MemoryFile*>(self);
        const sf_count_t n = std::clamp<sf_count_t>(static_cast<sf_count_t>(f->bytes.size()) - f->offset, 0, count);
        std::memcpy(out, f->bytes.data() + f->offset, static_cast<size_t>(n));
        f->offset += n;
        return n;
    }
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->offset; }
};

// The WAV's first channel as 16-bit samples, resampled to the rate asked for, as
// little-endian bytes.
std::optional<std::string> wavToPcm(const std::string& wav, int sampleRate, std::string& failure) {
    MemoryFile file{wav};
    SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
    SF_INFO info{};
    SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sound) {
        failure = std::string("espeak-ng's output is not a sound file: ") + sf_strerror(nullptr);
        return std::nullopt;
    }
    // Read in pieces: the frame count comes from a header that may claim far more than is there.
    std::vector<int16_t> mono;
    std::vector<int16_t> piece(4096 * static_cast<size_t>(std::max(info.channels, 1)));
    while (info.samplerate > 0 && info.channels > 0) {
        const sf_count_t got = sf_readf_short(sound, piece.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) mono.push_back(piece[static_cast<size_t>(i * info.channels)]);
    }
    sf_close(sound);
    if (info.samplerate <= 0) {
        failure = "espeak-ng's output has no sample rate";
        return std::nullopt;
    }
    std::vector<int16_t> resampled(mono.size() * static_cast<size_t>(sampleRate) / static_cast<size_t>(info.samplerate) + 16);
    size_t produced = 0;
    if (!mono.empty()) {
        const soxr_io_spec_t spec = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        if (soxr_error_t e = soxr_oneshot(info.samplerate, sampleRate, 1, mono.data(), mono.size(), nullptr,
                                          resampled.data(), resampled.size(), &produced, &spec, &quality, nullptr)) {
            failure = std::string("resampling failed: ") + e;
            return std::nullopt;
        }
    }
    std::string pcm(produced * 2, '\0');
    for (size_t i = 0; i < produced; ++i) {
        const auto v = static_cast<uint16_t>(resampled[i]);
        pcm[2 * i] = static_cast<char>(v & 0xff);
        pcm[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return pcm;
}
#endif

}  // namespace

OfflineEngines::OfflineEngines(OfflineEngineOptions options) : options_(std::move(options)) {}

void OfflineEngines::discover() {
    if (options_.translate) {
        ProgramResult listed = runProgram({options_.apertium, "-l"}, "", options_.limits);
        if (!listed.ok) throw std::runtime_error("cannot list Apertium's modes: " + listed.failure);
        modes_ = parseApertiumModes(listed.output);
    }
    if (options_.speak) {
#ifndef LOCALAWS_HAVE_AUDIO_LIBS
        throw std::runtime_error("this localaws was built without libsndfile and libsoxr, which speech needs");
#endif
        ProgramResult listed = runProgram({options_.espeak, "--voices"}, "", options_.limits);
        if (!listed.ok) throw std::runtime_error("cannot list espeak-ng's voices: " + listed.failure);
        languages_ = parseEspeakLanguages(listed.output);
    }
}

std::string OfflineEngines::summary() const {
    std::string out;
    if (options_.translate) {
        out += "translating with Apertium (modes:";
        for (const auto& m : modes_) out += " " + m;
        out += modes_.empty() ? " none)" : ")";
    }
    if (options_.speak) {
        out += out.empty() ? "" : "; ";
        out += "speaking with espeak-ng (" + std::to_string(languages_.size()) + " languages)";
    }
    return out;
}

void OfflineEngines::warnOnce(const std::string& key, const std::string& message) {
    {
        MutexLock lock(warnedMutex_);
        if (!warned_.insert(key).second) return;
    }
    warn(message);
}

void OfflineEngines::warn(const std::string& message) const {
    if (options_.warn) {
        options_.warn(message);
    } else {
        std::cerr << ("localaws: " + message + "\n") << std::flush;
    }
}

bool OfflineEngines::attachTranslation(Reply& reply, const std::string& text, const std::string& source,
                                       const std::string& target) {
    if (!options_.translate || baseLanguage(source) == baseLanguage(target)) return false;
    const std::string mode = apertiumMode(modes_, source, target);
    if (mode.empty()) {
        warnOnce("translate " + source + " " + target, "no Apertium mode translates " + source + " to " + target +
                                                           "; answering with \"[" + target + "]\" and the text");
        return false;
    }
    reply.work = [this, mode, text](HttpResponse& response, const std::atomic<bool>& stopping) {
        EngineOutcome outcome = translate(mode, text, &stopping);
        if (!outcome.value) {
            warn("Apertium failed: " + outcome.failure);
            internalError(response, true);
            return;
        }
        nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
        if (!body.is_object()) return;  // not the answer the services built: left as it is
        body["TranslatedText"] = *outcome.value;
        response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return true;
}

bool OfflineEngines::attachSpeech(Reply& reply, const std::string& text, const nlohmann::json& voice, int sampleRate) {
    if (!options_.speak) return false;
    const std::string language = voice.value("LanguageCode", "");
    const std::string chosen = espeakVoice(languages_, language, voice.value("Gender", ""));
    if (chosen.empty()) {
        warnOnce("speak " + language, "espeak-ng has no voice for " + language + "; answering with the scripted tone");
        return false;
    }
    reply.work = [this, chosen, text, sampleRate](HttpResponse& response, const std::atomic<bool>& stopping) {
        EngineOutcome outcome = speak(chosen, text, sampleRate, &stopping);
        if (!outcome.value) {
            warn("espeak-ng failed: " + outcome.failure);
            internalError(response, false);
            return;
        }
        response.body = std::move(*outcome.value);
    };
    return true;
}

EngineOutcome OfflineEngines::translate(const std::string& mode, const std::string& text,
                                        const std::atomic<bool>* cancel) const {
    // -u: unknown words as they are, without Apertium's '*' marks.
    ProgramResult run = runProgram({options_.apertium, "-u", mode}, text, options_.limits, cancel);
    if (!run.ok) return {std::nullopt, run.failure};
    // Apertium ends its output with the newline it adds when the input lacks one.
    if (!run.output.empty() && run.output.back() == '\n' && (text.empty() || text.back() != '\n')) run.output.pop_back();
    return {std::move(run.output), ""};
}

EngineOutcome OfflineEngines::speak(const std::string& espeakVoice, const std::string& text, int sampleRate,
                                    const std::atomic<bool>* cancel) const {
#ifdef LOCALAWS_HAVE_AUDIO_LIBS
    // -b 1: the text is UTF-8; --stdin: all of it at once rather than line by line.
    ProgramResult run = runProgram({options_.espeak, "-b", "1", "-v", espeakVoice, "--stdout", "--stdin"}, text,
                                   options_.limits, cancel);
    if (!run.ok) return {std::nullopt, run.failure};
    std::string failure;
    std::optional<std::string> pcm = wavToPcm(run.output, sampleRate, failure);
    return {std::move(pcm), failure};
#else
    (void)espeakVoice;
    (void)text;
    (void)sampleRate;
    (void)cancel;
    return {std::nullopt, "built without libsndfile and libsoxr"};
#endif
}

std::string OfflineEngines::apertiumMode(const std::set<std::string>& modes, const std::string& source,
                                         const std::string& target) {
    for (const auto& s : apertiumCodes(source))
        for (const auto& t : apertiumCodes(target))
            if (modes.count(s + "-" + t)) return s + "-" + t;
    return "";
}

std::string OfflineEngines::espeakVoice(const std::set<std::string>& languages, const std::string& pollyLanguage,
                                        const std::string& gender) {
    // Polly languages whose espeak-ng name is not the code itself or its language.
    static const std::map<std::string, std::string> named = {
        {"es-us", "es-419"}, {"es-mx", "es-419"}, {"fr-ca", "fr-fr"}, {"cmn-cn", "cmn"},
        {"yue-cn", "yue"},   {"arb", "ar"},       {"en-gb-wls", "en-gb-x-gbcwmd"}};
    // A language espeak-ng knows only in regional forms, for the regions it lacks.
    static const std::map<std::string, std::string> regional = {{"en", "en-gb"}, {"fr", "fr-fr"}};
    const std::string code = lower(pollyLanguage);
    std::vector<std::string> candidates;
    if (auto it = named.find(code); it != named.end()) candidates.push_back(it->second);
    candidates.push_back(code);
    candidates.push_back(baseLanguage(code));
    if (auto it = regional.find(baseLanguage(code)); it != regional.end()) candidates.push_back(it->second);
    for (const auto& c : candidates) {
        // espeak-ng's voices are male; its f3 variant gives a female one.
        if (!c.empty() && languages.count(c)) return gender == "Female" ? c + "+f3" : c;
    }
    return "";
}

std::set<std::string> OfflineEngines::parseApertiumModes(const std::string& listing) {
    std::set<std::string> modes;
    std::istringstream in(listing);
    std::string word;
    while (in >> word) {
        const bool name = std::all_of(word.begin(), word.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '_';
        });
        if (name && word.find('-') != std::string::npos) modes.insert(word);
    }
    return modes;
}

std::set<std::string> OfflineEngines::parseEspeakLanguages(const std::string& listing) {
    // Columns: Pty Language Age/Gender VoiceName File Other-Languages, after a heading line.
    std::set<std::string> languages;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string priority, language;
        if (fields >> priority >> language && priority != "Pty") languages.insert(language);
    }
    return languages;
}

}  // namespace localaws
