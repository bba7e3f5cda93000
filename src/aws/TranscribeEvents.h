// Reading what the transcription stream sends back: TranscriptEvent JSON into the client's
// value types, and exception/error messages of the event stream into AwsError values.
// Pure functions (no I/O, never throw), safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "aws/AwsError.h"
#include "aws/EventStream.h"
#include "aws/ServiceClients.h"

namespace awswire {

// False with a reason when the payload is not a TranscriptEvent document.
bool parseTranscriptEvent(std::string_view json, TranscriptEvent& out, std::string& error);

enum class StreamMessageKind {
    Transcript,  // :message-type event, :event-type TranscriptEvent
    Error,       // :message-type exception or error; see streamMessageError
    Ignored,     // other events (initial-response, unknown types)
};

StreamMessageKind classifyStreamMessage(const EventMessage& message);

// The AwsError of an exception or error message: no HTTP status (-1), no headers;
// retryable per the Transcribe Streaming error table.
AwsError streamMessageError(const EventMessage& message);

}  // namespace awswire
