#include "localaws/Services.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "localaws/Fixture.h"
#include "localaws/OfflineEngines.h"
#include "localaws/Probe.h"

namespace localaws {

extern const char* const kVoicesJson;  // generated from data/voices.json

namespace {

const char* const kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-EVENTS";
const char* const kTranslateTargetPrefix = "AWSShineFrontendService_20170701.";
const char* const kCoralSuffix = ":http://internal.amazon.com/coral/com.amazon.coral.service/";

enum class Protocol { Transcribe, Translate, Polly };

size_t utf8Length(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}


const std::set<std::string>& transcribeLanguages() {
    static const std::set<std::string> codes = {
        "en-US", "en-GB", "es-US", "fr-CA", "fr-FR", "en-AU", "it-IT", "de-DE", "pt-BR", "ja-JP", "ko-KR",
        "zh-CN", "th-TH", "es-ES", "ar-SA", "pt-PT", "ca-ES", "ar-AE", "hi-IN", "zh-HK", "nl-NL", "no-NO",
        "sv-SE", "pl-PL", "fi-FI", "zh-TW", "en-IN", "en-IE", "en-NZ", "en-AB", "en-ZA", "en-WL", "de-CH",
        "af-ZA", "eu-ES", "hr-HR", "cs-CZ", "da-DK", "fa-IR", "gl-ES", "el-GR", "he-IL", "id-ID", "lv-LV",
        "ms-MY", "ro-RO", "ru-RU", "sr-RS", "sk-SK", "so-SO", "tl-PH", "uk-UA", "vi-VN", "zu-ZA"};
    return codes;
}

// The codes of Translate's supported-languages table; any other code (a regional form such
// as de-DE included) is an unsupported language.
const std::set<std::string>& translateLanguages() {
    static const std::set<std::string> codes = {
        "af", "sq", "am", "ar", "hy", "az", "bn", "bs", "bg", "ca", "zh", "zh-TW", "hr", "cs", "da", "fa-AF",
        "nl", "en", "et", "fa", "tl", "fi", "fr", "fr-CA", "ka", "de", "el", "gu", "ht", "ha", "he", "hi",
        "hu", "is", "id", "ga", "it", "ja", "kn", "kk", "ko", "lv", "lt", "mk", "ms", "ml", "mt", "mr",
        "mn", "no", "ps", "pl", "pt", "pt-PT", "pa", "ro", "ru", "sr", "si", "sk", "sl", "so", "es",
        "es-MX", "sw", "sv", "ta", "te", "th", "tr", "uk", "ur", "uz", "vi", "cy"};
    return codes;
}

// Polly's LanguageCode values (SynthesizeSpeech and DescribeVoices).
const std::set<std::string>& pollyLanguages() {
    static const std::set<std::string> codes = {
        "arb", "cmn-CN", "cy-GB", "da-DK", "de-DE", "en-AU", "en-GB", "en-GB-WLS", "en-IN", "en-US", "es-ES",
        "es-MX", "es-US", "fr-CA", "fr-FR", "is-IS", "it-IT", "ja-JP", "hi-IN", "ko-KR", "nb-NO", "nl-NL",
        "pl-PL", "pt-BR", "pt-PT", "ro-RO", "ru-RU", "sv-SE", "tr-TR", "en-NZ", "en-ZA", "ca-ES", "de-AT",
        "yue-CN", "ar-AE", "fi-FI", "en-IE", "nl-BE", "fr-BE", "cs-CZ", "de-CH", "en-SG"};
    return codes;
}

const std::set<std::string>& pollyEngines() {
    static const std::set<std::string> engines = {"standard", "neural", "long-form", "generative"};
    return engines;
}

bool hasEngine(const nlohmann::json& voice, const std::string& engine) {
    const auto& engines = voice["SupportedEngines"];
    return std::find(engines.begin(), engines.end(), engine) != engines.end();
}

bool speaks(const nlohmann::json& voice, const std::string& language, bool additional) {
    if (voice["LanguageCode"] == language) return true;
    if (!additional || !voice.contains("AdditionalLanguageCodes")) return false;
    const auto& codes = voice["AdditionalLanguageCodes"];
    return std::find(codes.begin(), codes.end(), language) != codes.end();
}

// The characters Polly bills: all of plain text; of SSML, those outside its tags.
size_t billedCharacters(const std::string& text, bool ssml) {
    if (!ssml) return utf8Length(text);
    std::string outside;
    bool inTag = false;
    for (char c : text) {
        if (c == '<') inTag = true;
        else if (c == '>' && inTag) inTag = false;
        else if (!inTag) outside += c;
    }
    return utf8Length(outside);
}

std::string joinSet(const std::set<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
    return out;
}

std::string validationMessage(const std::string& value, const std::string& member, const std::string& constraint) {
    return "1 validation error detected: Value '" + value + "' at '" + member + "' failed to satisfy constraint: " +
           constraint;
}

int defaultStatusFor(const std::string& type) {
    static const std::map<std::string, int> statuses = {
        {"BadRequestException", 400},        {"ConflictException", 409},
        {"LimitExceededException", 429},     {"InternalFailureException", 500},
        {"ServiceUnavailableException", 503}, {"TooManyRequestsException", 429},
        {"InternalServerException", 500},    {"ThrottlingException", 429},
        {"ServiceFailureException", 500},    {"ResourceNotFoundException", 404},
        {"LexiconNotFoundException", 404},   {"UnrecognizedClientException", 403},
        {"InvalidSignatureException", 403},  {"AccessDeniedException", 403}};
    auto it = statuses.find(type);
    return it == statuses.end() ? 400 : it->second;
}

std::string defaultTypeFor(Protocol p, int status) {
    switch (status) {
        case 429: return p == Protocol::Transcribe ? "LimitExceededException"
                         : p == Protocol::Translate ? "TooManyRequestsException" : "ThrottlingException";
        case 409: return p == Protocol::Transcribe ? "ConflictException" : "InvalidRequestException";
        case 404: return "ResourceNotFoundException";
        case 503: return "ServiceUnavailableException";
        case 403: return "AccessDeniedException";
        default: break;
    }
    if (status >= 500) return p == Protocol::Transcribe ? "InternalFailureException"
                              : p == Protocol::Translate ? "InternalServerException" : "ServiceFailureException";
    return p == Protocol::Transcribe ? "BadRequestException"
           : p == Protocol::Translate ? "InvalidRequestException" : "ValidationException";
}

std::string throttleTypeFor(Protocol p) { return defaultTypeFor(p, 429); }

std::string defaultMessageFor(const std::string& type) {
    if (type == "ThrottlingException") return "Rate exceeded";
    if (type == "TooManyRequestsException") return "You have made too many requests within a short period of time. Wait for a short time and then try your request again.";
    if (type == "LimitExceededException") return "You have exceeded the maximum number of concurrent streams or requests. Try your request again later.";
    if (type == "ServiceUnavailableException") return "Service unavailable. Try your request again later.";
    if (type == "ConflictException") return "A new stream started with the same session ID. The current stream has been terminated.";
    return "An internal error occurred. Try your request again.";
}

// An error answer in the protocol's shape. Auth errors name their type the way the
// service's front end does (with the Coral suffix in the header).
Reply errorReply(Protocol p, int status, const std::string& type, const std::string& text,
                 const std::string& requestId, bool authError = false, nlohmann::json extra = nlohmann::json::object()) {
    Reply r;
    r.response.status = status;
    auto& h = r.response.headers;
    if (!requestId.empty()) {  // "" when the caller adds the id itself
        h.emplace_back("x-amzn-requestid", requestId);
        if (p == Protocol::Transcribe) h.emplace_back("x-amzn-request-id", requestId);
    }
    h.emplace_back("x-amzn-errortype", authError ? type + kCoralSuffix : type);
    nlohmann::json body = std::move(extra);
    if (p == Protocol::Translate) {
        h.emplace_back("content-type", "application/x-amz-json-1.1");
        body["__type"] = type;
        body[authError ? "message" : "Message"] = text;
    } else {
        h.emplace_back("content-type", "application/json");
        body[(p == Protocol::Transcribe && !authError) ? "Message" : "message"] = text;
    }
    r.response.body = body.dump();
    return r;
}

Reply authErrorReply(Protocol p, const AuthFailure& f, const std::string& requestId) {
    return errorReply(p, f.status, f.type, f.message, requestId, true);
}

// A fault that answers at once (or never); nothing when the fault only delays the real answer.
std::optional<Reply> faultReply(Protocol p, const FaultSpec& f, const std::string& requestId) {
    Reply r;
    r.errorCode = f.errorCode;
    if (f.kind == "throttle") {
        const std::string type = f.exception.empty() ? throttleTypeFor(p) : f.exception;
        return errorReply(p, f.status ? f.status : 429, type, f.message.empty() ? defaultMessageFor(type) : f.message, requestId);
    }
    if (f.kind == "status" || f.kind == "exception") {
        std::string type = f.exception;
        int status = f.status;
        if (type.empty()) type = defaultTypeFor(p, status ? status : 500);
        if (!status) status = defaultStatusFor(type);
        return errorReply(p, status, type, f.message.empty() ? defaultMessageFor(type) : f.message, requestId);
    }
    if (f.kind == "silence") r.action = ReplyAction::Silence;
    else if (f.kind == "drop") r.action = ReplyAction::Drop;
    else if (f.kind == "reset") r.action = ReplyAction::Reset;
    else if (f.kind == "goaway") r.action = ReplyAction::GoAway;
    else return std::nullopt;
    return r;
}

std::string headerOr(const HttpRequest& request, const std::string& name, const std::string& fallback = "") {
    const std::string* v = request.header(name);
    return v ? *v : fallback;
}

bool contentTypeIs(const HttpRequest& request, const std::string& wanted) {
    const std::string* v = request.header("content-type");
    if (!v) return false;
    std::string base = v->substr(0, v->find(';'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
    return base == wanted;
}

// The hash a signer had to use for this body (non-S3 rules: the body's own hash, or the literal it declared).
std::string payloadHashOf(const HttpRequest& request) {
    const std::string* declared = request.header("x-amz-content-sha256");
    if (declared && (*declared == "UNSIGNED-PAYLOAD" || *declared == kStreamingPayload)) return *declared;
    return awswire::sha256Hex(request.body);
}

// The first value of a query parameter, decoded; nullopt when the query does not name it.
std::optional<std::string> queryValue(const std::string& query, const std::string& name) {
    for (auto& [key, value] : urlEncodedPairs(query, false))
        if (key == name) return std::move(value);
    return std::nullopt;
}

std::string requiredString(const nlohmann::json& body, const char* key, const char* member, std::string& error) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        error = std::string("1 validation error detected: Value null at '") + member +
                "' failed to satisfy constraint: Member must not be null";
        return "";
    }
    if (!it->is_string()) {
        error = std::string("Start of structure or map found where not expected at '") + key + "'.";
        return "";
    }
    return it->get<std::string>();
}

}  // namespace

const nlohmann::json& voiceCatalog() {
    static const nlohmann::json voices = nlohmann::json::parse(kVoicesJson)["Voices"];
    return voices;
}

Services::Services(Credentials credentials, ScriptState& script, Recorder& recorder, IdentityOptions identity,
                   OfflineEngines* engines)
    : credentials_(std::move(credentials)), script_(script), recorder_(recorder), engines_(engines),
      identity_(std::move(identity), credentials_, recorder) {}

std::optional<AuthFailure> Services::authenticate(const HttpRequest& request, const std::string& service,
                                                  const std::string& payloadHash, int64_t nowMs, Credentials& signer,
                                                  std::string* seed) {
    if (auto bad = identity_.signerOf(request, nowMs, signer)) return bad;
    return verifyRequest(request, signer, service, payloadHash, nowMs, seed);
}
std::string Services::nextRequestId() {
    char id[40];
    const uint64_t n = ++requestCounter_;
    std::snprintf(id, sizeof id, "10ca1a35-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>((n >> 40) & 0xffff),
                  static_cast<unsigned>((n >> 28) & 0xfff), static_cast<unsigned>((n >> 16) & 0xfff) ,
                  static_cast<unsigned long long>(n & 0xffffffffffffULL));
    return id;
}

bool Services::isStreamRequest(const HttpRequest& request) { return request.path == "/stream-transcription"; }

StreamStart Services::startStream(const HttpRequest& request, int64_t nowMs) {
    StreamStart start;
    const std::string requestId = nextRequestId();
    const std::string language = headerOr(request, "x-amzn-transcribe-language-code");
    const std::string rateText = headerOr(request, "x-amzn-transcribe-sample-rate");
    const std::string encoding = headerOr(request, "x-amzn-transcribe-media-encoding");
    int rate = 0;
    try {
        size_t used = 0;
        rate = std::stoi(rateText, &used);
        if (used != rateText.size()) rate = 0;
    } catch (const std::exception&) {
        rate = 0;
    }
    recorder_.countRequest("StartStreamTranscription");
    const int id = recorder_.beginStream(language, rate, encoding);
    StreamPlan plan = script_.planForStream(id);
    auto refuse = [&](Reply reply) {
        std::string type;
        for (const auto& [name, value] : reply.response.headers)
            if (name == "x-amzn-errortype") type = value.substr(0, value.find(':'));
        recorder_.finish(id, "refused: " + std::to_string(reply.response.status) + " " + type);
        start.reply = std::move(reply);
        return std::move(start);
    };
    if (request.method != "POST") {
        return refuse(errorReply(Protocol::Transcribe, 404, "UnknownOperationException", "Unknown operation", requestId));
    }
    std::string seed;
    const std::string payloadHash = headerOr(request, "x-amz-content-sha256", kStreamingPayload);
    Credentials signer;
    if (auto bad = authenticate(request, "transcribe", payloadHash, nowMs, signer, &seed))
        return refuse(authErrorReply(Protocol::Transcribe, *bad, requestId));
    if (!request.http2) {
        return refuse(errorReply(Protocol::Transcribe, 400, "BadRequestException",
                                 "StartStreamTranscription is served over HTTP/2 only.", requestId));
    }
    if (request.header("content-type") && !contentTypeIs(request, "application/vnd.amazon.eventstream")) {
        return refuse(errorReply(Protocol::Transcribe, 400, "BadRequestException",
                                 "The content type must be application/vnd.amazon.eventstream.", requestId));
    }
    // Under language identification no language code is sent; one sent as well is refused below.
    const bool languageGiven = request.header("x-amzn-transcribe-language-code") != nullptr;
    const bool identifying = headerOr(request, "x-amzn-transcribe-identify-language") == "true" ||
                             headerOr(request, "x-amzn-transcribe-identify-multiple-languages") == "true";
    if ((languageGiven || !identifying) && !transcribeLanguages().count(language)) {
        return refuse(errorReply(Protocol::Transcribe, 400, "BadRequestException",
                                 validationMessage(language, "languageCode",
                                                   "Member must satisfy enum value set: [" +
                                                       joinSet(transcribeLanguages()) + "]"),
                                 requestId));
    }
    if (rate < 8000 || rate > 48000) {
        return refuse(errorReply(Protocol::Transcribe, 400, "BadRequestException",
                                 validationMessage(rateText, "mediaSampleRateHertz",
                                                   "Member must have value between 8000 and 48000"),
                                 requestId));
    }
    if (encoding != "pcm" && encoding != "ogg-opus" && encoding != "flac") {
        return refuse(errorReply(Protocol::Transcribe, 400, "BadRequestException",
                                 validationMessage(encoding, "mediaEncoding",
                                                   "Member must satisfy enum value set: [flac, ogg-opus, pcm]"),
                                 requestId));
    }
    RecognitionSettings recognition;
    const std::string problem =
        readRecognition(request, languageGiven ? language : "", transcribeLanguages(), script_.resources(), recognition);
    recorder_.setRecognition(id, recognition.headers);
    if (!problem.empty()) {
        return refuse(errorReply(Protocol::Transcribe, 400, "BadRequestException", problem, requestId));
    }
    if (plan.fault) {
        if (plan.fault->kind == "status" || plan.fault->kind == "throttle") {
            return refuse(*faultReply(Protocol::Transcribe, *plan.fault, requestId));
        }
        if (plan.fault->kind == "delay") {
            start.reply.action = ReplyAction::Delay;
            start.reply.delayMs = plan.fault->delayMs;
        } else if (plan.fault->kind == "silence") {
            start.reply.action = ReplyAction::Silence;
        }
    }
    auto& h = start.reply.response.headers;
    h.emplace_back("content-type", "application/vnd.amazon.eventstream");
    h.emplace_back("x-amzn-request-id", requestId);
    h.emplace_back("x-amzn-transcribe-session-id", headerOr(request, "x-amzn-transcribe-session-id", requestId));
    if (languageGiven) h.emplace_back("x-amzn-transcribe-language-code", language);
    h.emplace_back("x-amzn-transcribe-sample-rate", std::to_string(rate));
    h.emplace_back("x-amzn-transcribe-media-encoding", encoding);
    for (const auto& [name, value] : recognition.headers) h.emplace_back(name, value);
    // An audio event carries at most one second of audio; its size is known for PCM only.
    int channels = 1;
    if (const std::string* n = request.header("x-amzn-transcribe-number-of-channels")) {
        try {
            channels = std::max(1, std::stoi(*n));
        } catch (const std::exception&) {
            channels = 1;
        }
    }
    const size_t maxEventBytes = encoding == "pcm" ? static_cast<size_t>(rate) * 2 * static_cast<size_t>(channels) : 0;
    start.stream = std::make_unique<TranscribeStream>(id, std::move(plan), rate, maxEventBytes, signer, seed, recorder_,
                                                      std::move(recognition));
    return start;
}

Reply Services::handle(const HttpRequest& request, int64_t nowMs) {
    if (isStreamRequest(request)) {  // only reaches here over HTTP/1.1
        StreamStart s = startStream(request, nowMs);
        if (s.stream) s.stream->onAborted("HTTP/1.1");
        return std::move(s.reply);
    }
    if (probe::isProbeRequest(request)) return probe::handle(request);
    if (Identity::handles(request)) return identity_.handle(request, nowMs);
    if (request.path == "/v1/voices" || request.path == "/v1/speech") return polly(request, nowMs);
    if (request.path == "/" && request.header("x-amz-target")) return translate(request, nowMs);
    recorder_.countRequest("Unknown");
    return errorReply(Protocol::Polly, 404, "UnknownOperationException", "Unknown operation", nextRequestId());
}

Reply Services::translate(const HttpRequest& request, int64_t nowMs) {
    const std::string requestId = nextRequestId();
    const std::string target = headerOr(request, "x-amz-target");
    const bool known = target.rfind(kTranslateTargetPrefix, 0) == 0;
    const std::string operation = known ? target.substr(std::string(kTranslateTargetPrefix).size()) : target;
    recorder_.countRequest(operation);
    Credentials signer;
    if (auto bad = authenticate(request, "translate", payloadHashOf(request), nowMs, signer))
        return authErrorReply(Protocol::Translate, *bad, requestId);
    if (request.method != "POST" || operation != "TranslateText")
        return errorReply(Protocol::Translate, 400, "UnknownOperationException", "", requestId);
    if (!contentTypeIs(request, "application/x-amz-json-1.1"))
        return errorReply(Protocol::Translate, 400, "SerializationException", "Unsupported content type.", requestId);
    std::optional<FaultSpec> fault = script_.nextRequestFault("translate", operation);
    std::optional<Reply> faulted = fault ? faultReply(Protocol::Translate, *fault, requestId) : std::nullopt;
    if (faulted) return *faulted;
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    Reply r = body.is_object() ? translateText(body)
                               : errorReply(Protocol::Translate, 400, "SerializationException",
                                            "The request body is not a JSON object.", "");
    r.response.headers.emplace_back("x-amzn-requestid", requestId);
    if (fault && fault->kind == "delay") {
        r.action = ReplyAction::Delay;
        r.delayMs = fault->delayMs;
    }
    return r;
}

Reply Services::translateText(const nlohmann::json& body) {
    std::string error;
    const std::string text = requiredString(body, "Text", "text", error);
    const std::string source = error.empty() ? requiredString(body, "SourceLanguageCode", "sourceLanguageCode", error) : "";
    const std::string target = error.empty() ? requiredString(body, "TargetLanguageCode", "targetLanguageCode", error) : "";
    if (!error.empty()) return errorReply(Protocol::Translate, 400, "ValidationException", error, "");
    if (text.empty()) {
        return errorReply(Protocol::Translate, 400, "ValidationException",
                          validationMessage(text, "text", "Member must have length greater than or equal to 1"), "");
    }
    for (const auto& [value, member] : {std::pair{source, "sourceLanguageCode"}, std::pair{target, "targetLanguageCode"}}) {
        if (value.size() < 2 || value.size() > 5) {
            return errorReply(Protocol::Translate, 400, "ValidationException",
                              validationMessage(value, member, "Member must have length between 2 and 5"), "");
        }
    }
    if (text.size() > 10000) {
        return errorReply(Protocol::Translate, 400, "TextSizeLimitExceededException",
                          "Input text size exceeds limit. Max length of request text allowed is 10000 bytes while in "
                          "this request the text size is " + std::to_string(text.size()) + " bytes",
                          "");
    }
    const std::string effectiveSource = source == "auto" ? "en" : source;
    if (!translateLanguages().count(effectiveSource) || !translateLanguages().count(target)) {
        return errorReply(Protocol::Translate, 400, "UnsupportedLanguagePairException",
                          "Unsupported language pair: " + source + " to " + target + ".", "", false,
                          {{"SourceLanguageCode", source}, {"TargetLanguageCode", target}});
    }
    std::optional<std::string> scripted = script_.dictionaryLookup(target, text);
    Reply r;
    r.response.headers.emplace_back("content-type", "application/x-amz-json-1.1");
    r.response.body = nlohmann::json{{"SourceLanguageCode", effectiveSource},
                                     {"TargetLanguageCode", target},
                                     {"TranslatedText", scripted ? *scripted : defaultTranslation(text, effectiveSource, target)}}
                          .dump();
    if (!scripted && engines_) engines_->attachTranslation(r, text, effectiveSource, target);
    return r;
}

Reply Services::polly(const HttpRequest& request, int64_t nowMs) {
    const std::string requestId = nextRequestId();
    const bool voices = request.path == "/v1/voices";
    const std::string operation = voices ? "DescribeVoices" : "SynthesizeSpeech";
    recorder_.countRequest(operation);
    Credentials signer;
    if (auto bad = authenticate(request, "polly", payloadHashOf(request), nowMs, signer))
        return authErrorReply(Protocol::Polly, *bad, requestId);
    if (request.method != (voices ? "GET" : "POST"))
        return errorReply(Protocol::Polly, 404, "UnknownOperationException", "Unknown operation", requestId);
    std::optional<FaultSpec> fault = script_.nextRequestFault("polly", operation);
    std::optional<Reply> faulted = fault ? faultReply(Protocol::Polly, *fault, requestId) : std::nullopt;
    if (faulted) return *faulted;
    Reply r;
    if (voices) {
        r = describeVoices(request);
    } else {
        nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        r = body.is_object() ? synthesizeSpeech(body)
                             : errorReply(Protocol::Polly, 400, "SerializationException",
                                          "The request body is not a JSON object.", "");
    }
    r.response.headers.emplace_back("x-amzn-requestid", requestId);
    if (fault && fault->kind == "delay") {
        r.action = ReplyAction::Delay;
        r.delayMs = fault->delayMs;
    }
    return r;
}

Reply Services::describeVoices(const HttpRequest& request) {
    const std::optional<std::string> language = queryValue(request.query, "LanguageCode");
    const std::optional<std::string> engine = queryValue(request.query, "Engine");
    const std::optional<std::string> additional = queryValue(request.query, "IncludeAdditionalLanguageCodes");
    if (engine && !pollyEngines().count(*engine)) {
        return errorReply(Protocol::Polly, 400, "ValidationException",
                          validationMessage(*engine, "engine", "Member must satisfy enum value set: [" + joinSet(pollyEngines()) + "]"), "");
    }
    if (language && !pollyLanguages().count(*language)) {
        return errorReply(Protocol::Polly, 400, "ValidationException",
                          validationMessage(*language, "languageCode",
                                            "Member must satisfy enum value set: [" + joinSet(pollyLanguages()) + "]"), "");
    }
    if (additional && *additional != "true" && *additional != "false") {
        return errorReply(Protocol::Polly, 400, "ValidationException",
                          "Failed to convert '" + *additional + "' to a boolean for IncludeAdditionalLanguageCodes.", "");
    }
    // Every voice fits in the first page, so the service never hands out a token to come back with.
    if (queryValue(request.query, "NextToken")) {
        return errorReply(Protocol::Polly, 400, "InvalidNextTokenException",
                          "The NextToken is invalid. Verify that it's spelled correctly, and then try again.", "");
    }
    const bool includeAdditional = additional && *additional == "true";
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : voiceCatalog()) {
        if (language && !speaks(v, *language, includeAdditional)) continue;
        if (engine && !hasEngine(v, *engine)) continue;
        list.push_back(v);
    }
    Reply r;
    r.response.headers.emplace_back("content-type", "application/json");
    r.response.body = nlohmann::json{{"Voices", std::move(list)}}.dump();
    return r;
}

