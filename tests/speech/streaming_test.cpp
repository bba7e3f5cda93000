// The streaming call of a pipeline: start at the first push, one audio event per push,
// audio kept while no stream takes it, restarts after a back-off, no restart after a
// non-retryable end, the voice listing beside the stream, and the hand-over of a long
// stream to the next one.
#include "SpeechFixture.h"
#include "speech/ServiceState.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

using nlohmann::json;
using namespace speechtest;

namespace {

const json kNoTargets = {{"source", "en-US"}, {"targets", nullptr}};
const json kSpeaking = {{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}}}};

json withTranscribeSettings(const json& settings) {
    json configuration = baseConfiguration();
    configuration["settings"]["aws"]["transcribe"] = settings;
    return configuration;
}

std::string allAudio(FakeTranscribeCore& service) {
    std::string audio;
    for (size_t i = 0; i < service.callCount(); ++i) {
        audio += service.call(i)->stream.audio();
    }
    return audio;
}

// Polls for a condition that a pipeline's own thread brings about.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = kWaitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Streaming : public SpeechFixture {};

// "2024-05-01T13:45:07Z ->> "
bool isTimestampPrefix(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ ->> ";
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> debugAndWarnings(const RecordingLogger& log) {
    std::vector<std::string> texts;
    for (const LogLine& line : log.entries()) {
        if (line.level == ILogger::kDebug || line.level == ILogger::kWarning) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

TEST_F(Streaming, FirstPushStartsTheCallAndEveryPushIsOneEvent) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    log.clear();
    std::string bytes(641, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    push(pipeline, bytes);  // an odd byte count: the last byte is dropped
    EXPECT_EQ(debugAndWarnings(log), (std::vector<std::string>{"(re)starting stream transcription",
                                                               "we have a pcm stream", "pushPcm pushing - 320 samples"}));
    EXPECT_EQ(log.entries().front().tag, "PL.en-US");
    push(pipeline, "abcd");
    push(pipeline, "");
    flush(pipeline);

    std::shared_ptr<FakeCall> call = factory->transcribe(0)->call(0);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(factory->transcribe(0)->callCount(), 1u);
    EXPECT_EQ(call->stream.audio(), bytes.substr(0, 640) + "abcd");
    EXPECT_EQ(call->stream.events(), 2u);
    EXPECT_EQ(call->stream.flushes(), 2u);
    EXPECT_EQ(log.count(ILogger::kDebug, "pushPcm pushing - flushing"), 2u);

    stop(pipeline);  // ends the stream without waiting for the end of the call
    EXPECT_TRUE(call->stream.eof());
    destroy(pipeline);
}

// The stream starts at the first push, while the voices are still being listed; nothing
// pushed is lost and nothing waits for Polly.
TEST_F(Streaming, AudioFromTheFirstPushGoesOutWhileTheVoicesAreListed) {
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* pipeline = create(kSpeaking);
    start(pipeline);
    push(pipeline, "abcd");  // may come before the request is prepared: it is kept
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    push(pipeline, "efgh");
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    ASSERT_TRUE(service->waitForCalls(1));
    ASSERT_TRUE(eventually([&] { return service->call(0)->stream.audio() == "abcdefgh"; }));
    EXPECT_FALSE(log.has(ILogger::kWarning, "pushPcm no _pcmStream yet"));
    EXPECT_FALSE(pipeline->waitForVoices(0));  // still listing

    factory->releaseDescribe();
    EXPECT_TRUE(pipeline->waitForVoices(kWaitMs));
    destroy(pipeline);
}

TEST_F(Streaming, ErrorEventRestartsAtTheNextPush) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "aa");
    service->sendTranscript(0, partialEvent("a"));  // the service has taken up the audio
    service->sendError(0, serviceError("BadRequestException", "bad audio", false));
    service->drain();
    EXPECT_TRUE(log.has(ILogger::kDebug, "Received error: BadRequestException. with msg: bad audio"));
    EXPECT_TRUE(service->call(0)->stream.eof());
    EXPECT_EQ(service->callCount(), 1u);  // nothing restarts while nothing is pushed

    push(pipeline, "bb");
    ASSERT_EQ(service->callCount(), 2u);
    EXPECT_EQ(service->call(1)->stream.audio(), "bb");
    EXPECT_EQ(service->call(0)->stream.audio(), "aa");
    EXPECT_EQ(service->call(0)->stream.writesAfterEof(), 0u);
    destroy(pipeline);
}

TEST_F(Streaming, RetryableEndRestartsAtTheNextPush) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "aa");
    service->sendTranscript(0, partialEvent("a"));
    service->endCall(0, serviceError("ThrottlingException", "slow down", true));
    service->drain();
    EXPECT_TRUE(log.has(ILogger::kDebug, "_transcribeResponseHandler called"));
    EXPECT_TRUE(log.has(ILogger::kWarning, "_transcribeResponseHandler ShouldRetry"));
    EXPECT_FALSE(log.has(ILogger::kDebug, "_transcribeResponseHandler non-retryable outcome"));
    push(pipeline, "bb");
    ASSERT_EQ(service->callCount(), 2u);
    EXPECT_EQ(service->call(1)->stream.audio(), "bb");
    destroy(pipeline);
}

