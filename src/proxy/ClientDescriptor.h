// One accepted client connection: its socket, its pipeline (at most one), the flag that
// marks it broken or closing, its output queue and the state its event loop keeps while
// reading. The connection loops create it; the loop, each task posted for it and the
// pipeline hold counted references, and the last release closes the socket.
// netError and the output queue may be used on any thread; everything marked "loop only"
// is used only on the thread of the event loop that owns the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/MessageFraming.h"
#include "proxy/OutputQueue.h"
#include "shared/EventLoop.h"
#include "shared/ReferenceCountedObject.h"

typedef struct ssl_st SSL;

namespace AwsServices {
class IPipeline;
}
class ConnectionLoops;

class ClientDescriptor : public ReferenceCountedObject, public EventLoop::Handler {
public:
    ClientDescriptor(int socket, size_t sendQueueBytes) : socket(socket), output(sendQueueBytes) {}
    ~ClientDescriptor() override;

    void onEvents(uint32_t events) override;

    const int socket;
    AwsServices::IPipeline* pipeline = nullptr;  // loop only
    std::atomic<bool> netError{false};           // set once, never cleared
    OutputQueue output;

    // Set before the connection reaches its loop, never changed.
    ConnectionLoops* owner = nullptr;
    EventLoop* loop = nullptr;
    size_t slot = 0;  // which of the owner's loops
    std::string peer;  // the peer's address, for the lines about its connection

    // Loop only.
    MessageAssembler reader;
    std::vector<unsigned char> held;     // bytes read after a destroy, kept until its teardown is done
    int64_t messageStartMs = 0;          // when the message being read began
    uint32_t interest = 0;               // the epoll events registered now
    bool teardownRunning = false;        // the previous pipeline is being stopped: handle nothing yet
    bool ended = false;
    // The client half-closed with a pipeline: nothing more is read; the connection ends once
    // the pipeline's last results have been sent, or after a time limit.
    bool inputEnded = false;
    int64_t inputEndedMs = 0;
    // Push-text messages: the first of an episode is logged, the rest counted (see ClientOperations).
    int textEpisode = 0;                 // 0 none, 1 with a pipeline, 2 without one
    int64_t textEpisodeStartMs = 0;
    size_t textsUntold = 0;

    // Loop only, TLS connections only (tls is null on a plain one); freed with the descriptor.
    SSL* tls = nullptr;
    bool handshaking = false;                 // no application byte flows until the handshake is done
    uint32_t handshakeWants = 0;              // EPOLLIN or EPOLLOUT: what the handshake waits for
    bool readWantsWrite = false;              // a read must wait until the socket takes bytes
    bool writeWantsRead = false;              // a write must wait until the socket has bytes
    EventLoop::TimerId handshakeTimer = 0;    // ends a handshake that takes too long

    std::atomic<bool> flushPosted{false};  // a flush task is on its way to the loop
    std::atomic<bool> sendFailed{false};   // "send failure" has been logged for this connection
};
