// One StartStreamTranscription call seen from the service side: decodes and verifies the
// signed audio frames, records the audio, and writes the scripted transcript events (and
// exceptions) as encoded event-stream messages. No I/O: the server feeds bytes in and
// sends what comes out. Owned by the server thread's connection that carries the stream.
#pragma once

#include <cstdint>
#include <string>

#include "aws/EventStream.h"
#include "localaws/Auth.h"
#include "localaws/Recognition.h"
#include "localaws/Recorder.h"
#include "localaws/Script.h"

namespace localaws {

class TranscribeStream {
public:
    enum class Outcome { Continue, Finished, Drop, Reset, GoAway };
    // What a call produced: bytes for the response body and what the transport does next.
    struct Step {
        std::string out;
        Outcome outcome = Outcome::Continue;
        uint32_t errorCode = 2;
    };

    // maxEventBytes: the largest audio event the stream takes (one second of its audio; 0 = any).
    TranscribeStream(int id, StreamPlan plan, int sampleRate, size_t maxEventBytes, const Credentials& credentials,
                     std::string seedSignature, Recorder& recorder, RecognitionSettings recognition = {});
    TranscribeStream(const TranscribeStream&) = delete;
    TranscribeStream& operator=(const TranscribeStream&) = delete;

    void onStart(Step& step);  // the response has begun; a fault after 0 events strikes here
    void onData(const char* data, size_t count, int64_t nowMs, Step& step);
    void onRequestEnd(Step& step);  // the client ended its side of the stream
    void onIdle(Step& step);        // no audio for idleTimeoutMs()
    void onMaxDuration(Step& step); // the stream has lasted maxStreamMs()
    // The transport lost the stream (reset, closed connection) before it finished.
    void onAborted(const std::string& why);

    int id() const { return id_; }
    int idleTimeoutMs() const { return plan_.idleTimeoutMs; }
    int64_t maxStreamMs() const { return plan_.maxStreamMs; }
    bool finished() const { return finished_; }

private:
    void handleFrame(const awswire::EventMessage& frame, int64_t nowMs, Step& step);
    void handleAudio(const std::string& audio, Step& step);
    void advance(Step& step);
    void emitWords(const PhraseSpec& phrase, size_t wordCount, bool partial, Step& step);
    void emitResults(const nlohmann::json& results, Step& step);
    // The items, entities and language of a scripted phrase as the recognition options ask.
    void addRecognition(const PhraseSpec& phrase, size_t wordCount, bool partial, nlohmann::json& result) const;
    void emitException(const std::string& type, const std::string& message, Step& step);
    void applyFault(Step& step);
    void finish(Step& step, Outcome outcome, const std::string& failure);
    size_t stepBytes() const;
    std::string resultId() const;
    double seconds(size_t bytes) const;

    const int id_;
    const StreamPlan plan_;
    const int sampleRate_;
    const size_t maxEventBytes_;
    const RecognitionSettings recognition_;
    Recorder& recorder_;
    ChunkVerifier verifier_;
    awswire::EventStreamDecoder decoder_;
    size_t audioEvents_ = 0;
    size_t totalBytes_ = 0;
    size_t pendingBytes_ = 0;     // audio received since the last step
    size_t phraseIndex_ = 0;      // counts up; the plan's phrases are cycled
    size_t wordsDone_ = 0;        // words of the current phrase already reported
    size_t phraseStartBytes_ = 0;
    bool finished_ = false;
};

}  // namespace localaws