// A non-retryable failure ends the pipeline's transcription for good, quietly: later
// pushes are neither written nor logged one by one. A clean end that the pipeline did not
// ask for (the service's time limit) is replaced by a new stream.
TEST_F(Streaming, EndsOfTheCallThatAreNotRetried) {
    struct Case {
        const char* name;
        awswire::Outcome<awswire::NoResult> end;
        size_t calls;  // after the next push
    };
    const Case cases[] = {
        {"non-retryable", serviceError("BadRequestException", "no", false), 1},
        {"clean", awswire::NoResult{}, 2},
    };
    size_t created = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
        std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(created++);
        push(pipeline, "aa");
        service->sendTranscript(0, partialEvent("a"));
        service->endCall(0, c.end);
        service->drain();
        EXPECT_TRUE(log.has(ILogger::kDebug, "_transcribeResponseHandler non-retryable outcome"));
        EXPECT_TRUE(service->call(0)->stream.eof());
        const size_t linesBefore = log.entries().size();
        push(pipeline, "bb");
        push(pipeline, "cc");
        EXPECT_EQ(service->callCount(), c.calls);
        EXPECT_EQ(service->call(0)->stream.writesAfterEof(), 0u);
        if (c.calls == 1) {
            EXPECT_EQ(log.entries().size(), linesBefore);
            EXPECT_EQ(log.count(ILogger::kError, "transcribe StartStreamTranscription failed: BadRequestException (HTTP 400): no"), 1u);
        } else {
            EXPECT_EQ(service->call(1)->stream.audio(), "bbcc");
            EXPECT_TRUE(log.texts(ILogger::kError).empty());
        }
        destroy(pipeline);
    }
}

// An error event and then a retryable end of the same call ask for one restart only, and
// an end that arrives after the next call started leaves that call's stream alone.
TEST_F(Streaming, LateEndOfAnEarlierCallLeavesTheCurrentStreamAlone) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "aa");
    service->sendTranscript(0, partialEvent("a"));
    service->sendError(0, serviceError("InternalFailureException", "oops", true));
    service->drain();
    push(pipeline, "bb");  // starts the second call
    service->endCall(0, serviceError("InternalFailureException", "oops", true));
    service->drain();
    EXPECT_TRUE(log.has(ILogger::kWarning, "_transcribeResponseHandler ShouldRetry"));
    push(pipeline, "cc");
    EXPECT_EQ(service->callCount(), 2u);
    EXPECT_FALSE(service->call(1)->stream.eof());
    EXPECT_EQ(service->call(1)->stream.audio(), "bbcc");
    destroy(pipeline);
}

