/*
 * Holds the timing rules for transcription streams. It reads the configured seconds, each checked
 * against its own minimum, and computes the delay before a stream restart from recent failures. It
 * also computes the two times at which a long-lived stream is replaced. Only RestartBackoff keeps
 * state, a failure count and a random engine, across calls.
 */
#include "speech/StreamPolicy.h"

#include <algorithm>

#include "speech/ReadingRules.h"

namespace AwsServices {
namespace {

// The default stays unless the key is present, numeric and at least minimum: maxStreamSecs 0.5 is
// ignored, while maxStreamSecs 2 is taken.
void readSeconds(const nlohmann::json* section, const char* key, double minimum, double& value) {
    if (section == nullptr || !section->is_object()) {
        return;
    }
    auto member = section->find(key);
    if (member != section->end() && member->is_number() && member->get<double>() >= minimum) {
        value = member->get<double>();
    }
}

std::chrono::milliseconds millis(double seconds) {
    // The cast truncates, so 0.1234 s becomes 123 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace

StreamSettings StreamSettings::fromConfiguration(const nlohmann::json& configuration) {
    StreamSettings settings;
    const nlohmann::json* section = findMember(configuration, {"settings", "aws", "transcribe"});
    readSeconds(section, "audioBufferSecs", 0.1, settings.audioBufferSecs);
    readSeconds(section, "responseTimeoutSecs", 0.1, settings.responseTimeoutSecs);
    readSeconds(section, "maxStreamSecs", 1, settings.maxStreamSecs);
    readSeconds(findMember(configuration, {"settings", "aws", "polly"}), "voicesTimeoutSecs", 0.1,
                settings.voicesTimeoutSecs);
    return settings;
}

StreamClock::duration RestartBackoff::nextDelay(StreamClock::duration lifetime) {
    // A stream that lived long enough wipes the failure history, so its restart is treated as the
    // first one.
    if (lifetime >= kHealthyLifetime) {
        failures_ = 0;
    }
    const unsigned failure = failures_++;
    // The first restart after a reset happens at once.
    if (failure == 0) {
        return StreamClock::duration::zero();
    }
    // Failure n waits kFirstDelay·2^(n−1), so failure 3 waits four times kFirstDelay. The cap of
    // 16 keeps the shift inside int.
    const unsigned doublings = std::min(failure - 1, 16u);
    const auto base = std::min<std::chrono::milliseconds>(kFirstDelay * (1 << doublings), kMaxDelay);
    std::uniform_int_distribution<int64_t> jitter(0, base.count() / 4);
    // Up to a quarter is subtracted at random, so the delay never exceeds base.
    return base - std::chrono::milliseconds(jitter(random_));
}

RolloverTimes RolloverTimes::forLimit(double maxStreamSecs) {
    const auto limit = millis(maxStreamSecs);
    // For 14400 s the margin is 60 s and the spare is 5 s, giving {14340 s, 14395 s}. For 20 s the
    // margin is 5 s and the spare is 1.25 s, giving {15 s, 18.75 s}.
    const auto margin = std::min<std::chrono::milliseconds>(std::chrono::minutes(1), limit / 4);
    // The hard switch leaves the old stream a quarter of the margin (at most 5 s) to give
    // its last results before the service ends it.
    const auto spare = std::min<std::chrono::milliseconds>(std::chrono::seconds(5), margin / 4);
    return RolloverTimes{limit - margin, limit - spare};
}

}  // namespace AwsServices
