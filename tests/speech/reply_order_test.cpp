// Replies on the shared reply pool: a pipeline's messages keep the order of the results
// they answer, one pipeline's slow reply holds up no other pipeline, a synthesis waiting
// for the voice listing holds no reply thread, and a stop cancels the reply in flight
// instead of waiting for it.
#include "SpeechFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shared/WorkerPool.h"
#include "speech/ReplyQueue.h"

using nlohmann::json;
using namespace speechtest;

namespace {

class ReplyOrder : public SpeechFixture {
protected:
    // A started pipeline with its first call open; its fake service is the n-th.
    AwsServices::Pipeline* streaming(const json& parameters) {
        AwsServices::Pipeline* pipeline = startPrepared(parameters);
        push(pipeline, "aa");
        EXPECT_TRUE(factory->transcribe(created_)->waitForCalls(1));
        ++created_;
        return pipeline;
    }
    std::shared_ptr<FakeTranscribeCore> service(size_t n) { return factory->transcribe(n); }

    // The replies run on a pool of this many threads (the services start anew).
    void useReplyThreads(int threads) {
        AwsServices::shutdown();
        json configuration = baseConfiguration();
        configuration["settings"]["aws"]["replyThreads"] = threads;
        AwsServices::initialize(nullptr, configuration);
    }

    std::vector<std::string> texts(AwsServices::IPipeline* pipeline) const {
        std::vector<std::string> result;
        for (const Output& output : outputs.outputs()) {
            if (output.pipeline != pipeline) continue;
            if (output.type != 9) {
                result.push_back("<audio>");
                continue;
            }
            const json message = json::parse(output.bytes);
            result.push_back(message.value("type", "") == "error" ? "<error " + message.value("service", "") + ">"
                                                                  : message.value("text", ""));
        }
        return result;
    }

    bool waitForTexts(AwsServices::IPipeline* pipeline, size_t count) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (texts(pipeline).size() < count) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    size_t created_ = 0;
};

// A result that arrives while an earlier one is still being translated goes out after
// that translation's caption, not before it.
TEST_F(ReplyOrder, ResultsArrivingDuringAReplyWaitForIt) {
    factory->behaviour().translateBlocks = true;
    AwsServices::Pipeline* pipeline =
        streaming({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}, {"wantAudio", false}}}}});
    service(0)->sendTranscript(0, finalEvent("one"));
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    service(0)->sendTranscript(0, partialEvent("tw"));
    service(0)->sendTranscript(0, finalEvent("two"));
    factory->releaseTranslate();
    service(0)->drain();
    EXPECT_EQ(texts(pipeline), (std::vector<std::string>{" one", "[de] one", " tw", " two", "[de] two"}));
    destroy(pipeline);
}

// A stream error reported while an earlier result's replies are under way reaches a client
// that asked for errors after them, never between that result's caption and its audio.
TEST_F(ReplyOrder, AnErrorMessageWaitsForTheRepliesToEarlierResults) {
    factory->behaviour().translateBlocks = true;
    AwsServices::Pipeline* pipeline =
        streaming({{"source", "en-US"}, {"wantErrors", true}, {"targets", {{{"language", "de-DE"}}}}});
    service(0)->sendTranscript(0, finalEvent("one"));
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    service(0)->sendError(0, serviceError("InternalFailureException", "oops", true));
    factory->releaseTranslate();
    service(0)->drain();
    EXPECT_EQ(texts(pipeline), (std::vector<std::string>{" one", "[de] one", "<audio>", "<error transcribe>"}));
    destroy(pipeline);
}

