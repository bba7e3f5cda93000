// The per-target chain for one final transcript: reply text (translation or companion),
// caption message and synthesized audio, sent through the target's consumer in that order.
// Runs on the transcription client's event thread; failures stay inside (logged only).
#pragma once

#include <string>

namespace AwsServices {

class Pipeline;
struct PipelineTarget;

void runTargetChain(Pipeline& pipeline, const PipelineTarget& target, const std::string& transcript);

}  // namespace AwsServices
