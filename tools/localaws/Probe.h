// The emulator's latency probe for load runs (off unless the program is started with --probe).
// A load client writes a CLOCK_MONOTONIC stamp and a (client, sequence) pair into the first
// 16 bytes of every audio frame; the probe records how long each frame took to arrive, checks
// each client's sequence, and stamps every transcript it sends so the client can time the way
// back. Called from the server's loop thread; the state is guarded for any other caller.
#pragma once

#include <cstdint>
#include <string>

#include "localaws/Http.h"

namespace localaws::probe {

// Layout of the first 16 bytes of a probed audio frame (little-endian).
struct FrameStamp {
    uint64_t sentNs;   // CLOCK_MONOTONIC when the client sent the frame
    uint32_t client;   // the load client's number
    uint32_t sequence; // counts the client's frames from 0
};
constexpr size_t kFrameStampSize = 16;
// Marks the send stamp at the end of a transcript: " #" followed by lower-case hex nanoseconds.
constexpr const char* kResultStampMarker = " #";

void enable();
bool enabled();

// The CLOCK_MONOTONIC time at which the kernel received the bytes the server is handing to
// the streams now (0: not known, the time of the call is taken instead). The server's loop sets
// it around each read, so a frame's delay does not include the time the loop was busy with
// other connections.
void setArrival(uint64_t monotonicNs);
// One audio event of stream streamId (ignored when disabled or shorter than a stamp).
void onAudio(int streamId, const std::string& audio);
// The suffix to append to the text of a transcript the stream sends now ("" when disabled);
// counts one result for the stream's client.
std::string resultStamp(int streamId);

// GET /_localaws/probe gives the figures as JSON; POST /_localaws/probe/reset clears the
// latency samples (the per-client sequence records stay). Neither is signed.
bool isProbeRequest(const HttpRequest& request);
Reply handle(const HttpRequest& request);

}  // namespace localaws::probe
