// One accepted client connection: its socket, its pipeline (at most one) and the flag that
// marks it broken or closing. The listener creates it; the connection thread, every queued
// read or send task and the pipeline each hold a counted reference, and the last release
// closes the socket. netError may be read and set on any thread; the pipeline field is used
// only on the main executor's thread. The read gate is used by the connection thread
// (waitForReadRoom, readQueued) and by whichever thread finishes a read task (readDone).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shared/ReferenceCountedObject.h"

namespace AwsServices {
class IPipeline;
}

class ClientDescriptor : public ReferenceCountedObject {
public:
    explicit ClientDescriptor(int socket) : socket(socket) {}
    ~ClientDescriptor() override;

    // Messages of one connection that may wait on the main executor at once. A client that
    // sends faster than they are handled then waits in its own socket (TCP holds it back),
    // instead of growing the executor's queue and the buffer pool without end and, with
    // hundreds of connection threads all runnable, starving the thread that handles them.
    // Enough for a burst of audio after a network hiccup; each holds a 64 KB read buffer.
    static constexpr int kMaxQueuedReads = 8;

    // True when another message may be queued; otherwise waits up to timeoutMs for a queued
    // one to be handled and says whether there is room now.
    bool waitForReadRoom(int timeoutMs);
    void readQueued() { queuedReads_.fetch_add(1); }
    void readDone();

    const int socket;
    AwsServices::IPipeline* pipeline = nullptr;  // main executor's thread only
    std::atomic<bool> netError{false};           // set once, never cleared

private:
    std::atomic<int> queuedReads_{0};
    std::mutex gateMutex_;  // pairs the room check with the wait; held by no one else
    std::condition_variable roomMade_;
};
