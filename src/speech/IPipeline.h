// The interface through which the daemon drives one speech pipeline (transcription of one
// source language, replies, captions and synthesized audio per target), and the output
// callback through which a pipeline hands its results back. Created and destroyed by
// AwsServices; the daemon calls start and pushPcm on the event loop of the connection that
// owns the pipeline, stop and setUserData on a teardown thread. The consumer is called on
// that loop and on the services' reply threads, one call at a time per pipeline.
// The interface declares only what the daemon calls; an operation comes with its first caller.
#pragma once

#include <atomic>
#include <cstddef>

#include "shared/ReferenceCountedObject.h"

namespace AwsServices {

class IPipeline;

// (pipeline, message type 9 JSON / 4 audio, bytes, length, text (always ""), index).
// The bytes are valid only during the call.
using PipelineConsumer = void (*)(IPipeline*, unsigned short, const unsigned char*, unsigned long, const char*,
                                  unsigned short);

class IPipeline : public ReferenceCountedObject {
public:
    IPipeline() = default;
    ~IPipeline() override = default;

    virtual void setUserData(void* userData) { _userData.store(userData); }
    virtual void* getUserData() { return _userData.load(); }
    virtual void start() = 0;
    virtual void stop() = 0;
    // count is in bytes; the pipeline takes count / 2 16-bit samples. A null pointer or a
    // count of 0 flushes the audio stream. reserved and flags are ignored. Returns 0.
    virtual int pushPcm(const unsigned char* pcm, size_t count, int reserved, unsigned short flags) = 0;
    // The client has sent its last audio: what the pipeline still holds goes to the service,
    // then the stream's input ends, so the service gives its last results. On the loop.
    virtual void endAudio() {}
    // After endAudio: true once the last results, and the replies to them, have been handed
    // to the consumer (or nothing more can come). On the loop.
    virtual bool audioDone() { return true; }

protected:
    std::atomic<void*> _userData{nullptr};
};

}  // namespace AwsServices
