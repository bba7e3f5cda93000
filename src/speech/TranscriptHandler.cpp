#include "speech/TranscriptHandler.h"

#include "speech/Pipeline.h"
#include "speech/ResultMessages.h"
#include "speech/ServiceState.h"
#include "speech/TargetChain.h"

namespace AwsServices {
namespace {

void sendTranscription(Pipeline& pipeline, const std::string& text, const char* stage) {
    if (!pipeline.wantText()) {
        return;
    }
    // After the replies to earlier results: a client gets its messages in the order of
    // the results they answer.
    Pipeline* owner = &pipeline;
    pipeline.replies().runInOrder([owner, json = transcriptionMessage(text, stage, pipeline.source())] {
        speechLog().d(owner->name(), "pushing transcription for source [%s]", json.c_str());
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
        sendTranscription(pipeline, text, "inProgress");
        return;
    }
    speechLog().d(pipeline.name(), "[RECOGNIZED] [%s]", text.c_str());
    if (text.empty()) {
        return;
    }
    sendTranscription(pipeline, text, "final");
    for (const PipelineTarget& target : pipeline.targets()) {
        queueTargetChain(pipeline, target, text);
    }
}

}  // namespace

std::string transcriptText(const awswire::TranscriptResult& result) {
    std::string text;
    for (const awswire::TranscriptAlternative& alternative : result.alternatives) {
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
