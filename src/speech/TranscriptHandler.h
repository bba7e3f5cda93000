// Turns the transcript events of a pipeline's streaming call into transcription messages
// and, for each final result, runs the per-target chain. Runs on the transcription
// client's event thread, one event at a time per pipeline; keeps no state of its own.
#pragma once

#include <string>

#include "aws/ServiceClients.h"

namespace AwsServices {

class Pipeline;

void _myStartStreamTranscriptionHandler(Pipeline* pipeline, const awswire::TranscriptEvent& event);

// One blank before each alternative's transcript; "" for a result without alternatives.
std::string transcriptText(const awswire::TranscriptResult& result);

}  // namespace AwsServices
