// The stream client (HTTP/2 on nghttp2, on an event loop) against the local emulator: the
// signed audio and the end frame, the outcome of every scripted stream fault, the
// time-outs, the cap on queued audio, cancelling, and TLS with the certificate and host
// name checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Fixture.h"
#include "shared/EventLoop.h"
#include "support/EmulatorCertificate.h"
#include "support/StreamLoop.h"

namespace awswire {
namespace {

using testsupport::StreamLoop;
using wiretest::StreamRecorder;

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

    ClientConfiguration config() {
        ClientConfiguration c;
        c.region = fixture.options().region;
        c.endpointOverride = fixture.endpoint();
        c.streamLoop = loop.get();
        return c;
    }
    Credentials credentials() const { return {fixture.options().accessKey, fixture.options().secretKey, ""}; }

    // One call that writes `events` chunks of `size` bytes on the loop, then the end frame,
    // and waits for its end.
    Ending runCall(const ClientConfiguration& configuration, int events, size_t size,
                   const std::string& language = "en-US") {
        auto client = wireClientFactory()->createTranscribeStreaming(credentials(), configuration);
        StreamRecorder recorder;
        client->startStreamTranscriptionAsync(request(language), onLoop(recorder.handler()), onLoop(recorder.ready()),
                                              onLoop(recorder.done()));
        loop.run([&] {
            for (int i = 0; i < events; ++i) {
                std::string chunk = pattern(size, i);
                recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
            }
            recorder.stream->setEofInput();
        });
        EXPECT_TRUE(recorder.ended.wait(10000));
        client.reset();
        EXPECT_EQ(recorder.ended.count(), 1);
        return endingOf(recorder);
    }

    // The handler, counting each of its calls that does not run on the loop's thread.
    StartStreamTranscriptionHandler onLoop(StartStreamTranscriptionHandler handler) {
        return {onLoop(handler.onTranscriptEvent), onLoop(handler.onError)};
    }
    template <typename... Args>
    std::function<void(Args...)> onLoop(std::function<void(Args...)> callback) {
        return [this, callback](Args... args) {
            if (!loop.get()->onLoopThread()) ++offLoopCallbacks;
            callback(args...);
        };
    }

    StreamLoop loop;
    localaws::Fixture fixture;
    std::atomic<int> offLoopCallbacks{0};
};

// Writes 320 bytes every 20 ms on the loop until stopped, as a live pipeline does.
class Pacer {
public:
    Pacer(StreamLoop& loop, AudioStream* stream) : loop_(loop), stream_(stream) {
        loop_.run([this] { next(); });
    }
    ~Pacer() {
        loop_.run([this] { loop_.get()->cancelTimer(timer_); });
    }

private:
    void next() {
        const std::string chunk(320, 'a');
        stream_->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        timer_ = loop_.get()->runAfter(20, [this] { next(); });
    }
    StreamLoop& loop_;
    AudioStream* stream_;
    EventLoop::TimerId timer_ = 0;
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
    EXPECT_EQ(offLoopCallbacks.load(), 0);
}

// Several calls on one loop, their frames interleaved within each turn: every stream gets
// its own audio, whole and in order, and ends cleanly.
TEST_F(WireH2, StreamsSharingALoopKeepTheirAudioApart) {
    constexpr int kStreams = 6;
    std::vector<std::unique_ptr<TranscribeStreamingClient>> clients;
    std::vector<std::unique_ptr<StreamRecorder>> recorders;
    std::set<std::string> expected;
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(wireClientFactory()->createTranscribeStreaming(credentials(), config()));
        recorders.push_back(std::make_unique<StreamRecorder>());
        clients[i]->startStreamTranscriptionAsync(request(), recorders[i]->handler(), recorders[i]->ready(),
                                                  recorders[i]->done());
        std::string all;
        for (int turn = 0; turn < 40; ++turn) all += pattern(160 + i, turn * kStreams + i);
        expected.insert(all);
    }
    for (int turn = 0; turn < 40; ++turn) {
        loop.run([&] {
            for (int i = 0; i < kStreams; ++i) {
                std::string chunk = pattern(160 + i, turn * kStreams + i);
                recorders[i]->stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
                if (turn == 39) recorders[i]->stream->setEofInput();
            }
        });
    }
    for (auto& recorder : recorders) {
        ASSERT_TRUE(recorder->ended.wait(10000));
        Ending ending = endingOf(*recorder);
        EXPECT_TRUE(ending.success) << ending.error.toString();
    }
    std::set<std::string> received;
    for (const auto& record : fixture.streams()) {
        EXPECT_EQ(record.failure, "");
        EXPECT_TRUE(record.endFrameSeen);
        received.insert(record.audio);
    }
    EXPECT_EQ(received, expected);
}

