/*
 * Turns vqxclient's command line into a ClientOptions value, and that value into the daemon's
 * create-pipeline JSON. parseClientOptions walks argv once and offers each argument first to
 * parseRecognitionOption, which fills the recognition object, then to its own chain of options.
 * Options that take a value pull the next argument through the next lambda, which advances the
 * shared index. Numbers are checked by parseNumber against per-option ranges and target specs by
 * parseTarget. The checks that involve several options (port, audio file, certificate with key)
 * run after the loop and are skipped when help or version was asked.
 */
#include "ClientOptions.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace {

// Accepts a whole decimal string within [low, high]. "12x" fails because end stops at 'x', ""
// fails the emptiness test, a value beyond long sets errno, and 70000 for a port fails the bound.
// strtol itself accepts leading whitespace and a sign. value is written even on failure, and
// callers use it only on true.
bool parseNumber(const std::string& text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Leaves value unchanged when the text is not one of the six accepted words.
bool parseYesNo(const std::string& text, bool& value) {
    if (text == "yes" || text == "1" || text == "true") return (value = true), true;
    if (text == "no" || text == "0" || text == "false") return (value = false), true;
    return false;
}

// LANG[,voice=NAME][,idx=N][,text=yes|no][,audio=yes|no]
bool parseTarget(const std::string& spec, TargetOption& target, std::string& error) {
    // The first comma-separated part is the language, and each later part must be key=value.
    // "de-DE,voice=X,idx=3" sets language de-DE, voice X and idx 3 and leaves text and audio on. A
    // repeated key overwrites the earlier value. A trailing comma adds no part.
    std::istringstream parts(spec);
    std::string part;
    std::getline(parts, target.language, ',');
    if (target.language.empty()) return (error = "--target needs a language"), false;
    while (std::getline(parts, part, ',')) {
        const auto equals = part.find('=');
        const std::string key = part.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
        long number = 0;
        // A part without '=' is rejected even when its key is known, as is any unknown key.
        bool ok = equals != std::string::npos;
        if (ok && key == "voice") target.voice = value;
        else if (ok && key == "idx") ok = parseNumber(value, 0, 65535, number) && ((target.idx = int(number)), true);
        else if (ok && key == "text") ok = parseYesNo(value, target.wantText);
        else if (ok && key == "audio") ok = parseYesNo(value, target.wantAudio);
        else ok = false;
        if (!ok) return (error = "bad --target part '" + part + "' in '" + spec + "'"), false;
    }
    return true;
}

// NAME[,NAME...] with no empty part.
bool parseList(const std::string& text, nlohmann::json& list) {
    // Appending a comma makes the last part end like the others. "a,b" gives ["a","b"], while
    // "a,,b", ",a" and "a," each produce an empty part and fail; "" becomes "," and fails as well.
    list = nlohmann::json::array();
    std::istringstream parts(text + ",");
    for (std::string part; std::getline(parts, part, ',');) {
        if (part.empty()) return false;
        list.push_back(part);
    }
    return true;
}

// choices: "a|b|c".
bool oneOf(const std::string& value, const std::string& choices) {
    // Only an exact, case-sensitive match against one of the '|'-separated choices counts.
    std::istringstream parts(choices);
    for (std::string choice; std::getline(parts, choice, '|');)
        if (value == choice) return true;
    return false;
}

// A recognition option: sets its member of recognition and answers true when arg is one;
// false with error set on a bad value. Combinations are the daemon's to judge: it says why
// it refuses one.
bool parseRecognitionOption(const std::string& arg, const std::function<bool(std::string&)>& next,
                            nlohmann::json& recognition, bool& matched, std::string& error) {
    struct Named {
        const char* option;
        const char* key;
        const char* choices;  // "a|b|c", or "" for any non-empty name
    };
    // An empty choices string accepts any non-empty value, for example the name of a custom
    // vocabulary or language model.
    static const Named kNamed[] = {
        {"--stability", "stability", "low|medium|high"},
        {"--vocabulary", "vocabulary", ""},
        {"--vocabulary-filter", "vocabularyFilter", ""},
        {"--vocabulary-filter-method", "vocabularyFilterMethod", "remove|mask|tag"},
        {"--language-model", "languageModel", ""},
        {"--preferred-language", "preferredLanguage", ""},
        {"--personal-data", "personalData", "identify|redact"},
    };
    // matched starts true, so every early return, whether success or failure, tells the caller
    // that arg was a recognition option; only falling through the table clears it.
    matched = true;
    // These two flags take no value and can only switch a member on.
    if (arg == "--speakers") return (recognition["speakerLabels"] = true), true;
    if (arg == "--multiple-languages") return (recognition["multipleLanguages"] = true), true;
    std::string value;
    if (arg == "--languages" || arg == "--personal-data-types") {
        // On a missing value, next has already written "ARG needs a value" into error.
        if (!next(value)) return false;
        nlohmann::json list;
        if (!parseList(value, list)) return (error = "bad list '" + value + "' for " + arg + ": NAME,NAME,..."), false;
        // Both list options share the list parsing and differ only in the JSON key.
        recognition[arg == "--languages" ? "languages" : "personalDataTypes"] = list;
        return true;
    }
    for (const Named& named : kNamed) {
        if (arg != named.option) continue;
        if (!next(value)) return false;
        const std::string choices = named.choices;
        if (choices.empty() && value.empty()) return (error = arg + " needs a name"), false;
        // "--stability fast" fails with "bad value 'fast' for --stability (low|medium|high)".
        if (!choices.empty() && !oneOf(value, choices))
            return (error = "bad value '" + value + "' for " + arg + " (" + choices + ")"), false;
        // A repeated option overwrites the earlier value.
        recognition[named.key] = value;
        return true;
    }
    matched = false;
    return true;
}

}  // namespace

