// The timing rules of a pipeline's transcription streams: the settings read from the
// configuration, the back-off between restarts, and when a long stream is handed over to
// the next one. Plain values with the clock passed in; the pipeline owns them and guards
// them with its stream lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

#include <nlohmann/json.hpp>

namespace AwsServices {

using StreamClock = std::chrono::steady_clock;

// settings.aws.transcribe.* (and the pipeline's other timing keys) of the configuration
// file; a missing member, a value of the wrong type or one out of range keeps its default.
struct StreamSettings {
    // Audio kept while no stream takes it (before the first stream is up, during a restart).
    double audioBufferSecs = 10;
    // A stream without the service's response headers this long after its start has failed.
    double responseTimeoutSecs = 10;
    // The longest the service lets one stream last; the pipeline moves to a new stream before.
    double maxStreamSecs = 14400;
    // settings.aws.polly.voicesTimeoutSecs: the longest a pipeline's speech (and every result
    // behind it) waits for the voice listing; then its clips are given up until the listing ends.
    double voicesTimeoutSecs = 3;

    static StreamSettings fromConfiguration(const nlohmann::json& configuration);
};

// 16-bit mono PCM at the pipeline's 8000 Hz.
constexpr size_t kAudioBytesPerSecond = 16000;
// The service takes audio events of at most one second each.
constexpr size_t kMaxAudioEventBytes = kAudioBytesPerSecond;
// A backlog goes out at most this many times faster than real time, after a first burst.
constexpr double kMaxAudioRate = 2.0;
constexpr size_t kAudioBurstBytes = kAudioBytesPerSecond;

// The delay before each restart after a retryable end: the first at once, then from 100 ms
// doubling up to 5 s, each with up to a quarter taken off at random so that pipelines that
// failed together do not come back together. A stream that lived 30 s starts the count anew.
class RestartBackoff {
public:
    explicit RestartBackoff(uint32_t seed = std::random_device{}()) : random_(seed) {}

    // The stream that just ended lived for lifetime (zero when it never came up).
    StreamClock::duration nextDelay(StreamClock::duration lifetime);
    unsigned failures() const { return failures_; }

    static constexpr std::chrono::milliseconds kFirstDelay{100};
    static constexpr std::chrono::milliseconds kMaxDelay{5000};
    static constexpr std::chrono::seconds kHealthyLifetime{30};

private:
    unsigned failures_ = 0;
    std::minstd_rand random_;
};

// When a stream of the given age should be replaced: from lookFrom on, right after its next
// final result; at the latest at switchBy. The search starts a minute before the service's
// limit (a quarter of a short test limit before it).
struct RolloverTimes {
    StreamClock::duration lookFrom;
    StreamClock::duration switchBy;

    static RolloverTimes forLimit(double maxStreamSecs);
};

}  // namespace AwsServices