// Each fault the emulator can put on a stream: the outcome, its error kind, retry class,
// status, name and message, and the error events before it.
TEST_F(WireH2, EveryStreamFaultEndsTheCallWithItsOutcome) {
    struct Case {
        const char* name;
        const char* fault;  // the stream's fault, "" for a script-less refusal
        const char* language;
        bool success;
        ErrorKind kind;
        bool retryable;
        int responseCode;
        const char* exceptionName;
        const char* message;  // how the outcome's message starts; null where the transport's wording may vary
        std::vector<std::string> errorNames;
    };
    const char* const internal = "An internal error occurred. Try your request again.";
    const Case cases[] = {
        {"exception", R"({"kind": "exception", "afterEvents": 3, "exception": "BadRequestException", "message": "refused"})",
         "en-US", true, ErrorKind::Unknown, false, -1, "", "", {"BadRequestException"}},
        {"retryable exception", R"({"kind": "exception", "afterEvents": 0, "exception": "LimitExceededException"})",
         "en-US", true, ErrorKind::Unknown, false, -1, "", "", {"LimitExceededException"}},
        {"status 500", R"({"kind": "status", "status": 500})", "en-US", false, ErrorKind::InternalFailure, true, 500,
         "InternalFailureException", internal, {}},
        {"status 403", R"({"kind": "status", "status": 403, "exception": "AccessDeniedException"})", "en-US", false,
         ErrorKind::AccessDenied, false, 403, "AccessDeniedException", internal, {}},
        {"throttle", R"({"kind": "throttle"})", "en-US", false, ErrorKind::Service, true, 429, "LimitExceededException",
         "You have exceeded the maximum number of concurrent streams or requests. Try your request again later.", {}},
        {"delay", R"({"kind": "delay", "delayMs": 300})", "en-US", true, ErrorKind::Unknown, false, -1, "", "", {}},
        {"drop", R"({"kind": "drop", "afterEvents": 2})", "en-US", false, ErrorKind::NetworkConnection, true, -1, "",
         nullptr, {}},
        {"reset", R"({"kind": "reset", "afterEvents": 2})", "en-US", false, ErrorKind::NetworkConnection, true, -1, "",
         nullptr, {}},
        {"goaway", R"({"kind": "goaway", "afterEvents": 2})", "en-US", false, ErrorKind::NetworkConnection, true, -1, "",
         nullptr, {}},
        {"unknown language", "", "xx-XX", false, ErrorKind::Service, false, 400, "BadRequestException",
         "1 validation error detected: Value '' at 'languageCode' failed to satisfy constraint", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json script = nlohmann::json::object();
        if (*c.fault != '\0') script["transcribe"]["faults"] = nlohmann::json::array({nlohmann::json::parse(c.fault)});
        fixture.setScript(script);
        Ending ending = runCall(config(), 10, 320, c.language);
        EXPECT_EQ(ending.success, c.success) << ending.error.toString();
        EXPECT_EQ(ending.errorNames, c.errorNames);
        EXPECT_FALSE(ending.eventAfterEnd);
        if (c.success) continue;
        EXPECT_EQ(ending.error.kind, c.kind) << ending.error.toString();
        EXPECT_EQ(ending.error.retryable, c.retryable);
        EXPECT_EQ(ending.error.responseCode, c.responseCode);
        EXPECT_EQ(ending.error.exceptionName, c.exceptionName);
        if (c.message != nullptr) {
            EXPECT_EQ(ending.error.message.rfind(c.message, 0), 0u) << ending.error.message;
        }
    }
    EXPECT_EQ(offLoopCallbacks.load(), 0);
}

// A service that keeps taking audio but sends nothing: without a response the call ends
// after the response time-out; with a response and then silence, after the idle time-out,
// although audio keeps going up the whole time. Both ends are retryable.
TEST_F(WireH2, SilentServiceEndsTheCallWhileAudioFlows) {
    struct Case {
        const char* name;
        const char* script;
        long responseTimeoutMs;
        long idleTimeoutMs;
        const char* message;
    };
    const Case cases[] = {
        {"no response", R"({"transcribe": {"streams": [{"fault": {"kind": "silence"}}]}})", 500, 30000,
         "no response from the service within 500 ms"},
        {"response, then nothing", R"({"transcribe": {"bytesPerWord": 100000000}})", 30000, 1000,
         "the service sent nothing for too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.setScript(nlohmann::json::parse(c.script));
        ClientConfiguration configuration = config();
        configuration.streamResponseTimeoutMs = c.responseTimeoutMs;
        configuration.streamIdleTimeoutMs = c.idleTimeoutMs;
        auto client = wireClientFactory()->createTranscribeStreaming(credentials(), configuration);
        StreamRecorder recorder;
        const auto started = std::chrono::steady_clock::now();
        client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
        {
            Pacer pacer(loop, recorder.stream);
            ASSERT_TRUE(recorder.ended.wait(8000));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        EXPECT_GT(fixture.streams().back().audio.size(), 0u);
        Ending ending = endingOf(recorder);
        ASSERT_FALSE(ending.success);
        EXPECT_TRUE(ending.error.shouldRetry());
        EXPECT_EQ(ending.error.message, c.message);
    }
}

// A network that takes nothing (a peer that never reads): writes are refused once 4 MB of
// audio wait, and keep being refused; the call stays up until its client goes, and then
// ends cancelled, exactly once.
TEST_F(WireH2, QueuedAudioIsCappedAndDestroyingTheClientCancelsTheCall) {
    wiretest::SilentListener peer;
    ClientConfiguration configuration = config();
    configuration.endpointOverride = peer.endpoint();
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), configuration);
    StreamRecorder recorder;
    client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
    ASSERT_TRUE(peer.accepted().wait(5000));
    int accepted = 0;
    bool refusedAgain = false;
    loop.run([&] {
        const std::string chunk(320, 'b');
        const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
        while (accepted < 20000 && recorder.stream->writeAudioEvent(bytes, chunk.size())) ++accepted;
        refusedAgain = !recorder.stream->writeAudioEvent(bytes, chunk.size());
    });
    // All in one turn, so nothing went out meanwhile: 4 MB of 507-byte signed frames.
    EXPECT_EQ(accepted, static_cast<int>(4194304 / 507));
    EXPECT_TRUE(refusedAgain);
    EXPECT_EQ(recorder.ended.count(), 0);
    client.reset();
    ASSERT_EQ(recorder.ended.count(), 1);
    Ending ending = endingOf(recorder);
    ASSERT_FALSE(ending.success);
    EXPECT_EQ(ending.error.kind, ErrorKind::UserCancelled);
    EXPECT_FALSE(ending.error.shouldRetry());
}

// shutdown() from another thread ends the running call cancelled; later calls are refused
// the same way without touching the network.
TEST_F(WireH2, ShutdownCancelsTheCallAndRefusesNewOnes) {
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), config());
    StreamRecorder first;
    client->startStreamTranscriptionAsync(request(), first.handler(), first.ready(), first.done());
    loop.run([&] {
        std::string chunk = pattern(320, 1);
        first.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    });
    ASSERT_TRUE(fixture.waitForAudioBytes(0, 320, 5000));
    client->shutdown();
    ASSERT_TRUE(first.ended.wait(5000));
    StreamRecorder second;
    client->startStreamTranscriptionAsync(request(), second.handler(), second.ready(), second.done());
    ASSERT_TRUE(second.ended.wait(5000));
    for (StreamRecorder* recorder : {&first, &second}) {
        Ending ending = endingOf(*recorder);
        ASSERT_FALSE(ending.success);
        EXPECT_EQ(ending.error.kind, ErrorKind::UserCancelled) << ending.error.toString();
    }
    EXPECT_EQ(fixture.requestCount("StartStreamTranscription"), 1u);
}

