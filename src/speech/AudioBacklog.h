// The audio a pipeline has been given but not yet written into a transcription stream, and
// the pace at which a backlog may be written. Both are plain values with the clock passed
// in: the pipeline owns one of each and guards them with its stream lock; they take no
// lock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace AwsServices {

// Pushes in arrival order, each kept as the chunk it came in (so a stream that keeps up
// gets one audio event per push). push holds at most maxBytes: beyond it the oldest audio
// goes; append keeps everything, for an owner that holds its feeder back at the bound.
class AudioBacklog {
public:
    explicit AudioBacklog(size_t maxBytes) : maxBytes_(maxBytes) {}

    // Appends one push and returns how many bytes of the oldest audio had to go to keep
    // the bound (whole samples only). A push larger than the bound keeps its newest part.
    size_t push(const uint8_t* bytes, size_t count);
    // Appends one push whole, whatever the bound: the owner stops its feeder once the bound
    // is reached, so the backlog goes beyond it by one push at most.
    void append(const uint8_t* bytes, size_t count);
    // Puts a chunk back in front (a stream refused it); it was in the backlog already, so
    // the bound is not applied again.
    void pushFront(std::vector<uint8_t> chunk);
    // Puts all of earlier in front of what is here (audio that went before it), then keeps
    // the bound by dropping the oldest; returns the bytes dropped. Leaves earlier empty.
    size_t prepend(AudioBacklog& earlier);
    void clear();
    // The oldest chunk, cut to at most maxChunk bytes (the rest stays in front).
    std::vector<uint8_t> takeFront(size_t maxChunk);
    // Size of the oldest chunk, cut to maxChunk; 0 when empty.
    size_t frontSize(size_t maxChunk) const;

    bool empty() const { return chunks_.empty(); }
    // When the chunk last taken by takeFront was pushed (metrics::monotonicNanoseconds);
    // a chunk put back keeps its time, and so does audio moved by prepend.
    int64_t takenArrivalNs() const { return takenArrivalNs_; }
    size_t bytes() const { return bytes_; }
    size_t maxBytes() const { return maxBytes_; }

private:
    // Drops the oldest audio (whole samples) until incoming more bytes fit the bound, or
    // nothing is left; returns how many bytes went.
    size_t dropOldest(size_t incoming);

    size_t maxBytes_;
    size_t bytes_ = 0;
    std::deque<std::vector<uint8_t>> chunks_;
    std::deque<int64_t> arrivals_;  // one per chunk: when it was pushed
    int64_t takenArrivalNs_ = 0;
};

// A token bucket in bytes: at most bytesPerSecond on average, with bursts of burstBytes.
// A stream that keeps up with a real-time client never waits, since the client's own
// rate stays below the bucket's.
class AudioPacer {
public:
    using Clock = std::chrono::steady_clock;

    AudioPacer(double bytesPerSecond, size_t burstBytes) : rate_(bytesPerSecond), burst_(burstBytes) {}

    // A new stream: the bucket starts full.
    void reset(Clock::time_point now);
    // Whether count bytes may be written at now; when not, when they may.
    bool allows(size_t count, Clock::time_point now, Clock::time_point* when = nullptr);
    void consume(size_t count) { tokens_ -= static_cast<double>(count); }

private:
    void refill(Clock::time_point now);

    double rate_;
    size_t burst_;
    double tokens_ = 0;
    Clock::time_point last_{};
};

}  // namespace AwsServices
