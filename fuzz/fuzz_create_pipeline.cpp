// Feeds arbitrary text to pipeline creation as the daemon does it: the strict JSON parse of
// the payload up to its first NUL, then AwsServices::createPipeline with do-nothing service
// clients. A creation either throws and leaves nothing behind, or yields a registered
// pipeline whose parameters follow the reading rules; destroying it releases everything.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/ServiceClients.h"
#include "shared/EventLoop.h"
#include "speech/AwsServices.h"
#include "speech/Pipeline.h"

namespace {

std::atomic<int> liveClients{0};

struct Counted {
    Counted() { ++liveClients; }
    ~Counted() { --liveClients; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

class IdleTranscribe : public awswire::TranscribeStreamingClient, Counted {
public:
    void startStreamTranscriptionAsync(const awswire::StartStreamTranscriptionRequest&,
                                       const awswire::StartStreamTranscriptionHandler&,
                                       const awswire::StreamReadyHandler&,
                                       const awswire::StreamResponseHandler&) override {}
    void shutdown() override {}
};

class IdleTranslate : public awswire::TranslateClient, Counted {
public:
    awswire::Outcome<awswire::TranslateTextResult> translateText(const awswire::TranslateTextRequest&) override {
        return awswire::Outcome<awswire::TranslateTextResult>(awswire::AwsError{});
    }
    void shutdown() override {}
};

class IdlePolly : public awswire::PollyClient, Counted {
public:
    awswire::Outcome<awswire::DescribeVoicesResult> describeVoices() override {
        return awswire::Outcome<awswire::DescribeVoicesResult>(awswire::AwsError{});
    }
    awswire::Outcome<awswire::SynthesizeSpeechResult> synthesizeSpeech(const awswire::SynthesizeSpeechRequest&) override {
        return awswire::Outcome<awswire::SynthesizeSpeechResult>(awswire::AwsError{});
    }
    void shutdown() override {}
};

class IdleFactory : public awswire::ClientFactory {
public:
    std::unique_ptr<awswire::TranscribeStreamingClient> createTranscribeStreaming(
        const awswire::Credentials&, const awswire::ClientConfiguration&) override {
        return std::make_unique<IdleTranscribe>();
    }
    std::unique_ptr<awswire::TranslateClient> createTranslate(const awswire::Credentials&,
                                                              const awswire::ClientConfiguration&) override {
        return std::make_unique<IdleTranslate>();
    }
    std::unique_ptr<awswire::PollyClient> createPolly(const awswire::Credentials&,
                                                      const awswire::ClientConfiguration&) override {
        return std::make_unique<IdlePolly>();
    }
};

void discard(AwsServices::IPipeline*, unsigned short, const unsigned char*, unsigned long, const char*,
             unsigned short) {}

// The loop the pipelines live on, as a connection's loop in the daemon; never destroyed.
EventLoop& fuzzLoop() {
    static EventLoop* loop = [] {
        auto* made = new EventLoop("fuzz", 0, nullptr);
        if (!made->start()) std::abort();
        return made;
    }();
    return *loop;
}

// Returns once the loop has run everything posted to it before the call.
void settleLoop() {
    std::promise<void> done;
    if (!fuzzLoop().post([&done] { done.set_value(); })) std::abort();
    done.get_future().wait();
}

bool setUp() {
    const nlohmann::json configuration = {
        {"settings",
         {{"general", {{"maxRunSecs", 0}}},
          {"networking", {{"listenPort", 0}}},
          {"companion", {{"allowedCommands", {"/bin/echo"}}}},
          {"aws",
           {{"endpointOverride", "http://127.0.0.1:9"},
            {"authentication", {{"accessKey", "AKIDFUZZ"}, {"secretKey", "fuzz-secret"}, {"region", "us-east-1"}}}}}}}};
    AwsServices::initialize(nullptr, configuration);
    AwsServices::setClientFactory(std::make_shared<IdleFactory>());
    awswire::initApi(0);  // held for the whole run, so creations do not set the wire layer up each time
    return true;
}

size_t elementCount(const nlohmann::json& targets) {
    return targets.is_null() ? 0 : (targets.is_array() || targets.is_object()) ? targets.size() : 1;
}

void checkPipeline(const AwsServices::Pipeline& pipeline, const nlohmann::json& parameters) {
    if (std::strncmp(pipeline.name(), "PL.", 3) != 0 || std::strlen(pipeline.name()) > 31) std::abort();
    if (pipeline.source() != parameters.at("source").get<std::string>()) std::abort();
    if (pipeline.targets().size() > elementCount(parameters.at("targets"))) std::abort();
    for (const auto& target : pipeline.targets()) {
        if (!target.language.empty() && target.language[0] == '-') std::abort();  // disabled targets are skipped
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    const char* text = reinterpret_cast<const char*>(data);
    nlohmann::json parameters;
    try {
        parameters = nlohmann::json::parse(text, text + strnlen(text, size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    AwsServices::IPipeline* created = nullptr;
    try {
        created = AwsServices::createPipeline(parameters, discard, &fuzzLoop());
    } catch (const nlohmann::json::exception&) {
        // A refused creation registers nothing and keeps no client.
        if (AwsServices::pipelineCount() != 0 || liveClients.load() != 0) std::abort();
        return 0;
    } catch (const std::invalid_argument&) {
        // Refused for a value no service takes (an unknown source language): the same.
        if (AwsServices::pipelineCount() != 0 || liveClients.load() != 0) std::abort();
        return 0;
    }
    if (created == nullptr || AwsServices::pipelineCount() != 1) std::abort();
    checkPipeline(*static_cast<AwsServices::Pipeline*>(created), parameters);
    AwsServices::destroyPipeline(created);
    // The last reference goes on the pipeline's loop: its clients are released there.
    for (int turn = 0; turn < 10 && liveClients.load() != 0; ++turn) settleLoop();
    if (AwsServices::pipelineCount() != 0 || liveClients.load() != 0) std::abort();
    return 0;
}
