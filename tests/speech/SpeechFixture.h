// GoogleTest fixture for the speech services with the client doubles installed: a
// recording globalLogger, the output recorder, a fresh voice catalogue and a configuration
// with credentials, a synthesis mapping and the allowed companion commands.
#pragma once

#include <gtest/gtest.h>

#include <exception>

#include <nlohmann/json.hpp>

#include "SpeechTestSupport.h"
#include "speech/AwsServices.h"
#include "speech/Pipeline.h"
#include "speech/VoiceCatalogue.h"

namespace speechtest {

// Path of the companion helper, set by the build.
inline std::string companionPath() { return SPEECH_COMPANION_PATH; }
inline std::string companionEcho() { return companionPath() + " echo"; }

inline nlohmann::json baseConfiguration() {
    return {{"settings",
             {{"aws",
               {{"logging", {{"level", 0}}},
                {"authentication", {{"accessKey", "AKIDTEST"}, {"secretKey", "secret-test"}, {"region", "eu-west-1"}}},
                {"synthesis", {{"mapping", {{{"from", "de"}, {"to", "de-DE"}}, {{"from", "en"}, {"to", "en-GB"}}}}}},
                // Speech waits for a blocked listing as long as a test may take; the bound has tests of its own.
                {"polly", {{"voicesTimeoutSecs", 600}}}}},
              {"companion",
               {{"allowedCommands",
                 {companionEcho(), companionPath() + " sleep", companionPath() + " print '[1,2]'",
                  companionPath() + " print '{\"response\":3}'", companionPath() + " print ''",
                  companionPath() + " print 'Hallo Welt'"}}}}}}};
}

class SpeechFixture : public ::testing::Test {
protected:
    void SetUp() override {
        previousLogger_ = globalLogger;
        globalLogger = &log;
        factory = std::make_shared<FakeClientFactory>();
        factory->behaviour().voices = {makeVoice("Joanna", "en-US"), makeVoice("Matthew", "en-US"),
                                       makeVoice("Amy", "en-GB"),    makeVoice("Marlene", "de-DE"),
                                       makeVoice("Hans", "de-DE"),   makeVoice("Celine", "fr-FR")};
        AwsServices::setClientFactory(factory);
        AwsServices::resetVoiceCatalogueForTests();
        AwsServices::initialize(nullptr, baseConfiguration());
    }

    void TearDown() override {
        AwsServices::shutdown();
        loop.settle();  // the pipelines' deletion runs there
        AwsServices::setClientFactory(nullptr);
        AwsServices::resetVoiceCatalogueForTests();
        globalLogger = previousLogger_;
    }

    // Only before any pipeline exists.
    void reconfigure(const nlohmann::json& configuration) { AwsServices::initialize(nullptr, configuration); }

    // On the loop, as a connection creates its pipeline.
    AwsServices::Pipeline* create(const nlohmann::json& parameters) { return loop.create(parameters); }

    void start(AwsServices::IPipeline* pipeline) {
        loop.run([pipeline] { pipeline->start(); });
    }

    // Created, started and ready: the next push starts the streaming call.
    AwsServices::Pipeline* startPrepared(const nlohmann::json& parameters) {
        AwsServices::Pipeline* pipeline = create(parameters);
        start(pipeline);
        EXPECT_TRUE(pipeline->waitUntilPrepared(kWaitMs));
        return pipeline;
    }

    // From the test's thread, as a teardown thread stops it; returns once the loop has
    // done its part (the end of the stream).
    void stop(AwsServices::IPipeline* pipeline) {
        pipeline->stop();
        loop.settle();
    }

    // As the daemon does when a client leaves; returns once the pipeline is gone.
    void destroy(AwsServices::IPipeline* pipeline) {
        pipeline->stop();
        pipeline->setUserData(nullptr);
        AwsServices::destroyPipeline(pipeline);
        loop.settle();
    }

    void push(AwsServices::IPipeline* pipeline, const std::string& bytes) {
        loop.run([&] { pipeline->pushPcm(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, 0); });
    }

    void flush(AwsServices::IPipeline* pipeline) {
        loop.run([pipeline] { pipeline->pushPcm(nullptr, 10, 0, 0); });
    }

    PipelineLoop loop;
    RecordingLogger log;
    OutputRecorder outputs;
    std::shared_ptr<FakeClientFactory> factory;

private:
    ILogger* previousLogger_ = nullptr;
};

}  // namespace speechtest