// A failed voice listing costs the pipeline its audio, never its transcription.
TEST_F(Streaming, CatalogueFailureLeavesTranscriptionRunning) {
    factory->behaviour().describeFails = true;
    testing::internal::CaptureStderr();
    AwsServices::Pipeline* pipeline = startPrepared(kSpeaking);
    EXPECT_FALSE(pipeline->waitForVoices(kWaitMs));
    // One line for the operator; no dump of the response on standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.texts(ILogger::kError),
              std::vector<std::string>{"polly DescribeVoices failed: AccessDeniedException (HTTP 403): denied"});
    EXPECT_EQ(log.texts(ILogger::kFatal), std::vector<std::string>{});
    EXPECT_TRUE(isTimestampPrefix(AwsServices::timestampPrefix()));
    EXPECT_TRUE(log.has(ILogger::kDebug, "loadSynVoices loaded 0 voices"));
    push(pipeline, "aa");
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    ASSERT_EQ(service->callCount(), 1u);
    EXPECT_EQ(service->call(0)->stream.audio(), "aa");
    service->sendTranscript(0, finalEvent("hello"));
    service->drain();
    // The caption goes out; the audio cannot.
    ASSERT_TRUE(outputs.waitForCount(2));
    EXPECT_TRUE(log.has(ILogger::kDebug, "failed to synthesize [[de] hello]"));
    destroy(pipeline);

    // A pipeline that never speaks never lists the voices; the next one that speaks tries again.
    AwsServices::Pipeline* silent = startPrepared(kNoTargets);
    EXPECT_FALSE(silent->waitForVoices(kWaitMs));
    EXPECT_EQ(factory->behaviour().describeCount, 1u);
    destroy(silent);
    factory->behaviour().describeFails = false;
    AwsServices::Pipeline* next = startPrepared(kSpeaking);
    EXPECT_TRUE(next->waitForVoices(kWaitMs));
    EXPECT_TRUE(log.has(ILogger::kDebug, "loadSynVoices loaded 6 voices"));
    destroy(next);
}

TEST_F(Streaming, PipelinesStartingTogetherShareOneCatalogueLoad) {
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* first = create(kSpeaking);
    AwsServices::Pipeline* second = create({{"source", "de-DE"}, {"targets", {{{"language", "en-US"}}}}});
    start(first);
    start(second);
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    factory->releaseDescribe();
    EXPECT_TRUE(first->waitForVoices(kWaitMs));
    EXPECT_TRUE(second->waitForVoices(kWaitMs));
    EXPECT_EQ(factory->behaviour().describeCount, 1u);
    EXPECT_EQ(log.count(ILogger::kDebug, "loadSynVoices loaded 6 voices"), 1u);
    destroy(first);
    destroy(second);
}

TEST_F(Streaming, StopDuringTheVoiceListingEndsEverything) {
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* pipeline = create(kSpeaking);
    start(pipeline);
    push(pipeline, "aa");
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    destroy(pipeline);  // the listing is still blocked; the stop cancels it
    EXPECT_EQ(factory->liveClients(), 0);
}

// Retryable ends in a row: the first restart at once, the next ones after a growing delay,
// each on its own when the delay is over (the client pushes nothing more); the audio pushed
// meanwhile reaches the next stream whole and in order.
TEST_F(Streaming, RestartsBackOffAndKeepTheAudio) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    std::string pushed;
    auto pushMore = [&](const std::string& bytes) {
        push(pipeline, bytes);
        pushed += bytes;
    };
    pushMore("a0");
    std::vector<Clock::duration> gaps;
    for (size_t call = 0; call < 4; ++call) {
        service->sendTranscript(call, partialEvent("a"));  // so no audio is sent again
        const Clock::time_point ended = Clock::now();
        service->endCall(call, serviceError("ThrottlingException", "slow down", true));
        service->drain();
        pushMore(std::string("b") + char('0' + call));
        pushMore(std::string("c") + char('0' + call));
        ASSERT_TRUE(service->waitForCalls(call + 2));
        gaps.push_back(Clock::now() - ended);
    }
    ASSERT_TRUE(eventually([&] { return allAudio(*service) == pushed; })) << allAudio(*service);
    EXPECT_LT(gaps[0], std::chrono::milliseconds(75));   // at once
    EXPECT_GE(gaps[1], std::chrono::milliseconds(75));   // 100 ms less jitter
    EXPECT_GE(gaps[2], std::chrono::milliseconds(150));  // 200 ms less jitter
    EXPECT_GE(gaps[3], std::chrono::milliseconds(300));  // 400 ms less jitter
    // Each call delivered before it failed, so each failure starts an episode of its own.
    EXPECT_EQ(log.count(ILogger::kError,
                        "transcribe StartStreamTranscription failed: ThrottlingException (HTTP 500): slow down (retrying)"),
              4u);
    destroy(pipeline);
}

