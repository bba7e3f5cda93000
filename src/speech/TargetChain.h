// The per-target chain for one final transcript: reply text (translation or companion),
// caption message and synthesized audio, sent through the target's consumer in that order.
// Queued on the pipeline's loop as reply steps that run on the reply pool (the synthesis
// step only once the voice listing has ended); failures stay inside (logged only).
#pragma once

#include <string>

namespace AwsServices {

class Pipeline;
struct PipelineTarget;

void queueTargetChain(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript);

}  // namespace AwsServices