// A call shut down in the turn that started it ends cancelled, once, and never connects:
// its start, due at the end of that turn, goes with it.
TEST_F(WireH2, ACallShutDownInTheTurnThatStartedItNeverConnects) {
    wiretest::SilentListener peer;
    ClientConfiguration configuration = config();
    configuration.endpointOverride = peer.endpoint();
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), configuration);
    StreamRecorder recorder;
    loop.run([&] {
        client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
        client->shutdown();
    });
    ASSERT_TRUE(recorder.ended.wait(5000));
    EXPECT_FALSE(peer.accepted().wait(300));
    Ending ending = endingOf(recorder);
    ASSERT_FALSE(ending.success);
    EXPECT_EQ(ending.error.kind, ErrorKind::UserCancelled);
    client.reset();
    EXPECT_EQ(recorder.ended.count(), 1);
}

// A pipeline may drop its client from inside one of its callbacks (its connection went):
// the call ends cancelled right there, exactly once, and is freed only in a later turn.
TEST_F(WireH2, DestroyingTheClientInsideItsOwnCallbackEndsTheCall) {
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), config());
    StreamRecorder recorder;
    auto handler = recorder.handler();
    auto record = handler.onTranscriptEvent;
    handler.onTranscriptEvent = [&](const TranscriptEvent& event) {
        record(event);
        client.reset();
    };
    client->startStreamTranscriptionAsync(request(), handler, recorder.ready(), recorder.done());
    loop.run([&] {
        for (int i = 0; i < 25; ++i) {
            std::string chunk = pattern(320, i);
            recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        }
    });
    ASSERT_TRUE(recorder.ended.wait(5000));
    loop.run([] {});  // the turn that releases the call
    Ending ending = endingOf(recorder);
    // Events already read when the client went are delivered before the outcome.
    ASSERT_FALSE(ending.transcripts.empty());
    EXPECT_EQ(ending.transcripts[0], "partial:hello");
    EXPECT_FALSE(ending.eventAfterEnd);
    ASSERT_FALSE(ending.success);
    EXPECT_EQ(ending.error.kind, ErrorKind::UserCancelled);
    EXPECT_EQ(recorder.ended.count(), 1);
}