// Audio that went into a stream which then failed without giving anything back (refused,
// silent) goes to the next stream again, before what came after it; the restart does not
// wait for another push. Once a stream has delivered, its audio is the service's.
TEST_F(Streaming, AudioOfAStreamThatNeverAnsweredGoesToTheNextStream) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "aa");
    push(pipeline, "bb");
    service->endCall(0, serviceError("ServiceUnavailableException", "busy", true));
    ASSERT_TRUE(service->waitForCalls(2));
    push(pipeline, "cc");
    EXPECT_EQ(service->call(1)->stream.audio(), "aabbcc");

    service->sendTranscript(1, partialEvent("a"));
    service->drain();
    push(pipeline, "dd");
    service->endCall(1, serviceError("ServiceUnavailableException", "busy", true));
    service->drain();
    push(pipeline, "ee");
    ASSERT_TRUE(service->waitForCalls(3));
    EXPECT_EQ(service->call(2)->stream.audio(), "ee");
    destroy(pipeline);
}

// Audio beyond the buffer's bound is dropped oldest first, with one warning when the
// episode starts and one when audio flows again; the newest audio goes out.
TEST_F(Streaming, BufferKeepsTheNewestAudioWithinItsBound) {
    reconfigure(withTranscribeSettings({{"audioBufferSecs", 0.1}}));  // 1600 bytes
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "xx");
    service->call(0)->stream.setRefusing(true);  // e.g. the network does not take the stream
    std::string pushed;
    for (int i = 0; i < 30; ++i) {
        const std::string frame(100, static_cast<char>('A' + i % 26));
        push(pipeline, frame);
        pushed += frame;
    }
    EXPECT_EQ(log.count(ILogger::kWarning, "the stream refuses audio: keeping 100 bytes until it takes them again"), 1u);
    EXPECT_EQ(log.count(ILogger::kWarning, "no stream takes audio: dropping the oldest beyond 0.1 s"), 1u);
    service->call(0)->stream.setRefusing(false);
    ASSERT_TRUE(eventually([&] { return service->call(0)->stream.audio().size() == 2 + 1600; }));
    EXPECT_EQ(service->call(0)->stream.audio(), "xx" + pushed.substr(pushed.size() - 1600));
    EXPECT_TRUE(log.has(ILogger::kWarning, "audio flows again; 1400 bytes of the oldest audio were dropped"));
    factory->releaseDescribe();
    destroy(pipeline);
}

// Records what a pipeline asks of its feeder (calls come on the pipeline's loop).
struct RecordingFlow : AwsServices::PipelineInputFlow {
    std::atomic<int> pauses{0};
    std::atomic<int> resumes{0};
    void pauseInput() override { ++pauses; }
    void resumeInput() override { ++resumes; }
};

size_t countContaining(const std::vector<Output>& outputs, const std::string& part) {
    return std::count_if(outputs.begin(), outputs.end(),
                         [&](const Output& o) { return o.bytes.find(part) != std::string::npos; });
}

// While a stream takes audio, a full backlog holds the feeder back instead of dropping
// anything, until the pacer has written it down below half; every byte reaches the stream
// in order.
TEST_F(Streaming, AFullBacklogHoldsTheFeederBackWhileAStreamTakesAudio) {
    reconfigure(withTranscribeSettings({{"audioBufferSecs", 0.1}}));  // 1600 bytes
    RecordingFlow flow;
    AwsServices::Pipeline* pipeline = create(kNoTargets);
    loop.run([&] { pipeline->setInputFlow(&flow); });
    start(pipeline);
    ASSERT_TRUE(pipeline->waitUntilPrepared(kWaitMs));
    std::string pushed;
    // The first push starts the stream, the first second goes at once (the pacer's burst),
    // the rest waits for the pacer.
    loop.run([&] {
        for (const std::string& chunk : {std::string(2, 'x'), std::string(15998, 'a'), std::string(600, 'b'),
                                         std::string(600, 'c'), std::string(400, 'd')}) {
            pipeline->pushPcm(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), 0, 0);
            pushed += chunk;
        }
    });
    EXPECT_EQ(flow.pauses.load(), 1);
    EXPECT_EQ(flow.resumes.load(), 0);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    // 400 bytes left after two paced chunks (about 40 ms): under half the bound.
    ASSERT_TRUE(eventually([&] { return flow.resumes.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return service->call(0)->stream.audio() == pushed; }));
    EXPECT_EQ(flow.pauses.load(), 1);
    EXPECT_EQ(log.count(ILogger::kWarning,
                        "the stream takes audio more slowly than it comes: holding the client back beyond 0.1 s"),
              1u);
    EXPECT_FALSE(log.has(ILogger::kWarning, "no stream takes audio: dropping the oldest beyond 0.1 s"));
    destroy(pipeline);
}

