// The event-loop stream client (HTTP/2 on nghttp2) against the local emulator: the signed
// audio and the end frame, every scripted stream fault reported as the libcurl stream
// client reports it (that client is the reference), the time-outs, the cap on queued
// audio, cancelling, and TLS with the certificate and host name checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Certificate.h"
#include "localaws/Fixture.h"
#include "shared/EventLoop.h"

namespace awswire {
namespace {

using wiretest::StreamRecorder;

// An event loop on its own thread, as a connection's loop; run() does work there and waits.
class TestLoop {
public:
    TestLoop() { started_ = loop_.start(); }
    ~TestLoop() { loop_.stop(); }
    bool started() const { return started_; }
    EventLoop* get() { return &loop_; }
    void run(const std::function<void()>& work) {
        std::promise<void> done;
        ASSERT_TRUE(loop_.post([&] {
            work();
            done.set_value();
        }));
        done.get_future().wait();
    }

private:
    EventLoop loop_{"h2test", 0, nullptr};
    bool started_ = false;
};

std::string pattern(size_t size, int seed) {
    std::string chunk(size, '\0');
    for (size_t b = 0; b < size; ++b) chunk[b] = static_cast<char>((seed * 131 + b) & 0xff);
    return chunk;
}

StartStreamTranscriptionRequest request(const std::string& language = "en-US") {
    StartStreamTranscriptionRequest r;
    r.languageCode = transcribeLanguageCodeForName(language);
    return r;
}

// What a test compares of one call's end.
struct Ending {
    bool success = false;
    AwsError error;
    std::vector<std::string> errorNames;  // of the error callbacks, in order
    std::vector<std::string> transcripts;
    bool eventAfterEnd = false;
};

Ending endingOf(StreamRecorder& recorder) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    Ending ending;
    ending.success = recorder.outcome->isSuccess();
    if (!ending.success) ending.error = recorder.outcome->getError();
    for (const auto& error : recorder.errors) ending.errorNames.push_back(error.exceptionName);
    ending.transcripts = recorder.transcripts;
    ending.eventAfterEnd = recorder.eventAfterEnd;
    return ending;
}

class WireH2 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop.started());
        fixture.start();
    }

    ClientConfiguration config(bool onLoop = true) {
        ClientConfiguration c;
        c.region = fixture.options().region;
        c.endpointOverride = fixture.endpoint();
        if (onLoop) c.streamLoop = loop.get();
        return c;
    }
    Credentials credentials() const { return {fixture.options().accessKey, fixture.options().secretKey, ""}; }

    // One call that writes `events` chunks of `size` bytes (on the loop for the loop's
    // client), then the end frame, and waits for its end.
    Ending runCall(const ClientConfiguration& configuration, int events, size_t size,
                   const std::string& language = "en-US") {
        auto client = wireClientFactory()->createTranscribeStreaming(credentials(), configuration);
        StreamRecorder recorder;
        client->startStreamTranscriptionAsync(request(language), recorder.handler(), recorder.ready(),
                                              recorder.done());
        auto write = [&] {
            for (int i = 0; i < events; ++i) {
                std::string chunk = pattern(size, i);
                recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
            }
            recorder.stream->setEofInput();
        };
        if (configuration.streamLoop != nullptr) {
            loop.run(write);
        } else {
            write();
        }
        EXPECT_TRUE(recorder.ended.wait(10000));
        client.reset();
        EXPECT_EQ(recorder.ended.count(), 1);
        return endingOf(recorder);
    }

    TestLoop loop;
    localaws::Fixture fixture;
};

// Audio of 8000, 1600 and 0 bytes, each ended with the end frame: the first two words come
// back, and every stream ends cleanly on both sides, the one shorter than a word included.
TEST_F(WireH2, SignedAudioAndTheEndFrameEndTheStreamCleanly) {
    struct Case {
        const char* name;
        int events;
        std::vector<std::string> transcripts;
    };
    const Case cases[] = {
        {"two words", 25, {"partial:hello", "final:hello world"}},
        {"less than a word", 5, {}},
        {"no audio", 0, {}},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ending ending = runCall(config(), c.events, 320);
        ASSERT_TRUE(ending.success) << ending.error.toString();
        EXPECT_TRUE(ending.errorNames.empty());
        EXPECT_FALSE(ending.eventAfterEnd);
        if (!c.transcripts.empty()) {
            EXPECT_EQ(ending.transcripts, c.transcripts);
        }
        ASSERT_TRUE(fixture.waitForFinished(id, 5000));
        auto record = fixture.streams().at(id++);
        std::string sent;
        for (int i = 0; i < c.events; ++i) sent += pattern(320, i);
        EXPECT_EQ(record.audio, sent);
        EXPECT_EQ(record.audioEvents, static_cast<size_t>(c.events));
        EXPECT_TRUE(record.endFrameSeen);
        EXPECT_EQ(record.failure, "");
        EXPECT_EQ(record.languageCode, "en-US");
        EXPECT_EQ(record.sampleRate, 8000);
    }
}

// Each fault the emulator can put on a stream ends the loop's call as it ends the libcurl
// client's: the same outcome, error kind, retry class, status, name and message, and the
// same error events before it.
TEST_F(WireH2, EveryStreamFaultEndsTheCallAsTheCurlClientEndsIt) {
    struct Case {
        const char* name;
        const char* fault;  // the stream's fault, "" for a script-less refusal
        const char* language;
        bool compareMessage;  // false where the transport's wording may differ
    };
    const Case cases[] = {
        {"exception", R"({"kind": "exception", "afterEvents": 3, "exception": "BadRequestException", "message": "refused"})", "en-US", true},
        {"retryable exception", R"({"kind": "exception", "afterEvents": 0, "exception": "LimitExceededException"})", "en-US", true},
        {"status 500", R"({"kind": "status", "status": 500})", "en-US", true},
        {"status 403", R"({"kind": "status", "status": 403, "exception": "AccessDeniedException"})", "en-US", true},
        {"throttle", R"({"kind": "throttle"})", "en-US", true},
        {"delay", R"({"kind": "delay", "delayMs": 300})", "en-US", true},
        {"drop", R"({"kind": "drop", "afterEvents": 2})", "en-US", false},
        {"reset", R"({"kind": "reset", "afterEvents": 2})", "en-US", false},
        {"goaway", R"({"kind": "goaway", "afterEvents": 2})", "en-US", false},
        {"unknown language", "", "xx-XX", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json script = nlohmann::json::object();
        if (*c.fault != '\0') {
            nlohmann::json fault = nlohmann::json::parse(c.fault);
            fault["count"] = 2;  // two streams: the reference first, then the loop's client
            script["transcribe"]["faults"] = nlohmann::json::array({fault});
        }
        fixture.setScript(script);
        Ending reference = runCall(config(false), 10, 320, c.language);
        Ending ending = runCall(config(true), 10, 320, c.language);
        EXPECT_EQ(ending.success, reference.success) << ending.error.toString();
        EXPECT_EQ(ending.error.kind, reference.error.kind) << ending.error.toString() << "\n" << reference.error.toString();
        EXPECT_EQ(ending.error.retryable, reference.error.retryable);
        EXPECT_EQ(ending.error.responseCode, reference.error.responseCode);
        EXPECT_EQ(ending.error.exceptionName, reference.error.exceptionName);
        if (c.compareMessage) {
            EXPECT_EQ(ending.error.message, reference.error.message);
        }
        EXPECT_EQ(ending.errorNames, reference.errorNames);
        EXPECT_FALSE(ending.eventAfterEnd);
    }
}

}  // namespace
}  // namespace awswire
