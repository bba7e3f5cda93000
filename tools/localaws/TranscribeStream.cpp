#include "localaws/TranscribeStream.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <cmath>
#include <cstdio>

#include "localaws/Probe.h"

namespace localaws {

namespace {

awswire::EventMessage message(std::vector<std::pair<std::string, std::string>> headers, std::string payload) {
    awswire::EventMessage m;
    for (auto& h : headers) m.headers.push_back({std::move(h.first), awswire::HeaderValue::string(std::move(h.second))});
    m.payload = std::move(payload);
    return m;
}

std::string joinWords(const std::vector<std::string>& words, size_t count) {
    std::string text;
    for (size_t i = 0; i < count && i < words.size(); ++i) {
        if (i) text += ' ';
        text += words[i];
    }
    return text;
}

const char* const kIdleMessage = "Your request timed out because no new audio was received for 15 seconds.";

// "4 hours" for the service's own limit; seconds for the short limits tests set.
std::string maxDurationMessage(int64_t limitMs) {
    std::string limit;
    if (limitMs % 3600000 == 0) {
        limit = std::to_string(limitMs / 3600000) + (limitMs == 3600000 ? " hour" : " hours");
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%g seconds", static_cast<double>(limitMs) / 1000.0);
        limit = text;
    }
    return "Your stream has exceeded the maximum session duration of " + limit + ".";
}

}  // namespace

TranscribeStream::TranscribeStream(int id, StreamPlan plan, int sampleRate, size_t maxEventBytes,
                                   const Credentials& credentials, std::string seedSignature, Recorder& recorder,
                                   RecognitionSettings recognition)
    : id_(id),
      plan_(std::move(plan)),
      sampleRate_(sampleRate > 0 ? sampleRate : 8000),
      maxEventBytes_(maxEventBytes),
      recognition_(std::move(recognition)),
      recorder_(recorder),
      verifier_(credentials.secretKey, credentials.region, std::move(seedSignature)) {}

void TranscribeStream::onStart(Step& step) {
    if (plan_.fault && plan_.fault->afterEvents == 0) applyFault(step);
}

void TranscribeStream::onData(const char* data, size_t count, int64_t nowMs, Step& step) {
    if (finished_) return;
    if (decoder_.feed(reinterpret_cast<const uint8_t*>(data), count) != awswire::EventStreamDecoder::Status::Ok) {
        emitException("BadRequestException", "The audio stream could not be decoded: " + decoder_.error(), step);
        finish(step, Outcome::Finished, "undecodable event stream: " + decoder_.error());
        return;
    }
    while (!finished_ && decoder_.hasMessage()) handleFrame(decoder_.popMessage(), nowMs, step);
}

void TranscribeStream::handleFrame(const awswire::EventMessage& frame, int64_t nowMs, Step& step) {
    const awswire::HeaderValue* date = frame.find(":date");
    const awswire::HeaderValue* signature = frame.find(":chunk-signature");
    if (!date || date->type != awswire::HeaderType::Timestamp || !signature ||
        signature->type != awswire::HeaderType::ByteArray) {
        emitException("BadRequestException", "Each event must carry the :date and :chunk-signature headers.", step);
        finish(step, Outcome::Finished, "unsigned event");
        return;
    }
    if (std::string skew = clockSkewMessage(date->intValue, nowMs); !skew.empty()) {
        emitException("BadRequestException", skew, step);
        finish(step, Outcome::Finished, "event signature out of the clock window");
        return;
    }
    if (!verifier_.verify(date->intValue, signature->bytes, frame.payload)) {
        emitException("BadRequestException", kSignatureMismatchMessage, step);
        finish(step, Outcome::Finished, "bad chunk signature");
        return;
    }
    if (frame.payload.empty()) {  // the signed end frame
        recorder_.endFrame(id_);
        onRequestEnd(step);
        return;
    }
    awswire::EventMessage inner;
    std::string error;
    if (!awswire::decodeMessage(frame.payload, inner, error)) {
        emitException("BadRequestException", "The audio event could not be decoded: " + error, step);
        finish(step, Outcome::Finished, "undecodable audio event: " + error);
        return;
    }
    if (inner.headerString(":event-type") == "AudioEvent") handleAudio(inner.payload, step);
}

void TranscribeStream::handleAudio(const std::string& audio, Step& step) {
    if (maxEventBytes_ > 0 && audio.size() > maxEventBytes_) {  // an audio chunk holds at most 1 second
        emitException("BadRequestException",
                      "An audio event holds at most 1 second of audio (" + std::to_string(maxEventBytes_) +
                          " bytes for this stream); this one has " + std::to_string(audio.size()) + " bytes.",
                      step);
        finish(step, Outcome::Finished, "audio event longer than 1 second");
        return;
    }
    recorder_.appendAudio(id_, audio.data(), audio.size());
    probe::onAudio(id_, audio);
    if (audio.empty()) return;
    ++audioEvents_;
    totalBytes_ += audio.size();
    pendingBytes_ += audio.size();
    advance(step);
    if (!finished_ && plan_.fault && plan_.fault->afterEvents > 0 &&
        audioEvents_ == static_cast<size_t>(plan_.fault->afterEvents)) {
        applyFault(step);
    }
}

size_t TranscribeStream::stepBytes() const {
    if (plan_.phrases.empty()) return plan_.bytesPerWord;
    const PhraseSpec& p = plan_.phrases[phraseIndex_ % plan_.phrases.size()];
    return p.kind != PhraseSpec::Kind::Words && p.bytes > 0 ? p.bytes : plan_.bytesPerWord;
}

// Reports every step the received audio has completed, in order.
void TranscribeStream::advance(Step& step) {
    if (plan_.phrases.empty()) return;
    while (pendingBytes_ >= stepBytes()) {
        pendingBytes_ -= stepBytes();
        const PhraseSpec& p = plan_.phrases[phraseIndex_ % plan_.phrases.size()];
        bool phraseDone = true;
        if (p.kind == PhraseSpec::Kind::Raw) {
            emitResults(p.results, step);
        } else if (p.kind == PhraseSpec::Kind::Single || p.words.empty()) {
            emitWords(p, 0, p.kind == PhraseSpec::Kind::Single && p.partial, step);
        } else {
            ++wordsDone_;
            phraseDone = wordsDone_ == p.words.size();
            emitWords(p, wordsDone_, !phraseDone, step);
        }
        if (phraseDone) {
            ++phraseIndex_;
            wordsDone_ = 0;
            phraseStartBytes_ = totalBytes_ - pendingBytes_;
        }
    }
}

std::string TranscribeStream::resultId() const {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012zx", static_cast<unsigned>(id_), phraseIndex_);
    return id;
}

double TranscribeStream::seconds(size_t bytes) const {
    return std::round(static_cast<double>(bytes) / (2.0 * sampleRate_) * 1000.0) / 1000.0;
}

void TranscribeStream::addRecognition(const PhraseSpec& phrase, size_t wordCount, bool partial,
                                      nlohmann::json& result) const {
    const RecognitionSettings& r = recognition_;
    const bool pii = r.identifyPii || r.redactPii;
    if (r.stability.empty() && !r.speakerLabels && r.filterWords.empty() && !pii && !r.identifyLanguage &&
        !r.identifyMultipleLanguages)
        return;
    const size_t count = std::min(wordCount, phrase.words.size());
    // Words a stable partial keeps for good: all but the last one, two or three.
    const size_t unstable = r.stability == "high" ? 1 : r.stability == "medium" ? 2 : 3;
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Personal data is identified or redacted only in complete segments.
    std::vector<std::string> entityOf(count);
    nlohmann::json entities = nlohmann::json::array();
    if (pii && !partial) {
        for (const auto& [type, text] : phrase.entities) {
            if (!r.piiTypes.empty() && !r.piiTypes.count(type)) continue;
            std::vector<std::string> covered;
            std::istringstream in(text);
            for (std::string word; in >> word;) covered.push_back(word);
            for (size_t i = 0; !covered.empty() && i + covered.size() <= count; ++i) {
                if (!std::equal(covered.begin(), covered.end(), phrase.words.begin() + static_cast<long>(i))) continue;
                for (size_t k = 0; k < covered.size(); ++k) entityOf[i + k] = type;
                entities.push_back({{"Category", "PII"}, {"Type", type}, {"Content", r.redactPii ? "[PII]" : text},
                                    {"Confidence", 0.99}});
                break;
            }
        }
    }
    nlohmann::json items = nlohmann::json::array();
    std::string transcript;
    for (size_t i = 0; i < count; ++i) {
        std::string content = phrase.words[i];
        bool filtered = false;
        for (const std::string& word : r.filterWords) filtered = filtered || lower(word) == lower(content);
        if (filtered && r.filterMethod == "remove") continue;
        if (filtered && r.filterMethod == "mask") content = "***";
        if (r.redactPii && !entityOf[i].empty()) {
            if (i > 0 && entityOf[i - 1] == entityOf[i]) continue;  // one [PII] for the entity's words
            content = "[PII]";
        }
        nlohmann::json item = {{"Type", "pronunciation"}, {"Content", content}, {"Confidence", 0.95},
                               {"VocabularyFilterMatch", filtered}};
        if (!r.stability.empty()) item["Stable"] = !partial || i + unstable < count;
        if (r.speakerLabels) {
            item["Speaker"] = phrase.speakers.empty() ? "0" : phrase.speakers[std::min(i, phrase.speakers.size() - 1)];
        }
        items.push_back(std::move(item));
        transcript += (transcript.empty() ? "" : " ") + content;
    }
    auto& first = result["Alternatives"][0];
    // The scripted text with the filter's and the redaction's changes.
    first["Transcript"] = transcript + first["Transcript"].get<std::string>().substr(joinWords(phrase.words, count).size());
    first["Items"] = std::move(items);
    if (pii) first["Entities"] = std::move(entities);
    if (r.identifyLanguage || r.identifyMultipleLanguages) {
        const std::string language = !phrase.language.empty()         ? phrase.language
                                     : !r.preferredLanguage.empty()   ? r.preferredLanguage
                                                                      : r.languageOptions.front();
        result["LanguageCode"] = language;
        nlohmann::json scores = nlohmann::json::array({{{"LanguageCode", language}, {"Score", 0.9}}});
        for (const std::string& option : r.languageOptions)
            if (option != language) scores.push_back({{"LanguageCode", option}, {"Score", 0.05}});
        result["LanguageIdentification"] = std::move(scores);
    }
}

void TranscribeStream::emitWords(const PhraseSpec& phrase, size_t wordCount, bool partial, Step& step) {
    const std::string text = phrase.kind == PhraseSpec::Kind::Single ? phrase.text : joinWords(phrase.words, wordCount);
    const int alternatives = phrase.alternatives > 0 ? phrase.alternatives : plan_.alternatives;
    nlohmann::json alts = nlohmann::json::array();
    for (int i = 0; i < alternatives; ++i) {
        std::string t = i == 0 ? text + probe::resultStamp(id_) : text + " alt" + std::to_string(i);
        alts.push_back({{"Transcript", std::move(t)}, {"Items", nlohmann::json::array()}});
    }
    nlohmann::json result = {{"ResultId", resultId()},
                             {"StartTime", seconds(phraseStartBytes_)},
                             {"EndTime", seconds(totalBytes_ - pendingBytes_)},
                             {"IsPartial", partial},
                             {"Alternatives", std::move(alts)},
                             {"ChannelId", "ch_0"}};
    if (phrase.kind == PhraseSpec::Kind::Words) addRecognition(phrase, wordCount, partial, result);
    emitResults(nlohmann::json::array({std::move(result)}), step);
}

void TranscribeStream::emitResults(const nlohmann::json& results, Step& step) {
    nlohmann::json event = {{"Transcript", {{"Results", results}}}};
    awswire::encodeMessage(message({{":message-type", "event"},
                                    {":event-type", "TranscriptEvent"},
                                    {":content-type", "application/json"}},
                                   event.dump()),
                           step.out);
}

void TranscribeStream::emitException(const std::string& type, const std::string& text, Step& step) {
    nlohmann::json body = {{"Message", text}};
    awswire::encodeMessage(message({{":message-type", "exception"},
                                    {":exception-type", type},
                                    {":content-type", "application/json"}},
                                   body.dump()),
                           step.out);
}

void TranscribeStream::applyFault(Step& step) {
    const FaultSpec& f = *plan_.fault;
    step.errorCode = f.errorCode;
    if (f.kind == "exception") {
        const std::string type = f.exception.empty() ? "InternalFailureException" : f.exception;
        emitException(type, f.message.empty() ? "An internal error occurred (injected by the script)." : f.message, step);
        finish(step, Outcome::Finished, "fault: " + type);
    } else if (f.kind == "drop") {
        finish(step, Outcome::Drop, "fault: drop");
    } else if (f.kind == "reset") {
        finish(step, Outcome::Reset, "fault: reset");
    } else if (f.kind == "goaway") {
        finish(step, Outcome::GoAway, "fault: goaway");
    }
    // status, throttle, delay and silence act before the response starts (Services).
}

void TranscribeStream::onRequestEnd(Step& step) {
    if (finished_) return;
    if (!plan_.phrases.empty()) {
        const PhraseSpec& p = plan_.phrases[phraseIndex_ % plan_.phrases.size()];
        if (p.kind == PhraseSpec::Kind::Words && wordsDone_ > 0) {  // close the phrase in progress
            emitWords(p, wordsDone_, false, step);
            ++phraseIndex_;
            wordsDone_ = 0;
        }
    }
    finish(step, Outcome::Finished, "");
}

void TranscribeStream::onIdle(Step& step) {
    if (finished_) return;
    emitException("BadRequestException", kIdleMessage, step);
    finish(step, Outcome::Finished, "no audio for the idle time-out");
}

// The service ends a stream that reaches its longest session with a LimitExceededException
// event; a phrase in progress gets no final result.
void TranscribeStream::onMaxDuration(Step& step) {
    if (finished_) return;
    emitException("LimitExceededException", maxDurationMessage(plan_.maxStreamMs), step);
    finish(step, Outcome::Finished, "stream reached the maximum duration of " + std::to_string(plan_.maxStreamMs) + " ms");
}

void TranscribeStream::onAborted(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    recorder_.finish(id_, why);
}

void TranscribeStream::finish(Step& step, Outcome outcome, const std::string& failure) {
    finished_ = true;
    step.outcome = outcome;
    recorder_.finish(id_, failure);
}

}  // namespace localaws
