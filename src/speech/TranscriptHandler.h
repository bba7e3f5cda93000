// Turns the transcript events of a pipeline's streaming call into transcription messages
// and, for each final result, queues the per-target chain. Runs on the pipeline's loop, one
// event at a time; the messages go out in order with the replies (through the reply queue).
// Keeps no state of its own.
#pragma once

#include <string>

#include "aws/ServiceClients.h"

namespace AwsServices {

class Pipeline;

void _myStartStreamTranscriptionHandler(Pipeline* pipeline, const awswire::TranscriptEvent& event);

// One blank before each alternative's transcript; "" for a result without alternatives.
std::string transcriptText(const awswire::TranscriptResult& result);

}  // namespace AwsServices
