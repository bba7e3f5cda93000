// Feeds arbitrary bytes to the reading of what a transcription stream sends back: the
// TranscriptEvent JSON on its own, and the same payload inside an event-stream message
// whose type headers are chosen by the first two bytes, through classification and the
// error report an exception or error message becomes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws/TranscribeEvents.h"

namespace {

const char* const kMessageTypes[] = {"event", "exception", "error", "", "Event"};
const char* const kEventNames[] = {"TranscriptEvent", "BadRequestException", "LimitExceededException",
                                   "InternalFailureException", "ConflictException", "ServiceUnavailableException",
                                   "initial-response", ""};

void checkTranscript(std::string_view payload) {
    awswire::TranscriptEvent event;
    event.results.resize(2);  // a parse must replace what the event held, never append to it
    std::string error;
    if (awswire::parseTranscriptEvent(payload, event, error)) {
        for (const auto& result : event.results)
            for (const auto& alternative : result.alternatives) (void)alternative.transcript.size();
    } else if (error.empty()) {
        std::abort();  // a refusal always says why
    }
}

awswire::EventMessage messageFrom(const uint8_t* data, size_t size) {
    awswire::EventMessage message;
    const char* type = kMessageTypes[data[0] % std::size(kMessageTypes)];
    const char* name = kEventNames[data[1] % std::size(kEventNames)];
    message.headers.push_back({":message-type", awswire::HeaderValue::string(type)});
    const bool exception = std::string_view(type) == "exception";
    message.headers.push_back({exception ? ":exception-type" : ":event-type", awswire::HeaderValue::string(name)});
    if (std::string_view(type) == "error") {
        message.headers.push_back({":error-code", awswire::HeaderValue::string(name)});
        message.headers.push_back(
            {":error-message", awswire::HeaderValue::string(std::string(reinterpret_cast<const char*>(data), size))});
    }
    message.payload.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkTranscript(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size < 2) return 0;
    const awswire::EventMessage message = messageFrom(data, size);
    switch (awswire::classifyStreamMessage(message)) {
        case awswire::StreamMessageKind::Transcript:
            checkTranscript(message.payload);
            break;
        case awswire::StreamMessageKind::Error: {
            const awswire::AwsError error = awswire::streamMessageError(message);
            if (error.responseCode != -1) std::abort();  // a stream error has no HTTP status
            if (error.message.size() > message.payload.size() + 1024 + size) std::abort();
            (void)error.toString();
            break;
        }
        case awswire::StreamMessageKind::Ignored:
            break;
    }
    return 0;
}
