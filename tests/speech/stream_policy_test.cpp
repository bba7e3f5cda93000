// The pieces of a pipeline's stream timing, without threads: the audio backlog and its
// bound, the pacer, the restart back-off, the hand-over times and the settings.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "shared/Metrics.h"
#include "speech/AudioBacklog.h"
#include "speech/StreamPolicy.h"

using namespace AwsServices;
using namespace std::chrono_literals;

namespace {

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void pushText(AudioBacklog& backlog, const std::string& bytes, size_t expectDropped) {
    EXPECT_EQ(backlog.push(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), expectDropped) << bytes;
}

std::string drain(AudioBacklog& backlog, size_t maxChunk) {
    std::string all;
    while (!backlog.empty()) {
        all += text(backlog.takeFront(maxChunk)) + "|";
    }
    return all;
}

TEST(AudioBacklogTest, KeepsPushesAsChunksAndDropsTheOldestWholeSamples) {
    AudioBacklog backlog(8);
    pushText(backlog, "aabb", 0);
    pushText(backlog, "cc", 0);
    pushText(backlog, "dddd", 2);  // the oldest sample goes, mid-chunk
    EXPECT_EQ(backlog.bytes(), 8u);
    EXPECT_EQ(drain(backlog, 100), "bb|cc|dddd|");

    pushText(backlog, "0123456789ab", 4);  // larger than the bound: its newest part stays
    EXPECT_EQ(drain(backlog, 3), "456|789|ab|");
    EXPECT_EQ(backlog.bytes(), 0u);
}

TEST(AudioBacklogTest, ARefusedChunkGoesBackInFront) {
    AudioBacklog backlog(6);
    pushText(backlog, "aa", 0);
    pushText(backlog, "bb", 0);
    std::vector<uint8_t> first = backlog.takeFront(16);
    backlog.pushFront(std::move(first));
    EXPECT_EQ(backlog.frontSize(16), 2u);
    pushText(backlog, "cc", 0);
    pushText(backlog, "dd", 2);
    EXPECT_EQ(drain(backlog, 16), "bb|cc|dd|");
}

TEST(AudioBacklogTest, EarlierAudioGoesInFrontWithinTheBound) {
    AudioBacklog backlog(8);
    AudioBacklog earlier(8);
    pushText(earlier, "aabb", 0);
    pushText(earlier, "cc", 0);
    pushText(backlog, "dddd", 0);
    EXPECT_EQ(backlog.prepend(earlier), 2u);  // 10 bytes against a bound of 8: the oldest 2 go
    EXPECT_TRUE(earlier.empty());
    EXPECT_EQ(earlier.bytes(), 0u);
    EXPECT_EQ(drain(backlog, 100), "bb|cc|dddd|");
}

// Each chunk keeps the time it was pushed through being cut, put back, moved in front by
// prepend or dropped in part, so the hand-over latency is measured from the right push.
TEST(AudioBacklogTest, ChunksKeepTheirArrivalTimes) {
    const auto pushAt = [](AudioBacklog& backlog, const std::string& bytes) {
        pushText(backlog, bytes, 0);
        std::this_thread::sleep_for(2ms);  // distinct, increasing times
    };
    AudioBacklog earlier(100);
    pushAt(earlier, "ee");
    AudioBacklog backlog(100);
    pushAt(backlog, "aaaa");
    pushAt(backlog, "bb");
    std::vector<int64_t> times;
    const auto take = [&](size_t maxChunk) {
        const std::string bytes = text(backlog.takeFront(maxChunk));
        times.push_back(backlog.takenArrivalNs());
        return bytes;
    };
    EXPECT_EQ(take(2), "aa");   // cut: the rest keeps the time
    EXPECT_EQ(take(100), "aa");
    EXPECT_EQ(times[0], times[1]);
    std::vector<uint8_t> refused = backlog.takeFront(100);
    times.push_back(backlog.takenArrivalNs());
    backlog.pushFront(std::move(refused));  // a refused chunk goes back with its time
    EXPECT_EQ(take(100), "bb");
    EXPECT_EQ(times[2], times[3]);
    EXPECT_GT(times[2], times[0]);

    pushAt(backlog, "cc");
    EXPECT_EQ(backlog.prepend(earlier), 0u);
    EXPECT_EQ(take(100), "ee");
    EXPECT_LT(times[4], times[0]);  // pushed first of all
    EXPECT_EQ(take(100), "cc");
    EXPECT_GT(times[5], times[3]);

    // Dropping the oldest drops their times too: what stays keeps its own.
    AudioBacklog bounded(4);
    pushAt(bounded, "xx");
    const int64_t afterX = metrics::monotonicNanoseconds();
    pushAt(bounded, "yy");
    pushText(bounded, "zz", 2);  // "xx" goes
    EXPECT_EQ(text(bounded.takeFront(100)), "yy");
    const int64_t yTime = bounded.takenArrivalNs();
    EXPECT_GT(yTime, afterX);
    EXPECT_EQ(text(bounded.takeFront(100)), "zz");
    EXPECT_GT(bounded.takenArrivalNs(), yTime);
}

TEST(AudioPacerTest, BurstThenRate) {
    const AudioPacer::Clock::time_point t0{};
    AudioPacer pacer(1000, 500);  // 1000 bytes/s, bursts of 500
    pacer.reset(t0);
    AudioPacer::Clock::time_point when{};
    EXPECT_TRUE(pacer.allows(500, t0));
    pacer.consume(500);
    EXPECT_FALSE(pacer.allows(100, t0, &when));
    EXPECT_NEAR(std::chrono::duration<double>(when - t0).count(), 0.1, 0.001);
    EXPECT_TRUE(pacer.allows(100, t0 + 100ms));
    pacer.consume(100);
    // Never more than the burst after a long pause; a chunk larger than the burst waits
    // for a full bucket.
    EXPECT_TRUE(pacer.allows(2000, t0 + 10s));
    pacer.consume(2000);
    EXPECT_FALSE(pacer.allows(1, t0 + 10s + 1000ms));
    EXPECT_TRUE(pacer.allows(1, t0 + 10s + 1600ms));
}

TEST(RestartBackoffTest, FirstAtOnceThenDoublingToTheCapWithJitter) {
    struct Step {
        StreamClock::duration lifetime;
        std::chrono::milliseconds base;  // the delay is within [3/4 base, base]
    };
    const Step steps[] = {
        {0s, 0ms},       {0s, 100ms},     {1s, 200ms},     {0s, 400ms},    {0s, 800ms},
        {0s, 1600ms},    {0s, 3200ms},    {29s, 5000ms},   {0s, 5000ms},
        {30s, 0ms},      // a stream that lived 30 s starts the count anew
        {0s, 100ms},
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        RestartBackoff backoff(seed);
        for (const Step& step : steps) {
            const auto delay = backoff.nextDelay(step.lifetime);
            EXPECT_LE(delay, step.base) << seed;
            EXPECT_GE(delay, step.base * 3 / 4) << seed;
        }
    }
}

TEST(StreamPolicyTest, HandOverTimesScaleWithTheLimit) {
    const RolloverTimes service = RolloverTimes::forLimit(14400);
    EXPECT_EQ(service.lookFrom, std::chrono::seconds(14400 - 60));
    EXPECT_EQ(service.switchBy, std::chrono::seconds(14400 - 5));
    const RolloverTimes test = RolloverTimes::forLimit(4);
    EXPECT_EQ(test.lookFrom, std::chrono::milliseconds(3000));
    EXPECT_EQ(test.switchBy, std::chrono::milliseconds(3750));
}

TEST(StreamPolicyTest, SettingsKeepTheirDefaultsForBadValues) {
    using nlohmann::json;
    auto read = [](const json& transcribe) {
        return StreamSettings::fromConfiguration({{"settings", {{"aws", {{"transcribe", transcribe}}}}}});
    };
    const StreamSettings defaults = StreamSettings::fromConfiguration(json::object());
    EXPECT_EQ(defaults.audioBufferSecs, 10);
    EXPECT_EQ(defaults.responseTimeoutSecs, 10);
    EXPECT_EQ(defaults.maxStreamSecs, 14400);
    const StreamSettings set = read({{"audioBufferSecs", 2.5}, {"responseTimeoutSecs", 1}, {"maxStreamSecs", 4}});
    EXPECT_EQ(set.audioBufferSecs, 2.5);
    EXPECT_EQ(set.responseTimeoutSecs, 1);
    EXPECT_EQ(set.maxStreamSecs, 4);
    const StreamSettings bad = read({{"audioBufferSecs", "5"}, {"responseTimeoutSecs", 0}, {"maxStreamSecs", -1}});
    EXPECT_EQ(bad.audioBufferSecs, 10);
    EXPECT_EQ(bad.responseTimeoutSecs, 10);
    EXPECT_EQ(bad.maxStreamSecs, 14400);
    EXPECT_EQ(read("not an object").maxStreamSecs, 14400);

    // The speech's wait for the voice listing is read from the polly section.
    const auto voices = [](const json& value) {
        return StreamSettings::fromConfiguration({{"settings", {{"aws", {{"polly", {{"voicesTimeoutSecs", value}}}}}}}})
            .voicesTimeoutSecs;
    };
    EXPECT_EQ(defaults.voicesTimeoutSecs, 3);
    EXPECT_EQ(voices(0.5), 0.5);
    for (const json& badValue : {json(0), json(-2), json("5"), json(nullptr)}) {
        EXPECT_EQ(voices(badValue), 3) << badValue;
    }
}

}  // namespace