// A pipeline retries from the response handler of the call that failed, on the loop: the
// new call starts on the same client while the old one is still finishing, and carries its
// audio to the end.
TEST_F(WireH2, ACallStartedFromTheResponseHandlerOfTheLastOneRuns) {
    fixture.setScript(nlohmann::json::parse(R"({"transcribe": {"streams": [{"fault": {"kind": "throttle"}}]}})"));
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), config());
    StreamRecorder first, second;
    auto retry = [&](const Outcome<NoResult>& outcome) {
        first.done()(outcome);
        client->startStreamTranscriptionAsync(request(), second.handler(), second.ready(), second.done());
        for (int i = 0; i < 25; ++i) {
            std::string chunk = pattern(320, i);
            second.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        }
        second.stream->setEofInput();
    };
    client->startStreamTranscriptionAsync(request(), first.handler(), first.ready(), retry);
    ASSERT_TRUE(first.ended.wait(5000));
    ASSERT_TRUE(second.ended.wait(5000));
    Ending failed = endingOf(first), retried = endingOf(second);
    ASSERT_FALSE(failed.success);
    EXPECT_TRUE(failed.error.shouldRetry());
    ASSERT_TRUE(retried.success) << retried.error.toString();
    EXPECT_EQ(retried.transcripts, (std::vector<std::string>{"partial:hello", "final:hello world"}));
    client.reset();
    EXPECT_EQ(first.ended.count(), 1);
    EXPECT_EQ(second.ended.count(), 1);
}