// While no stream takes audio (a restart's back-off) the oldest audio goes, whatever the
// feeder; a client that asked for errors learns the count once the episode is over, once.
TEST_F(Streaming, AudioDroppedDuringAnOutageIsToldOncePerEpisode) {
    reconfigure(withTranscribeSettings({{"audioBufferSecs", 0.1}}));  // 1600 bytes
    RecordingFlow flow;
    AwsServices::Pipeline* pipeline = create({{"source", "en-US"}, {"wantErrors", true}, {"targets", nullptr}});
    loop.run([&] { pipeline->setInputFlow(&flow); });
    start(pipeline);
    ASSERT_TRUE(pipeline->waitUntilPrepared(kWaitMs));
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    const std::string expected = json({{"type", "error"},
                                       {"service", "transcribe"},
                                       {"error", "AudioDropped"},
                                       {"message", "1400 bytes of the oldest audio were dropped while no stream took audio"},
                                       {"retrying", true}})
                                     .dump();
    // A stream that delivered and then failed: the first restart comes at the next push,
    // the next ones after a back-off, during which nothing takes audio.
    const auto failCall = [&](size_t n) {
        service->sendTranscript(n, partialEvent("a"));
        service->endCall(n, serviceError("ServiceUnavailableException", "busy", true));
        service->drain();
    };
    push(pipeline, "aa");
    ASSERT_TRUE(service->waitForCalls(1));
    failCall(0);
    push(pipeline, "bb");
    ASSERT_TRUE(service->waitForCalls(2));
    failCall(1);
    for (size_t episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE(episode);
        const size_t down = service->callCount();
        std::string pushed;
        loop.run([&] {  // in one turn, so the back-off cannot end in between
            for (int i = 0; i < 30; ++i) {
                const std::string frame(100, static_cast<char>('A' + i % 26));
                pipeline->pushPcm(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), 0, 0);
                pushed += frame;
            }
        });
        ASSERT_TRUE(service->waitForCalls(down + 1));  // after the back-off, by itself
        ASSERT_TRUE(eventually([&] { return service->call(down)->stream.audio() == pushed.substr(1400); }));
        ASSERT_TRUE(eventually([&] { return countContaining(outputs.outputs(), "AudioDropped") == episode + 1; }));
        failCall(down);
    }
    EXPECT_EQ(flow.pauses.load(), 0);
    EXPECT_EQ(log.count(ILogger::kWarning, "no stream takes audio: dropping the oldest beyond 0.1 s"), 2u);
    EXPECT_EQ(log.count(ILogger::kWarning, "audio flows again; 1400 bytes of the oldest audio were dropped"), 2u);
    std::vector<std::string> told;
    for (const Output& output : outputs.outputs()) {
        if (output.bytes.find("AudioDropped") != std::string::npos) told.push_back(output.bytes);
    }
    EXPECT_EQ(told, std::vector<std::string>(2, expected));
    destroy(pipeline);
}

// A backlog goes out paced: the first second at once, the rest no faster than twice real
// time. A push that finds nothing queued goes straight into the stream.
TEST_F(Streaming, BacklogIsPacedButLiveAudioIsNot) {
    AwsServices::Pipeline* pipeline = create(kNoTargets);
    const std::string backlog(3 * 16000, 'p');  // 3 s, pushed before the stream is up
    push(pipeline, backlog);
    const Clock::time_point started = Clock::now();
    start(pipeline);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    ASSERT_TRUE(service->waitForCalls(1));
    ASSERT_TRUE(eventually([&] { return service->call(0)->stream.audio().size() == backlog.size(); }));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(service->call(0)->stream.events(), 3u);  // events of at most one second
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    push(pipeline, std::string(320, 'l'));
    EXPECT_EQ(service->call(0)->stream.audio().size(), backlog.size() + 320);
    destroy(pipeline);
}

