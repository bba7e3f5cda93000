#include "proxy/ClientDescriptor.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include "proxy/ClientOperations.h"
#include "proxy/ConnectionLoops.h"

ClientDescriptor::~ClientDescriptor() {
    // The pipeline holds a reference on its descriptor, so this only happens when a
    // pipeline was attached without one; hand it back rather than leak it.
    if (pipeline != nullptr) releaseOrphanedPipeline(pipeline);
    SSL_free(tls);
    if (socket >= 0) close(socket);
}

void ClientDescriptor::onEvents(uint32_t events) { owner->handleEvents(this, events); }

void ClientDescriptor::pauseInput() { owner->pauseInput(this); }

void ClientDescriptor::resumeInput() { owner->resumeInput(this); }
