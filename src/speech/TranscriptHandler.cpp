/*
 * Turns a pipeline's transcript events into transcription messages and, for final results,
 * per-target reply chains. The handler walks an event's results in order. handleResult joins each
 * result's text with transcriptText, sends partials as inProgress and non-empty finals as final,
 * then queues one chain per pipeline target. sendTranscription builds the message at once, with
 * the members the recognition options ask for, and queues only its sending on the reply queue, so
 * it keeps its place behind earlier replies.
 */
#include "speech/TranscriptHandler.h"

#include "speech/Pipeline.h"
#include "speech/ResultMessages.h"
#include "speech/ServiceState.h"
#include "speech/TargetChain.h"

namespace AwsServices {
namespace {

// Items joined as the service writes a transcript: words apart, punctuation attached.
void appendItem(std::string& text, const awswire::TranscriptItem& item) {
    // A space goes before each word but the first, and punctuation is joined as it is: "hi", then
    // ",", then "there" give "hi, there".
    if (!text.empty() && item.type != "punctuation") text += ' ';
    text += item.content;
}

// What the pipeline's recognition options asked to see of a result, from its first
// alternative; null when it asked for none of them.
nlohmann::json recognitionMembers(const Pipeline& pipeline, const awswire::TranscriptResult& result) {
    const RecognitionOptions& options = pipeline.recognition();
    const bool any = !options.stability.empty() || options.identifiesLanguage() || options.speakerLabels ||
                     !options.personalData.empty();
    if (!any) return nullptr;
    // A result without alternatives reads as one with no items and no entities, which gives an
    // empty stable text and empty speaker and entity arrays.
    static const awswire::TranscriptAlternative kNone;
    const awswire::TranscriptAlternative& first = result.alternatives.empty() ? kNone : result.alternatives.front();
    nlohmann::json members = nlohmann::json::object();
    if (!options.stability.empty()) {
        std::string stable;
        for (const awswire::TranscriptItem& item : first.items) {
            // Only the leading stable items count: the first unstable item ends the stable text,
            // even if stable items follow it.
            if (!item.stable) break;
            appendItem(stable, item);
        }
        members["stable"] = stable;
    }
    if (options.identifiesLanguage() && !result.languageCode.empty()) members["language"] = result.languageCode;
    if (options.speakerLabels) {
        nlohmann::json runs = nlohmann::json::array();
        std::string speaker;
        std::string text;
        for (const awswire::TranscriptItem& item : first.items) {
            // Punctuation carries no speaker of its own: it stays with the run it ends.
            if (item.type != "punctuation" && item.speaker != speaker && !text.empty()) {
                runs.push_back({{"speaker", speaker}, {"text", text}});
                text.clear();
            }
            // Punctuation that opens a run (text still empty) lends the run its speaker, since
            // nothing else has set one yet.
            if (item.type != "punctuation" || text.empty()) speaker = item.speaker;
            appendItem(text, item);
        }
        if (!text.empty()) runs.push_back({{"speaker", speaker}, {"text", text}});
        members["speakers"] = std::move(runs);
    }
    if (!options.personalData.empty()) {
        nlohmann::json entities = nlohmann::json::array();
        for (const awswire::TranscriptEntity& entity : first.entities)
            entities.push_back({{"type", entity.type}, {"text", entity.content}});
        members["personalData"] = std::move(entities);
    }
    return members;
}

void sendTranscription(Pipeline& pipeline, const std::string& text, const char* stage,
                       const awswire::TranscriptResult& result) {
    if (!pipeline.wantText()) {
        return;
    }
    // After the replies to earlier results: a client gets its messages in the order of
    // the results they answer.
    Pipeline* owner = &pipeline;
    // The message is built now, on the loop, and captured by value; only its sending waits its
    // turn in the queue.
    pipeline.replies().runInOrder([owner, json = transcriptionMessage(text, stage, pipeline.source(),
                                                                      recognitionMembers(pipeline, result))] {
        speechLog().d(owner->name(), "pushing transcription for source [%s]", json.c_str());
        // A pipeline without a consumer still logs the message but sends nothing.
        if (owner->consumer() != nullptr) {
            owner->consumer()(owner, 9, reinterpret_cast<const unsigned char*>(json.data()), json.size(), "",
                              owner->idx());
        }
    });
}

void handleResult(Pipeline& pipeline, const awswire::TranscriptResult& result) {
    const std::string text = transcriptText(result);
    if (result.isPartial) {
        speechLog().d(pipeline.name(), "recognizing... [%s]", text.c_str());
        sendTranscription(pipeline, text, "inProgress", result);
        return;
    }
    speechLog().d(pipeline.name(), "[RECOGNIZED] [%s]", text.c_str());
    // The text is empty only for a result without alternatives, because transcriptText puts a
    // blank before each alternative.
    if (text.empty()) {
        return;
    }
    sendTranscription(pipeline, text, "final", result);
    for (const PipelineTarget& target : pipeline.targets()) {
        // The identified language is passed only when the options identify one; otherwise "" makes
        // the chain fall back to the pipeline's source language.
        queueTargetChain(pipeline, target, text,
                         pipeline.recognition().identifiesLanguage() ? result.languageCode : std::string());
    }
}

}  // namespace

std::string transcriptText(const awswire::TranscriptResult& result) {
    std::string text;
    for (const awswire::TranscriptAlternative& alternative : result.alternatives) {
        // The blank goes before every alternative, so a single alternative "hi" yields " hi".
        text += ' ';
        text += alternative.transcript;
    }
    return text;
}

void _myStartStreamTranscriptionHandler(Pipeline* pipeline, const awswire::TranscriptEvent& event) {
    speechLog().d(pipeline->name(), "_myStartStreamTranscriptionHandler called");
    for (const awswire::TranscriptResult& result : event.results) {
        handleResult(*pipeline, result);
    }
}

}  // namespace AwsServices
