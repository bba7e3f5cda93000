#include "proxy/ClientDescriptor.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include "proxy/ClientOperations.h"
#include "proxy/ConnectionLoops.h"

// The last reference may go on any thread; by then the loop no longer uses the descriptor.
ClientDescriptor::~ClientDescriptor() NO_THREAD_SAFETY_ANALYSIS {
    // The pipeline holds a reference on its descriptor, so this only happens when a
    // pipeline was attached without one; hand it back rather than leak it.
    if (pipeline != nullptr) releaseOrphanedPipeline(pipeline);
    SSL_free(tls);
    if (socket >= 0) close(socket);
}

// Only the owning loop delivers the descriptor's events, runs its end-of-turn hook and is
// told by its pipeline to hold back or take up its reading.
void ClientDescriptor::onEvents(uint32_t events) {
    eventLoopRole.assertActing();
    owner->handleEvents(this, events);
}

void ClientDescriptor::onTurnEnd() {
    eventLoopRole.assertActing();
    owner->flushAtTurnEnd(this);
}

void ClientDescriptor::pauseInput() {
    eventLoopRole.assertActing();
    owner->pauseInput(this);
}

void ClientDescriptor::resumeInput() {
    eventLoopRole.assertActing();
    owner->resumeInput(this);
}
