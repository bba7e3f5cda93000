// One accepted client connection: its socket, its pipeline (at most one), the flag that
// marks it broken or closing, its output queue and the state its event loop keeps while
// reading and sending. The connection loops create it; the loop, each task posted for it
// and the pipeline hold counted references, and the last release closes the socket.
// Everything but the references and the fields set before the connection reaches its loop
// belongs to the event loop that owns the connection: used only on that loop's thread
// (LOOP_ONLY, ON_LOOP), so none of it is locked. Other threads post a task to the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/MessageFraming.h"
#include "proxy/OutputQueue.h"
#include "shared/EventLoop.h"
#include "shared/ReferenceCountedObject.h"
#include "shared/ThreadSafety.h"
#include "speech/IPipeline.h"

typedef struct ssl_st SSL;

class ConnectionLoops;

// A flag only the owning loop reads and writes: an atomic's calls without its cost, and the
// analysis refuses them anywhere but on a loop.
class LoopFlag {
public:
    bool load() const ON_LOOP { return value_; }
    void store(bool value) ON_LOOP { value_ = value; }
    bool exchange(bool value) ON_LOOP {
        const bool old = value_;
        value_ = value;
        return old;
    }

private:
    bool value_ LOOP_ONLY = false;
};

// It is also its pipeline's input flow: the pipeline holds the connection's reading back
// while its stream cannot take the audio as fast as it comes.
class ClientDescriptor : public ReferenceCountedObject,
                         public EventLoop::Handler,
                         public EventLoop::TurnEnd,
                         public AwsServices::PipelineInputFlow {
public:
    ClientDescriptor(int socket, size_t sendQueueBytes) : socket(socket), output(sendQueueBytes) {}
    ~ClientDescriptor() override;

    void onEvents(uint32_t events) override;
    // The output appended during the loop's turn goes out at its end, in one go.
    void onTurnEnd() override;
    void pauseInput() override;
    void resumeInput() override;

    const int socket;
    AwsServices::IPipeline* pipeline LOOP_ONLY = nullptr;
    LoopFlag netError;  // set once, never cleared
    OutputQueue output;

    // Set before the connection reaches its loop, never changed.
    ConnectionLoops* owner = nullptr;
    EventLoop* loop = nullptr;
    size_t slot = 0;  // which of the owner's loops
    std::string peer;  // the peer's address, for the lines about its connection

    MessageAssembler reader LOOP_ONLY;
    std::vector<unsigned char> held LOOP_ONLY;  // bytes read after a destroy or a pause, kept until reading goes on
    int64_t messageStartMs LOOP_ONLY = 0;       // when the message being read began
    uint32_t interest LOOP_ONLY = 0;            // the epoll events registered now
    bool teardownRunning LOOP_ONLY = false;     // the previous pipeline is being stopped: handle nothing yet
    bool inputPaused LOOP_ONLY = false;         // the pipeline's backlog is full: handle and read nothing yet
    bool ended LOOP_ONLY = false;
    // The client half-closed with a pipeline: nothing more is read; the connection ends once
    // the pipeline's last results have been sent, or after a time limit.
    bool inputEnded LOOP_ONLY = false;
    int64_t inputEndedMs LOOP_ONLY = 0;
    // Push-text messages: the first of an episode is logged, the rest counted (see ClientOperations).
    int textEpisode LOOP_ONLY = 0;  // 0 none, 1 with a pipeline, 2 without one
    int64_t textEpisodeStartMs LOOP_ONLY = 0;
    size_t textsUntold LOOP_ONLY = 0;

    // TLS connections only (tls is null on a plain one); freed with the descriptor.
    SSL* tls LOOP_ONLY = nullptr;
    bool handshaking LOOP_ONLY = false;               // no application byte flows until the handshake is done
    uint32_t handshakeWants LOOP_ONLY = 0;            // EPOLLIN or EPOLLOUT: what the handshake waits for
    bool readWantsWrite LOOP_ONLY = false;            // a read must wait until the socket takes bytes
    bool writeWantsRead LOOP_ONLY = false;            // a write must wait until the socket has bytes
    EventLoop::TimerId handshakeTimer LOOP_ONLY = 0;  // ends a handshake that takes too long

    LoopFlag sendFailed;  // "send failure" has been logged for this connection
    // The pipeline was told its client's output is above the high-water mark.
    bool outputBusy LOOP_ONLY = false;

    // What the session's closing line reports. Counted where the client's audio is handed
    // on and where its output is queued (the consumer, on the loop).
    struct SessionFigures {
        std::atomic<uint64_t> audioInBytes{0};
        std::atomic<uint64_t> finals{0};
        std::atomic<uint64_t> captions{0};
        std::atomic<uint64_t> audioOutBytes{0};
        std::atomic<uint64_t> errors{0};
    };
    SessionFigures figures;
    int64_t startMs = 0;                  // set before the connection reaches its loop
    std::string pipelineShown LOOP_ONLY;  // the last pipeline created ("en-US to de-DE,fr-FR")
};
