#include "proxy/ClientDescriptor.h"

#include <unistd.h>

#include <chrono>

#include "proxy/ClientOperations.h"

ClientDescriptor::~ClientDescriptor() {
    // The pipeline holds a reference on its descriptor, so this only happens when a
    // pipeline was attached without one; hand it back rather than leak it.
    if (pipeline != nullptr) releaseOrphanedPipeline(pipeline);
    if (socket >= 0) close(socket);
}

bool ClientDescriptor::waitForReadRoom(int timeoutMs) {
    if (queuedReads_.load() < kMaxQueuedReads) return true;
    std::unique_lock<std::mutex> lock(gateMutex_);
    return roomMade_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return queuedReads_.load() < kMaxQueuedReads; });
}

void ClientDescriptor::readDone() {
    if (queuedReads_.fetch_sub(1) != kMaxQueuedReads) return;
    // The reader may have checked just before the decrement; taking the lock orders this
    // notification after its wait has begun.
    { std::lock_guard<std::mutex> lock(gateMutex_); }
    roomMade_.notify_one();
}
