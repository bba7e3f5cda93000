// The streaming call of a pipeline: lazy start on the first push, one audio event per
// push, restart after an error event or a retryable end, no restart (and dropped pushes)
// after a non-retryable end, and the voice catalogue that gates the first start.
#include "SpeechFixture.h"

#include <cctype>

using nlohmann::json;
using namespace speechtest;

namespace {

const json kNoTargets = {{"source", "en-US"}, {"targets", nullptr}};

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
    for (const LogLine& line : log.lines()) {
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
    EXPECT_EQ(log.lines().front().tag, "PL.en-US");
    push(pipeline, "abcd");
    push(pipeline, "");
    pipeline->pushPcm(nullptr, 10, 0, 0);

    std::shared_ptr<FakeCall> call = factory->transcribe(0)->call(0);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(factory->transcribe(0)->callCount(), 1u);
    EXPECT_EQ(call->stream.audio(), bytes.substr(0, 640) + "abcd");
    EXPECT_EQ(call->stream.events(), 2u);
    EXPECT_EQ(call->stream.flushes(), 2u);
    EXPECT_EQ(log.count(ILogger::kDebug, "pushPcm pushing - flushing"), 2u);

    pipeline->stop();  // ends the stream without waiting for the end of the call
    EXPECT_TRUE(call->stream.eof());
    pipeline->setUserData(nullptr);
    AwsServices::destroyPipeline(pipeline);
}

TEST_F(Streaming, PushesBeforeThePreparationAreDropped) {
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* pipeline = create(kNoTargets);
    pipeline->start();
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    push(pipeline, "abcd");
    EXPECT_EQ(log.count(ILogger::kWarning, "pushPcm no _pcmStream yet"), 1u);
    EXPECT_EQ(factory->transcribe(0)->callCount(), 0u);

    factory->releaseDescribe();
    ASSERT_TRUE(pipeline->waitUntilPrepared(kWaitMs));
    push(pipeline, "efgh");
    ASSERT_EQ(factory->transcribe(0)->callCount(), 1u);
    EXPECT_EQ(factory->transcribe(0)->call(0)->stream.audio(), "efgh");
    destroy(pipeline);
}

TEST_F(Streaming, ErrorEventRestartsAtTheNextPush) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "aa");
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

TEST_F(Streaming, NonRetryableEndStopsTheStreamForGood) {
    const awswire::Outcome<awswire::NoResult> ends[] = {awswire::NoResult{},
                                                        serviceError("BadRequestException", "no", false)};
    size_t created = 0;
    for (const auto& end : ends) {
        log.clear();
        AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
        std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(created++);
        push(pipeline, "aa");
        service->endCall(0, end);
        service->drain();
        EXPECT_TRUE(log.has(ILogger::kDebug, "_transcribeResponseHandler non-retryable outcome"));
        EXPECT_TRUE(service->call(0)->stream.eof());
        push(pipeline, "bb");
        push(pipeline, "cc");
        EXPECT_EQ(service->callCount(), 1u);
        EXPECT_EQ(log.count(ILogger::kWarning, "pushPcm no _pcmStream yet"), 2u);
        EXPECT_EQ(service->call(0)->stream.writesAfterEof(), 0u);
        destroy(pipeline);
    }
}

// An error event and then a retryable end of the same call ask for one restart only, and
// an end that arrives after the next call started leaves that call's stream alone.
TEST_F(Streaming, LateEndOfAnEarlierCallLeavesTheCurrentStreamAlone) {
    AwsServices::Pipeline* pipeline = startPrepared(kNoTargets);
    std::shared_ptr<FakeTranscribeCore> service = factory->transcribe(0);
    push(pipeline, "aa");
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

TEST_F(Streaming, CatalogueFailureKeepsThePipelineFromTranscribing) {
    factory->behaviour().describeFails = true;
    testing::internal::CaptureStderr();
    AwsServices::Pipeline* pipeline = create(kNoTargets);
    pipeline->start();
    EXPECT_FALSE(pipeline->waitUntilPrepared(kWaitMs));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isTimestampPrefix(report.substr(0, 25))) << report;
    EXPECT_EQ(report.substr(std::min<size_t>(report.size(), 25)),
              "ERROR: loadSynVoices failed: HTTP response code: 403\n"
              "Resolved remote host IP address: 127.0.0.1\n"
              "Request ID: req-1\n"
              "Exception name: AccessDeniedException\n"
              "Error message: denied\n"
              "1 response headers:\n"
              "content-type : application/json\n\n");
    EXPECT_EQ(log.count(ILogger::kFatal, "ERROR: loadSynVoices failed: "), 1u);
    EXPECT_TRUE(log.has(ILogger::kDebug, "loadSynVoices loaded 0 voices"));
    push(pipeline, "aa");
    EXPECT_TRUE(log.has(ILogger::kWarning, "pushPcm no _pcmStream yet"));
    EXPECT_EQ(factory->transcribe(0)->callCount(), 0u);
    destroy(pipeline);

    // The next pipeline tries again.
    factory->behaviour().describeFails = false;
    AwsServices::Pipeline* next = startPrepared(kNoTargets);
    EXPECT_TRUE(log.has(ILogger::kDebug, "loadSynVoices loaded 6 voices"));
    destroy(next);
}

TEST_F(Streaming, PipelinesStartingTogetherShareOneCatalogueLoad) {
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* first = create(kNoTargets);
    AwsServices::Pipeline* second = create({{"source", "de-DE"}, {"targets", nullptr}});
    first->start();
    second->start();
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    factory->releaseDescribe();
    EXPECT_TRUE(first->waitUntilPrepared(kWaitMs));
    EXPECT_TRUE(second->waitUntilPrepared(kWaitMs));
    EXPECT_EQ(factory->behaviour().describeCount, 1u);
    EXPECT_EQ(log.count(ILogger::kDebug, "loadSynVoices loaded 6 voices"), 1u);
    destroy(first);
    destroy(second);
}

TEST_F(Streaming, StopBeforeThePreparationStillEndsTheThread) {
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* pipeline = create(kNoTargets);
    pipeline->start();
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    factory->releaseDescribe();
    pipeline->stop();  // may come before the thread reaches its wait
    pipeline->setUserData(nullptr);
    AwsServices::destroyPipeline(pipeline);
    EXPECT_EQ(factory->liveClients(), 0);
}

}  // namespace