// A service that cannot be reached, or that takes the connection and never answers the TLS
// handshake: the call fails retryable, with the text clients have always been given.
TEST_F(WireH2, AnUnreachableServiceFailsRetryable) {
    wiretest::SilentListener silent;
    struct Case {
        const char* name;
        std::string endpoint;
        const char* message;
    };
    const Case cases[] = {
        {"nothing listening", wiretest::refusedEndpoint(), "curlCode: 7, Couldn't connect to server"},
        {"no TLS handshake", "https://127.0.0.1:" + silent.endpoint().substr(silent.endpoint().rfind(':') + 1),
         "curlCode: 28, Timeout was reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConfiguration configuration = config();
        configuration.endpointOverride = c.endpoint;
        configuration.connectTimeoutMs = 300;
        Ending ending = runCall(configuration, 1, 320);
        ASSERT_FALSE(ending.success);
        EXPECT_EQ(ending.error.message, c.message);
        EXPECT_EQ(ending.error.kind, ErrorKind::NetworkConnection);
        EXPECT_TRUE(ending.error.shouldRetry());
    }
}

// A loop that does not run cannot carry the call or report on it: the caller gets its
// stream and the failure at once, exactly once.
TEST_F(WireH2, ALoopThatDoesNotRunFailsTheCallAtOnce) {
    EventLoop idle("h2idle", 0, nullptr);
    ClientConfiguration configuration = config();
    configuration.streamLoop = &idle;
    auto client = wireClientFactory()->createTranscribeStreaming(credentials(), configuration);
    StreamRecorder recorder;
    client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
    ASSERT_EQ(recorder.ended.count(), 1);
    EXPECT_FALSE(recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>("ab"), 2));
    client.reset();
    EXPECT_EQ(recorder.ended.count(), 1);
    Ending ending = endingOf(recorder);
    ASSERT_FALSE(ending.success);
    EXPECT_EQ(ending.error.message, "the event loop of the stream is not running");
    EXPECT_EQ(fixture.requestCount("StartStreamTranscription"), 0u);
}

}  // namespace
}  // namespace awswire

namespace awswire {
namespace {

using testsupport::EmulatorCertificate;

// Over HTTPS as to the real service: the emulator's certificate names 127.0.0.1 and is
// trusted through caFile only. A trusted certificate carries the stream; a certificate for
// another host, or one nobody trusts, stops the call before any request, retryable.
TEST(WireH2Tls, TheCertificateAndItsHostAreChecked) {
    EmulatorCertificate certificate;
    ASSERT_TRUE(certificate.ready());
    localaws::FixtureOptions options;
    options.certFile = certificate.files().certFile;
    options.keyFile = certificate.files().keyFile;
    localaws::Fixture emulator(options);
    emulator.start();
    StreamLoop loop;
    ASSERT_TRUE(loop.started());
    const std::string byAddress = emulator.endpoint();
    ASSERT_EQ(byAddress.rfind("https://127.0.0.1:", 0), 0u);
    const std::string byName = "https://localhost:" + std::to_string(emulator.port());

    const char* const unverified = "curlCode: 60, SSL peer certificate or SSH remote key was not OK";
    struct Case {
        const char* name;
        std::string endpoint;
        bool trusted;
        const char* message;  // "" when the call succeeds
    };
    const Case cases[] = {
        {"trusted", byAddress, true, ""},
        {"another host's certificate", byName, true, unverified},
        {"untrusted", byAddress, false, unverified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConfiguration configuration;
        configuration.region = options.region;
        configuration.endpointOverride = c.endpoint;
        if (c.trusted) configuration.caFile = certificate.files().certFile;
        configuration.streamLoop = loop.get();
        auto client =
            wireClientFactory()->createTranscribeStreaming({options.accessKey, options.secretKey, ""}, configuration);
        StreamRecorder recorder;
        client->startStreamTranscriptionAsync(request(), recorder.handler(), recorder.ready(), recorder.done());
        loop.run([&] {
            for (int i = 0; i < 25; ++i) {
                std::string chunk = pattern(320, i);
                recorder.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
            }
            recorder.stream->setEofInput();
        });
        ASSERT_TRUE(recorder.ended.wait(10000));
        const Ending ending = endingOf(recorder);
        const bool succeeds = *c.message == '\0';
        EXPECT_EQ(ending.success, succeeds) << ending.error.toString();
        if (succeeds) {
            EXPECT_EQ(ending.transcripts, (std::vector<std::string>{"partial:hello", "final:hello world"}));
            EXPECT_EQ(emulator.streams().back().failure, "");
            EXPECT_TRUE(emulator.streams().back().endFrameSeen);
        } else {
            EXPECT_EQ(ending.error.message, c.message);
            EXPECT_EQ(ending.error.kind, ErrorKind::NetworkConnection);
            EXPECT_TRUE(ending.error.retryable);
        }
    }
    // Only the trusted call reached the service.
    EXPECT_EQ(emulator.requestCount("StartStreamTranscription"), 1u);
}

}  // namespace
}  // namespace awswire