// Past the look-out point a final result hands the audio over to a new stream: the old one
// gets its end frame right after that result and no audio is sent twice; without a final
// result the hand-over happens anyway before the limit.
TEST_F(Streaming, LongStreamIsReplacedAfterAFinalResult) {
    reconfigure(withTranscribeSettings({{"maxStreamSecs", 1.0}}));  // look from 0.75 s, switch by 0.9375 s
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "a1");
    service->sendTranscript(0, finalEvent("early"));  // too early: no hand-over
    service->drain();
    push(pipeline, "a2");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(service->callCount(), 1u);
    service->sendTranscript(0, partialEvent("late"));  // a partial result is no pause
    service->drain();
    EXPECT_FALSE(service->call(0)->stream.eof());
    service->sendTranscript(0, finalEvent("late"));
    service->drain();
    EXPECT_TRUE(service->call(0)->stream.eof());
    push(pipeline, "b1");
    ASSERT_TRUE(service->waitForCalls(2));
    push(pipeline, "b2");
    EXPECT_EQ(service->call(0)->stream.audio(), "a1a2");
    EXPECT_EQ(service->call(1)->stream.audio(), "b1b2");
    service->endCall(0, awswire::NoResult{});  // the old stream finishes: no restart, no failure
    service->drain();
    EXPECT_EQ(service->callCount(), 2u);
    EXPECT_TRUE(log.texts(ILogger::kError).empty());

    // No final result at all: replaced just before the limit; the next push starts the next.
    ASSERT_TRUE(eventually([&] { return service->call(1)->stream.eof(); }, 3000));
    push(pipeline, "c1");
    ASSERT_EQ(service->callCount(), 3u);
    EXPECT_EQ(service->call(2)->stream.audio(), "c1");
    destroy(pipeline);
}

// The results of a replaced stream go out before its successor's: the successor's wait
// until the old stream has finished, or, when it never does, until the response time-out
// (with a warning); nothing waits on the loop meanwhile.
TEST_F(Streaming, ResultsOfAReplacedStreamComeBeforeItsSuccessors) {
    reconfigure(withTranscribeSettings({{"maxStreamSecs", 1.0}, {"responseTimeoutSecs", 1.0}}));
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    const auto texts = [&] {
        std::vector<std::string> result;
        for (const Output& output : outputs.outputs()) result.push_back(json::parse(output.bytes).value("text", ""));
        return result;
    };
    // Hands stream n over to the next one with a final result past its look-out point.
    const auto handOver = [&](size_t n, const std::string& push1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        service->sendTranscript(n, finalEvent("last of " + std::to_string(n)));
        service->drain();
        push(pipeline, push1);
        ASSERT_TRUE(service->waitForCalls(n + 2));
    };
    push(pipeline, "a1");
    handOver(0, "b1");
    service->sendTranscript(1, finalEvent("new"));  // held: stream 0 has not finished
    service->sendTranscript(0, finalEvent("tail"));
    service->drain();
    EXPECT_EQ(texts(), (std::vector<std::string>{" last of 0", " tail"}));
    service->endCall(0, awswire::NoResult{});
    service->drain();
    EXPECT_EQ(texts(), (std::vector<std::string>{" last of 0", " tail", " new"}));
    EXPECT_FALSE(log.has(ILogger::kWarning, "a replaced stream has not finished: its last results may come late"));

    handOver(1, "c1");
    service->sendTranscript(2, finalEvent("newer"));  // stream 1 never finishes
    service->drain();
    EXPECT_EQ(texts().size(), 4u);
    ASSERT_TRUE(log.waitFor(ILogger::kWarning, "a replaced stream has not finished: its last results may come late"));
    ASSERT_TRUE(outputs.waitForCount(5));
    EXPECT_EQ(texts().back(), " newer");
    destroy(pipeline);
}

// An error event is reported once as a failure that is being retried, and the restarted
// stream delivers.
TEST_F(Streaming, ErrorEventIsReportedOnceAndHealedByARestart) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "aa");
    service->sendError(0, serviceError("InternalFailureException", "oops", true));
    service->drain();
    EXPECT_EQ(log.count(ILogger::kError, "transcribe StartStreamTranscription failed: InternalFailureException (HTTP 500): oops (retrying)"),
              1u);
    ASSERT_TRUE(service->waitForCalls(2));  // at once: it has the unanswered audio
    service->sendTranscript(1, partialEvent("hi"));
    service->drain();
    ASSERT_TRUE(outputs.waitForCount(1));
    destroy(pipeline);
}

}  // namespace