// A synthesis waiting for a silent voice listing holds no reply thread: with two, one
// taken by the listing itself, the other pipelines' captions still come.
TEST_F(ReplyOrder, AWaitForTheVoicesHoldsNoReplyThread) {
    useReplyThreads(2);
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* speaking = streaming({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}}}});
    ASSERT_TRUE(factory->waitForBlockedCalls(1));  // the listing
    service(0)->sendTranscript(0, finalEvent("spoken"));
    ASSERT_TRUE(outputs.waitForCount(2));  // transcription and caption; the audio waits for the voices

    AwsServices::Pipeline* others[3];
    for (size_t i = 0; i < 3; ++i) {
        others[i] = streaming({{"source", "de-DE"}, {"targets", {{{"language", "fr-FR"}, {"wantAudio", false}}}}});
    }
    for (size_t i = 0; i < 3; ++i) {
        service(1 + i)->sendTranscript(0, finalEvent("hallo"));
        // Not drain(): the pool is busy with the listing until it is released.
        EXPECT_TRUE(waitForTexts(others[i], 2)) << i;
        EXPECT_EQ(texts(others[i]), (std::vector<std::string>{" hallo", "[fr] hallo"})) << i;
    }
    EXPECT_EQ(texts(speaking), (std::vector<std::string>{" spoken", "[de] spoken"}));

    factory->releaseDescribe();
    ASSERT_TRUE(speaking->waitForVoices(kWaitMs));
    service(0)->drain();
    EXPECT_EQ(texts(speaking), (std::vector<std::string>{" spoken", "[de] spoken", "<audio>"}));
    for (AwsServices::Pipeline* other : others) {
        destroy(other);
    }
    destroy(speaking);
}

// A voice listing that does not answer holds a pipeline's speech, and every result behind
// it, no longer than settings.aws.polly.voicesTimeoutSecs: then each clip is given up (the
// error line, an error message for a client that asked) until the listing ends; once it
// answers, later results are spoken.
TEST_F(ReplyOrder, ASilentVoiceListingHoldsResultsNoLongerThanItsBound) {
    json configuration = baseConfiguration();
    configuration["settings"]["aws"]["polly"]["voicesTimeoutSecs"] = 0.5;
    reconfigure(configuration);
    factory->behaviour().describeBlocks = true;
    AwsServices::Pipeline* pipeline =
        streaming({{"source", "en-US"}, {"wantErrors", true}, {"targets", {{{"language", "de-DE"}}}}});
    ASSERT_TRUE(factory->waitForBlockedCalls(1));  // the listing
    const auto sent = Clock::now();
    service(0)->sendTranscript(0, finalEvent("one"));
    service(0)->sendTranscript(0, finalEvent("two"));
    ASSERT_TRUE(waitForTexts(pipeline, 6));
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));  // 0.5 s, not the listing's minutes
    const std::string givenUp = json({{"type", "error"},
                                      {"service", "polly"},
                                      {"error", "VoicesNotListed"},
                                      {"message", "the voice listing has not ended within 0.5 s"},
                                      {"retrying", false}})
                                    .dump();
    std::vector<std::string> messages;
    for (const Output& output : outputs.outputs()) messages.push_back(output.type == 9 ? output.bytes : "<audio>");
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[2], givenUp);
    EXPECT_EQ(messages[5], givenUp);
    EXPECT_EQ(texts(pipeline),
              (std::vector<std::string>{" one", "[de] one", "<error polly>", " two", "[de] two", "<error polly>"}));
    EXPECT_EQ(log.count(ILogger::kDebug, "failed to synthesize [[de] one]"), 1u);
    EXPECT_EQ(log.count(ILogger::kDebug, "failed to synthesize [[de] two]"), 1u);

    factory->releaseDescribe();  // late, but it answers
    ASSERT_TRUE(pipeline->waitForVoices(kWaitMs));
    service(0)->sendTranscript(0, finalEvent("three"));
    ASSERT_TRUE(waitForTexts(pipeline, 9));
    EXPECT_EQ(texts(pipeline).back(), "<audio>");
    destroy(pipeline);
}

// A failed listing answers every pipeline waiting for it at once; none lists again after it.
TEST_F(ReplyOrder, AFailedVoiceListingAnswersEveryWaitingPipeline) {
    factory->behaviour().describeBlocks = true;
    factory->behaviour().describeFails = true;
    testing::internal::CaptureStderr();
    AwsServices::Pipeline* first = streaming({{"source", "en-US"}, {"targets", {{{"language", "de-DE"}}}}});
    AwsServices::Pipeline* second = streaming({{"source", "de-DE"}, {"targets", {{{"language", "en-US"}}}}});
    ASSERT_TRUE(factory->waitForBlockedCalls(1));
    factory->releaseDescribe();
    EXPECT_FALSE(first->waitForVoices(kWaitMs));
    EXPECT_FALSE(second->waitForVoices(kWaitMs));
    testing::internal::GetCapturedStderr();
    {
        std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
        EXPECT_EQ(factory->behaviour().describeCount, 1u);
    }
    // The failure has its one error line from the pipeline's report, never an empty fatal one.
    EXPECT_EQ(log.count(ILogger::kFatal, "ERROR: loadSynVoices failed: "), 0u);
    destroy(first);
    destroy(second);
}

