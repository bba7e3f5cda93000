// The wire clients over HTTPS, as they talk to the real services: TLS with certificate and
// host checks, HTTP/2 chosen by ALPN. The emulator serves a certificate made here for
// 127.0.0.1, which the clients trust through ClientConfiguration::caFile only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WireTestSupport.h"
#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Fixture.h"
#include "support/EmulatorCertificate.h"
#include "support/StreamLoop.h"

namespace awswire {
namespace {

using wiretest::StreamRecorder;

using testsupport::EmulatorCertificate;

// The emulator serving HTTPS with the loopback certificate.
class WireTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop.started());
        ASSERT_TRUE(certificate.ready());
        options.certFile = certificate.certFile();
        options.keyFile = certificate.keyFile();
        emulator = std::make_unique<localaws::Fixture>(options);
        emulator->start();
        ASSERT_EQ(emulator->endpoint().rfind("https://", 0), 0u);
    }

    // Reaches the emulator and trusts its certificate, or only the system's with trusted false.
    ClientConfiguration config(bool trusted = true) {
        ClientConfiguration c;
        c.region = options.region;
        c.endpointOverride = emulator->endpoint();
        if (trusted) c.caFile = certificate.certFile();
        c.streamLoop = loop.get();
        return c;
    }
    Credentials credentials() const { return {options.accessKey, options.secretKey, ""}; }

    testsupport::StreamLoop loop;  // the streams' loop
    EmulatorCertificate certificate;
    localaws::FixtureOptions options;
    std::unique_ptr<localaws::Fixture> emulator;
};

TEST_F(WireTls, StreamTranslateAndPollyOverHttpsWithTheCertificateChecked) {
    auto streaming = wireClientFactory()->createTranscribeStreaming(credentials(), config());
    StreamRecorder got;
    StartStreamTranscriptionRequest request;
    request.languageCode = transcribeLanguageCodeForName("en-US");
    streaming->startStreamTranscriptionAsync(request, got.handler(), got.ready(), got.done());
    std::string sent;
    ASSERT_NE(got.stream, nullptr);
    loop.run([&] {
        for (int i = 0; i < 25; ++i) {
            std::string chunk(320, static_cast<char>(i));
            sent += chunk;
            EXPECT_TRUE(got.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
        }
    });
    ASSERT_TRUE(emulator->waitForAudioBytes(0, sent.size(), 10000));
    loop.run([&] { got.stream->setEofInput(); });
    ASSERT_TRUE(got.ended.wait(10000));
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        ASSERT_TRUE(got.outcome->isSuccess()) << got.outcome->getError().toString();
        EXPECT_EQ(got.transcripts, (std::vector<std::string>{"partial:hello", "final:hello world"}));
        EXPECT_TRUE(got.errors.empty());
    }
    EXPECT_EQ(emulator->streams().at(0).audio, sent);
    EXPECT_TRUE(emulator->streams().at(0).endFrameSeen);

    auto translate = wireClientFactory()->createTranslate(credentials(), config());
    auto translated = translate->translateText({"good morning", "en", "de"});
    ASSERT_TRUE(translated.isSuccess()) << translated.getError().toString();
    EXPECT_EQ(translated.getResult().translatedText, localaws::defaultTranslation("good morning", "en", "de"));

    auto polly = wireClientFactory()->createPolly(credentials(), config());
    SynthesizeSpeechRequest speech;
    speech.text = "good morning";
    speech.voiceId = pollyVoiceIdForName("Joanna");
    auto audio = polly->synthesizeSpeech(speech);
    ASSERT_TRUE(audio.isSuccess()) << audio.getError().toString();
    EXPECT_EQ(std::string(audio.getResult().audio.begin(), audio.getResult().audio.end()),
              localaws::synthesizePcm("good morning", "Joanna", 8000));
}

TEST_F(WireTls, ConcurrentCallsFromSeveralClientsAllVerify) {
    constexpr int kClients = 6;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&] {
            auto translate = wireClientFactory()->createTranslate(credentials(), config());
            for (int i = 0; i < 3; ++i)
                if (translate->translateText({"good morning", "en", "de"}).isSuccess()) ++succeeded;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), 3 * kClients);
}

TEST_F(WireTls, AServerTheClientDoesNotTrustIsRefused) {
    // No caFile: the system's store does not know the emulator's certificate.
    auto translate = wireClientFactory()->createTranslate(credentials(), config(false));
    auto translated = translate->translateText({"good morning", "en", "de"});
    ASSERT_FALSE(translated.isSuccess());
    EXPECT_EQ(emulator->requestCount("TranslateText"), 0u);
    EXPECT_EQ(translated.getError().toString().find(options.secretKey), std::string::npos);
}

}  // namespace
}  // namespace awswire
