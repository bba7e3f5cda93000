// The per-target chain for one final transcript: reply text (translation or companion),
// caption message and synthesized audio, sent through the target's consumer in that order.
// Queued on the pipeline's loop as reply steps that run on the reply pool (the synthesis
// step only once the voice listing has ended); what they send reaches the client on the
// loop. Failures stay inside: logged, and reported to a client that asked for errors; a
// step that no reply thread can run fails the same way.
#pragma once

#include <string>

namespace AwsServices {

class Pipeline;
struct PipelineTarget;

// identified: the language identified in the transcript's result ("" when the pipeline does
// not identify one): the translation's source, named in the caption.
void queueTargetChain(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript,
                      const std::string& identified = "");

}  // namespace AwsServices
