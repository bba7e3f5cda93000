// One accepted client connection: its socket, its pipeline (at most one) and the flag that
// marks it broken or closing. The listener creates it; the connection thread, every queued
// read or send task and the pipeline each hold a counted reference, and the last release
// closes the socket. netError may be read and set on any thread; the pipeline field is used
// only on the main executor's thread.
#pragma once

#include <atomic>

#include "shared/ReferenceCountedObject.h"

namespace AwsServices {
class IPipeline;
}

class ClientDescriptor : public ReferenceCountedObject {
public:
    explicit ClientDescriptor(int socket) : socket(socket) {}
    ~ClientDescriptor() override;

    const int socket;
    AwsServices::IPipeline* pipeline = nullptr;  // main executor's thread only
    std::atomic<bool> netError{false};           // set once, never cleared
};