// Returns the help text. Its option list follows parseClientOptions and parseRecognitionOption, so
// an added option belongs in both places.
const char* clientUsage() {
    return "usage: vqxclient [options] --port PORT AUDIO.wav\n"
           "\n"
           "Streams a WAV file (any rate or channel count; sent as 8 kHz mono 16-bit PCM in 20 ms\n"
           "frames) to vqxgated, prints the transcripts and captions it sends back, and writes\n"
           "each target's synthesized audio to PREFIX<idx>.wav.\n"
           "\n"
           "  --host HOST        daemon address (default 127.0.0.1)\n"
           "  --port PORT        daemon port (required)\n"
           "  --source LANG      source language to transcribe (default en-US)\n"
           "  --idx N            index carried by transcription messages (default 0)\n"
           "  --no-transcripts   ask for no transcription messages (captions and audio still come)\n"
           "  --target SPEC      add a target; repeat for several. SPEC is\n"
           "                     LANG[,voice=NAME][,idx=N][,text=yes|no][,audio=yes|no]\n"
           "                     voice: synthesis voice (default: the language's default voice)\n"
           "                     idx:   index of its captions and audio (default: its position, 1, 2, ...)\n"
           "                     text:  send captions (default yes); audio: send speech (default yes)\n"
           "  --type N           0: translate with Amazon Translate (default); 1: companion command\n"
           "  --cmd COMMAND      the companion command line (with --type 1)\n"
           "  --fast             send the audio as fast as the daemon takes it instead of in real\n"
           "                     time (it passes audio on at up to twice real time; the linger\n"
           "                     below counts from when it is done)\n"
           "  --linger SECS      keep the connection open SECS seconds after the audio, for late\n"
           "                     results (default 5; 0 closes at once)\n"
           "  --out-prefix P     file name prefix of the audio files (default out-)\n"
           "  --tls              connect over TLS (1.2 or later); the daemon's certificate must be\n"
           "                     signed by a trusted CA and name the host (the system's CAs unless\n"
           "                     --tls-ca)\n"
           "  --tls-ca FILE      trust the CA certificates in this PEM file instead (implies --tls)\n"
           "  --tls-name NAME    the name (or IP address) the daemon's certificate must carry\n"
           "                     (default: --host); also sent as the server name (SNI)\n"
           "  --tls-cert FILE    client certificate (PEM) for a daemon that requires one, with\n"
           "  --tls-key FILE     its unencrypted private key (PEM); both imply --tls\n"
           "  --help             show this text\n"
           "  --version          the program's version\n"
           "\n"
           "Recognition (sent as the pipeline's recognition member; the daemon refuses, with its\n"
           "reason, a combination the service would refuse):\n"
           "  --stability low|medium|high         stabilized partial results\n"
           "  --vocabulary NAME                   custom vocabulary\n"
           "  --vocabulary-filter NAME            vocabulary filter, applied by\n"
           "  --vocabulary-filter-method remove|mask|tag\n"
           "  --language-model NAME               custom language model\n"
           "  --languages LANG,LANG[,...]         identify the language among these (the source\n"
           "                                      then only names the pipeline)\n"
           "  --preferred-language LANG           the likeliest of them\n"
           "  --multiple-languages                several languages in one stream\n"
           "  --speakers                          label who speaks\n"
           "  --personal-data identify|redact     find (or also hide) personal data in final results\n"
           "  --personal-data-types TYPE,TYPE     which (NAME, SSN, ADDRESS, ..., ALL)\n"
           "\n"
           "Transcripts print as '[transcript] LANG: TEXT'. With recognition options a partial\n"
           "marks where its stable part ends with '|' ('[partial   ] en-US: hello| wor'), an\n"
           "identified language shows as 'de-DE (identified)', speaker runs ('  speaker 0: TEXT')\n"
           "and personal data ('  personal data: NAME \"TEXT\", ...') follow on lines of their\n"
           "own, and a caption translated from an identified language adds 'from LANG'.\n"
           "\n"
           "The daemon's reports of failed service calls are printed on standard error as\n"
           "  error: SERVICE: ERROR: MESSAGE\n"
           "\n"
           "Exit status: 0 when the session ran to its end with at least one final transcript\n"
           "and every target got some of what it asked for (captions or audio), 1 when it ended\n"
           "without a transcript, when a target got none of it, when the daemon closed the\n"
           "connection first or the connection failed, 2 on bad options or an unreadable file.\n";
}

