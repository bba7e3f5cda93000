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

void send(Pipeline& pipeline, const PipelineTarget& target, unsigned short type, const unsigned char* bytes,
          unsigned long length) {
    if (target.consumer != nullptr) {
        target.consumer(&pipeline, type, bytes, length, "", target.idx);
    }
}

void sendCaption(Pipeline& pipeline, const PipelineTarget& target, const std::string& reply) {
    const std::string json = captionMessage(reply, target.language);
    // Debug, not info: captions are the user's words, not the operator's.
    speechLog().d(pipeline.name(), "pushing caption for target [%s]", json.c_str());
    send(pipeline, target, 9, reinterpret_cast<const unsigned char*>(json.data()), json.size());
}

void sendAudio(Pipeline& pipeline, const PipelineTarget& target, const std::string& reply) {
    speechLog().d(pipeline.name(), "synthesizing [%s]", reply.c_str());
    std::vector<uint8_t> clip;
    const int64_t length = synthesize(pipeline, reply, target.language, target.voice, clip);
    if (length > 0 && !clip.empty()) {
        speechLog().d(pipeline.name(), "[SYNTHESIZED] [%s]", reply.c_str());
        send(pipeline, target, 4, clip.data(), clip.size());
    } else if (!pipeline.cancelled()) {  // a synthesis cut short by a stop is no failure
        speechLog().e(pipeline.name(), "failed to synthesize [%s]", reply.c_str());
    }
}

}  // namespace

void queueTargetChain(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript) {
    // The reply is made once and shared by the caption and the synthesis step; the latter
    // is a step of its own so that it can wait for the voice catalogue without a thread.
    auto reply = std::make_shared<std::optional<std::string>>();
    const PipelineTarget* chosen = &target;  // the pipeline's targets live as long as it
    Pipeline* owner = &pipeline;             // each step runs holding a reference on it
    pipeline.replies().push([owner, chosen, transcript, reply] {
        *reply = replyText(*owner, *chosen, transcript);
        if (*reply && chosen->wantText) {
            sendCaption(*owner, *chosen, **reply);
        }
    });
    if (target.wantAudio) {
        pipeline.replies().push(
            [owner, chosen, reply] {
                if (*reply) {
                    sendAudio(*owner, *chosen, **reply);
                }
            },
            true);
    }
}

}  // namespace AwsServices
