// The interface through which the daemon drives one speech pipeline (transcription of one
// source language, replies, captions and synthesized audio per target), and the output
// callback through which a pipeline hands its results back. Created and destroyed by
// AwsServices; the daemon calls start and pushPcm on the event loop of the connection that
// owns the pipeline, stop and setUserData on a teardown thread. The consumer is called on
// that loop only, one call at a time, in the pipeline's order. The input flow the daemon
// hands over is called on that loop only.
// The interface declares only what the daemon calls; an operation comes with its first caller.
#pragma once

#include <atomic>
#include <cstddef>

#include "shared/ReferenceCountedObject.h"

namespace AwsServices {

class IPipeline;

// Implemented by whoever feeds a pipeline its audio (the daemon: the client's connection).
// While a pipeline's stream takes audio more slowly than it comes and its backlog is full,
// it asks the feeder to hand it nothing more (pauseInput: at once, including the rest of
// what the feeder has read already) and later to go on (resumeInput), so that no audio is
// dropped. Called in turn, pauseInput first, on the pipeline's loop only, from any of the
// pipeline's work there (pushPcm included: a feeder takes up reading again in a task of its
// own), and never after the pipeline's stop; a stopped pipeline's feeder lets go by itself.
class PipelineInputFlow {
public:
    virtual void pauseInput() = 0;
    virtual void resumeInput() = 0;

protected:
    ~PipelineInputFlow() = default;
};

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
    // The feeder to hold back while the pipeline's audio backlog is full and a stream takes
    // its audio, instead of dropping the oldest audio; on the loop, before the first push.
    // It must stay valid until stop(). Without one a full backlog drops its oldest audio.
    virtual void setInputFlow(PipelineInputFlow* flow) { (void)flow; }

    // On the pipeline's loop: the client's output has grown past the high-water mark (true),
    // or fallen below the low one (false). While busy, the next reply step (Translate,
    // companion, Polly) does not begin; what is running finishes and is delivered.
    virtual void setOutputBusy(bool /*busy*/) {}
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