Reply Services::synthesizeSpeech(const nlohmann::json& body) {
    std::string error;
    const std::string format = requiredString(body, "OutputFormat", "outputFormat", error);
    const std::string text = error.empty() ? requiredString(body, "Text", "text", error) : "";
    const std::string voice = error.empty() ? requiredString(body, "VoiceId", "voiceId", error) : "";
    if (!error.empty()) return errorReply(Protocol::Polly, 400, "ValidationException", error, "");
    auto optionalString = [&](const char* key) -> std::optional<std::string> {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    auto enumError = [](const std::string& value, const char* member, const std::set<std::string>& values) {
        return errorReply(Protocol::Polly, 400, "ValidationException",
                          validationMessage(value, member, "Member must satisfy enum value set: [" + joinSet(values) + "]"), "");
    };
    static const std::set<std::string> formats = {"json", "mp3", "ogg_opus", "ogg_vorbis", "pcm", "mulaw", "alaw"};
    if (!formats.count(format)) return enumError(format, "outputFormat", formats);
    const nlohmann::json* found = nullptr;
    std::set<std::string> ids;
    for (const auto& v : voiceCatalog()) {
        ids.insert(v["Id"].get<std::string>());
        if (v["Id"] == voice) found = &v;
    }
    if (!found) return enumError(voice, "voiceId", ids);
    // Without Engine the request is for the standard engine.
    const std::string engine = optionalString("Engine").value_or("standard");
    if (!pollyEngines().count(engine)) return enumError(engine, "engine", pollyEngines());
    static const std::set<std::string> textTypes = {"ssml", "text"};
    const std::string textType = optionalString("TextType").value_or("text");
    if (!textTypes.count(textType)) return enumError(textType, "textType", textTypes);
    const std::optional<std::string> language = optionalString("LanguageCode");
    if (language && !pollyLanguages().count(*language)) return enumError(*language, "languageCode", pollyLanguages());
    if (!hasEngine(*found, engine)) {
        return errorReply(Protocol::Polly, 400, "EngineNotSupportedException",
                          "This voice does not support the selected engine: " + engine, "");
    }
    if (format != "pcm") {
        return errorReply(Protocol::Polly, 400, "ValidationException",
                          "This emulator synthesizes OutputFormat pcm only, not '" + format + "'.", "");
    }
    // pcm takes 8000 and 16000 on every engine; 16000 when none is named.
    const std::string rateText = optionalString("SampleRate").value_or("16000");
    if (rateText != "8000" && rateText != "16000") {
        return errorReply(Protocol::Polly, 400, "InvalidSampleRateException",
                          "The specified sample rate " + rateText + " is not valid for the output format pcm.", "");
    }
    const size_t billed = billedCharacters(text, textType == "ssml");
    if (utf8Length(text) > 6000 || billed > 3000) {
        return errorReply(Protocol::Polly, 400, "TextLengthExceededException",
                          "Maximum text length has been exceeded", "");
    }
    Reply r;
    r.response.headers.emplace_back("content-type", "audio/pcm");
    r.response.headers.emplace_back("x-amzn-requestcharacters", std::to_string(billed));
    if (!engines_ || !engines_->attachSpeech(r, text, *found, std::stoi(rateText)))
        r.response.body = synthesizePcm(text, voice, std::stoi(rateText));
    return r;
}

std::string defaultTranslation(const std::string& text, const std::string& source, const std::string& target) {
    if (source == target) return text;  // the service returns text unchanged when nothing is to be translated
    return "[" + target + "]" + text;
}

std::string synthesizePcm(const std::string& text, const std::string& voiceId, int sampleRate) {
    if (sampleRate <= 0) return "";
    // A tone per voice (200-590 Hz), 0.1 s plus 0.06 s per character.
    uint32_t hash = 2166136261u;
    for (unsigned char ch : voiceId) hash = (hash ^ ch) * 16777619u;
    const double frequency = 200.0 + 10.0 * (hash % 40);
    const size_t samples = static_cast<size_t>(sampleRate) * (100 + 60 * utf8Length(text)) / 1000;
    std::string pcm(samples * 2, '\0');
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const auto v = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * frequency * t)));
        pcm[2 * i] = static_cast<char>(v & 0xff);
        pcm[2 * i + 1] = static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xff);
    }
    return pcm;
}

}  // namespace localaws
