// The daemon's figures for monitoring: counters, gauges and one latency histogram, kept in
// one process-wide registry and written out in the Prometheus text format on request.
// Updating a figure is one relaxed atomic operation (no lock, no allocation), so the event
// loops, the reply threads and the teardown threads may update them on every frame;
// render() may run on any thread at the same time and reads each figure once (a scrape is
// not one atomic snapshot: two figures may be a frame apart).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/ThreadSafety.h"

namespace metrics {

class Counter {
public:
    void add(uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
    uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

class Gauge {
public:
    void add(int64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
    void sub(int64_t amount = 1) { value_.fetch_sub(amount, std::memory_order_relaxed); }
    int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

// Durations in fixed buckets (upper bounds in seconds, from 100 µs to 10 s); an observation
// lands in the first bucket whose bound it does not exceed, else only in +Inf.
class LatencyHistogram {
public:
    static constexpr std::array<double, 16> kBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0,  10.0};
    void observeNanoseconds(int64_t nanoseconds);
    // Cumulative count of observations up to bound i (i == kBounds.size(): all of them).
    uint64_t cumulative(size_t i) const;
    uint64_t count() const { return cumulative(kBounds.size()); }
    double sumSeconds() const { return static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9; }

private:
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // not cumulative; last: beyond every bound
    std::atomic<uint64_t> sumNs_{0};
};

// How one call to an AWS service ended.
enum class CallOutcome { Success, RetryableError, Error, Cancelled };

// Calls by service, operation and outcome. The pairs are a handful of fixed names, so
// they get a slot each on first use (under a lock, once); afterwards a call is counted
// without a lock. Names must be string literals (kept by pointer).
class CallCounters {
public:
    static constexpr size_t kSlots = 32;
    void count(const char* service, const char* operation, CallOutcome outcome);
    // Writes one sample line per slot and outcome seen; name is the metric name.
    void render(std::string& out, const char* name) const;

private:
    struct Slot {
        const char* service = nullptr;
        const char* operation = nullptr;
        std::array<std::atomic<uint64_t>, 4> outcomes{};
    };
    std::array<Slot, kSlots> slots_{};
    std::atomic<size_t> used_{0};
    Mutex adding_;  // serialises the filling of a new slot
};

struct Registry {
    Gauge connectionsOpen;
    Counter connectionsAccepted;
    Counter connectionsRefused;
    Gauge pipelinesOpen;
    Gauge streamsOpen;
    Counter audioInBytes;
    Counter audioInFrames;
    Counter transcriptsPartial;
    Counter transcriptsFinal;
    Counter captions;
    Counter errorMessages;
    Counter audioOutBytes;
    Counter streamRestarts;
    Counter audioDroppedBytes;
    Gauge sendQueueBytes;
    LatencyHistogram audioHandover;
    CallCounters awsCalls;
    // What vqxgated_build_info shows; string literals (kept by pointer), both or none.
    std::atomic<const char*> buildVersion{nullptr};
    std::atomic<const char*> buildRevision{nullptr};

    // Every figure in the Prometheus text format (version 0.0.4), with the process's own
    // figures (process_*: memory, CPU, descriptors, start time; and threads) read from /proc
    // at the call.
    std::string render() const;
};

// The process-wide registry; never destroyed, so late updates at exit stay safe.
Registry& registry();

// The monotonic clock in nanoseconds, the time base of the handover latency.
int64_t monotonicNanoseconds();

}  // namespace metrics