// A stop cancels the pipeline's own call in flight (Translate, Polly, the companion, the
// wait for the voices) and returns without waiting for the service; a cancelled call is no
// failure: no line at error level, never "timed out", nothing on standard error.
TEST_F(ReplyOrder, StopCancelsTheCallInFlight) {
    struct Case {
        const char* name;
        std::function<void(ServiceBehaviour&)> slow;
        json parameters;
        std::function<bool()> inFlight;
    };
    const json german = {{"language", "de-DE"}};
    const Case cases[] = {
        {"translate", [](ServiceBehaviour& b) { b.translateBlocks = true; },
         {{"source", "en-US"}, {"targets", {german}}}, [this] { return factory->waitForBlockedCalls(1); }},
        {"polly", [](ServiceBehaviour& b) { b.synthesizeBlocks = true; },
         {{"source", "en-US"}, {"targets", {german}}}, [this] { return factory->waitForBlockedCalls(1); }},
        {"companion", [](ServiceBehaviour&) {},
         {{"source", "en-US"}, {"type", 1}, {"cmd", companionPath() + " sleep"}, {"targets", {german}}},
         [this] { return log.waitFor(ILogger::kDebug, "sending to companion [ hi]"); }},
        {"voice listing", [](ServiceBehaviour& b) { b.describeBlocks = true; },
         {{"source", "en-US"}, {"targets", {german}}}, [this] { return factory->waitForBlockedCalls(1); }},
    };
    size_t created = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(factory->behaviour().mutex);
            factory->behaviour().translateBlocks = factory->behaviour().synthesizeBlocks = false;
            factory->behaviour().describeBlocks = false;
            c.slow(factory->behaviour());
        }
        AwsServices::resetVoiceCatalogueForTests();
        AwsServices::Pipeline* pipeline = startPrepared(c.parameters);
        push(pipeline, "aa");
        std::shared_ptr<FakeTranscribeCore> calls = factory->transcribe(created++);
        ASSERT_TRUE(calls->waitForCalls(1));
        calls->sendTranscript(0, finalEvent("hi"));
        ASSERT_TRUE(c.inFlight());
        testing::internal::CaptureStderr();
        const auto before = Clock::now();
        pipeline->stop();
        const auto took = Clock::now() - before;
        EXPECT_LT(took, std::chrono::seconds(3));  // the slow call would take minutes
        destroy(pipeline);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        for (const LogLine& line : log.entries()) {
            EXPECT_GT(line.level, ILogger::kError) << line.text;
            EXPECT_EQ(line.text.find("timed out"), std::string::npos) << line.text;
        }
        EXPECT_EQ(factory->liveClients(), 0);
        log.clear();
    }
}

// Stopping one queue waits for its step that runs, never for one still queued on the pool
// behind other pipelines' steps: with thousands of pipelines stopping at once, those waits
// added up beyond the shutdown's limit. The queued step never runs once stopped, and the
// owner keeps its reference until the pool drops or skips the task.
TEST(ReplyQueueStop, AStepQueuedBehindOthersIsNotWaitedForAndNeverRuns) {
    struct Owner : ReferenceCountedObject {
        void destroy() override {}
    };
    WorkerPool pool("replies", 1);
    ASSERT_EQ(pool.start(), 1u);
    Owner busyOwner;
    Owner stoppedOwner;
    const AwsServices::ReplyQueue::Sink noOutput = [](const AwsServices::ReplyQueue::Output&) {};
    AwsServices::ReplyQueue busy(busyOwner, &pool, nullptr, noOutput);
    AwsServices::ReplyQueue stopped(stoppedOwner, &pool, nullptr, noOutput);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> began;
    ASSERT_TRUE(busy.push([&] {
        began.set_value();
        released.wait();
    }));
    began.get_future().wait();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(stopped.push([&] { ran.store(true); }));
    EXPECT_EQ(stoppedOwner.getReferenceCount(), 1) << "the queued task holds the owner";

    auto stopping = std::async(std::launch::async, [&] { stopped.stopAndWait(); });
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the stop waited for a step that had not begun";
    release.set_value();
    busy.stopAndWait();
    EXPECT_TRUE(pool.waitIdle(5000));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(stoppedOwner.getReferenceCount(), 0);
}

}  // namespace