bool parseClientOptions(int argc, char** argv, ClientOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argv entry by advancing i, so the loop skips it. "--host" as the last
        // argument sets error to "--host needs a value".
        auto next = [&](std::string& value) {
            if (i + 1 >= argc) return (error = arg + " needs a value"), false;
            value = argv[++i];
            return true;
        };
        std::string value;
        long number = 0;
        bool recognitionOption = false;
        // Returns false only on a bad or missing value for a recognition option, with error
        // already set.
        if (!parseRecognitionOption(arg, next, options.recognition, recognitionOption, error)) return false;
        if (recognitionOption) continue;
        if (arg == "--help" || arg == "-h") options.help = true;
        else if (arg == "--version") options.version = true;
        else if (arg == "--fast") options.fast = true;
        else if (arg == "--no-transcripts") options.wantText = false;
        else if (arg == "--host") { if (!next(options.host)) return false; }
        else if (arg == "--source") { if (!next(options.source)) return false; }
        else if (arg == "--cmd") { if (!next(options.cmd)) return false; }
        else if (arg == "--out-prefix") { if (!next(options.outPrefix)) return false; }
        else if (arg == "--tls") options.tls.enabled = true;
        else if (arg == "--tls-ca") { if (!next(options.tls.caFile)) return false; options.tls.enabled = true; }
        else if (arg == "--tls-name") { if (!next(options.tls.serverName)) return false; options.tls.enabled = true; }
        else if (arg == "--tls-cert") { if (!next(options.tls.certFile)) return false; options.tls.enabled = true; }
        else if (arg == "--tls-key") { if (!next(options.tls.keyFile)) return false; options.tls.enabled = true; }
        else if (arg == "--port" || arg == "--idx" || arg == "--type" || arg == "--linger") {
            if (!next(value)) return false;
            // Upper bounds are 86400 seconds for linger, 1000 for type, and 65535 for port and
            // idx. Only port has a lower bound of 1, so "--port 0" is rejected; 0 means unset and
            // is caught by the required-port check below.
            const long high = arg == "--linger" ? 86400 : arg == "--type" ? 1000 : 65535;
            if (!parseNumber(value, arg == "--port" ? 1 : 0, high, number))
                return (error = "bad number '" + value + "' for " + arg), false;
            if (arg == "--port") options.port = uint16_t(number);
            if (arg == "--idx") options.idx = int(number);
            if (arg == "--type") options.type = int(number);
            if (arg == "--linger") options.lingerSeconds = double(number);
        } else if (arg == "--target") {
            TargetOption target;
            // The default idx is the target's 1-based position: the third --target gets 3 unless
            // its spec sets idx.
            target.idx = int(options.targets.size()) + 1;
            // When next or the parse fails, the target is not added.
            if (!next(value) || !parseTarget(value, target, error)) return false;
            options.targets.push_back(target);
        } else if (!arg.empty() && arg[0] == '-') {
            return (error = "unknown option " + arg), false;
        } else if (options.audioFile.empty()) {
            options.audioFile = arg;
        } else {
            return (error = "more than one audio file given"), false;
        }
    }
    // Help and version skip the required-option checks, so "vqxclient --help" needs no port or
    // file.
    if (options.help || options.version) return true;
    if (options.port == 0) return (error = "--port is required"), false;
    if (options.audioFile.empty()) return (error = "no audio file given"), false;
    // A certificate without its key, or a key without a certificate, is refused.
    if (options.tls.certFile.empty() != options.tls.keyFile.empty())
        return (error = "--tls-cert and --tls-key go together"), false;
    return true;
}

nlohmann::json createPipelineRequest(const ClientOptions& options) {
    nlohmann::json targets = nlohmann::json::array();
    for (const TargetOption& t : options.targets) {
        targets.push_back({{"language", t.language}, {"voice", t.voice}, {"idx", t.idx},
                           {"wantText", t.wantText}, {"wantAudio", t.wantAudio}});
    }
    // wantErrors: the daemon tells us why a transcript, caption or clip does not come.
    nlohmann::json request = {{"source", options.source}, {"idx", options.idx}, {"wantText", options.wantText},
                              {"wantErrors", true}, {"type", options.type}, {"cmd", options.cmd}, {"targets", targets}};
    // The recognition member is sent only when at least one recognition option filled it.
    if (!options.recognition.empty()) request["recognition"] = options.recognition;
    return request;
}
