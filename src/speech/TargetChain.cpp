#include "speech/TargetChain.h"

#include <memory>
#include <optional>
#include <vector>

#include "speech/Pipeline.h"
#include "speech/ReplyStep.h"
#include "speech/ResultMessages.h"
#include "speech/ServiceState.h"
#include "speech/Synthesis.h"

namespace AwsServices {
namespace {

// What a step hands on reaches the client on the pipeline's loop, in the queue's order.
void send(Pipeline& pipeline, const PipelineTarget& target, unsigned short type, std::vector<uint8_t> bytes) {
    if (target.consumer != nullptr) {
        pipeline.emit(type, std::move(bytes), target.idx);
    }
}

void sendCaption(Pipeline& pipeline, const PipelineTarget& target, const std::string& reply,
                 const std::string& identified) {
    const std::string json = captionMessage(reply, target.language, identified);
    // Debug, not info: captions are the user's words, not the operator's.
    speechLog().d(pipeline.name(), "pushing caption for target [%s]", json.c_str());
    send(pipeline, target, 9, std::vector<uint8_t>(json.begin(), json.end()));
}

void sendAudio(Pipeline& pipeline, const PipelineTarget& target, const std::string& reply) {
    speechLog().d(pipeline.name(), "synthesizing [%s]", reply.c_str());
    std::vector<uint8_t> clip;
    const int64_t length = synthesize(pipeline, reply, target.language, target.voice, clip);
    if (length > 0 && !clip.empty()) {
        speechLog().d(pipeline.name(), "[SYNTHESIZED] [%s]", reply.c_str());
        send(pipeline, target, 4, std::move(clip));
    } else if (!pipeline.cancelled()) {  // a synthesis cut short by a stop is no failure
        // The reply's words: debug. synthesize has reported the failure (ServiceErrors).
        speechLog().d(pipeline.name(), "failed to synthesize [%s]", reply.c_str());
    }
}

// A step that no reply thread could run fails as the service call would have.
constexpr const char* kNoThread = "NoReplyThread";
constexpr const char* kNoThreadText = "no reply thread could be started for this step";

void replyWithoutThread(Pipeline& pipeline, const std::string& transcript) {
    speechLog().d(pipeline.name(), "failed to translate or chat [%s]", transcript.c_str());
    if (pipeline.type() == 1) {
        pipeline.errors().failed("companion", "Run", kNoThread, kNoThreadText, false);
    } else {
        pipeline.errors().failed("translate", "TranslateText", kNoThread, kNoThreadText, false);
    }
}

void synthesisWithoutThread(Pipeline& pipeline, const std::string& reply) {
    speechLog().d(pipeline.name(), "failed to synthesize [%s]", reply.c_str());
    pipeline.errors().failed("polly", "SynthesizeSpeech", kNoThread, kNoThreadText, false);
}

}  // namespace

void queueTargetChain(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript,
                      const std::string& identified) {
    // The reply is made once and shared by the caption and the synthesis step; the latter
    // is a step of its own so that it can wait for the voice catalogue without a thread.
    auto reply = std::make_shared<std::optional<std::string>>();
    const PipelineTarget* chosen = &target;  // the pipeline's targets live as long as it
    Pipeline* owner = &pipeline;             // each step runs holding a reference on it
    pipeline.replies().push(
        [owner, chosen, transcript, reply, identified] {
            *reply = replyText(*owner, *chosen, transcript, identified.empty() ? owner->source() : identified);
            if (*reply && chosen->wantText) {
                sendCaption(*owner, *chosen, **reply, identified);
            }
        },
        false, [owner, transcript] { replyWithoutThread(*owner, transcript); });
    if (target.wantAudio) {
        pipeline.replies().push(
            [owner, chosen, reply] {
                if (*reply) {
                    sendAudio(*owner, *chosen, **reply);
                }
            },
            true,
            [owner, reply] {
                if (*reply) {
                    synthesisWithoutThread(*owner, **reply);
                }
            });
    }
}

}  // namespace AwsServices
