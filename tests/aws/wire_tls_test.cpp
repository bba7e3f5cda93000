// The wire clients over HTTPS, as they talk to the real services: TLS with certificate and
// host checks, HTTP/2 chosen by ALPN. The emulator serves a certificate made here for
// 127.0.0.1, which the clients trust through ClientConfiguration::caFile only.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "WireTestSupport.h"
#include "aws/LanguageCodes.h"
#include "aws/ServiceClients.h"
#include "localaws/Fixture.h"

namespace awswire {
namespace {

using wiretest::Signal;

// A key and a self-signed certificate for IP 127.0.0.1, as PEM files in a temporary folder.
class LoopbackCertificate {
public:
    LoopbackCertificate() {
        char folder[] = "/tmp/vqx_tls_test.XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (key == nullptr || cert == nullptr) return;
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        for (auto [id, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value);
            if (extension != nullptr) X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        if (X509_sign(cert, key, EVP_sha256()) > 0) {
            certFile_ = folder_ + "/cert.pem";
            keyFile_ = folder_ + "/key.pem";
            FILE* out = std::fopen(certFile_.c_str(), "w");
            bool ok = out != nullptr && PEM_write_X509(out, cert) == 1;
            if (out != nullptr) std::fclose(out);
            out = std::fopen(keyFile_.c_str(), "w");
            ok = ok && out != nullptr && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
            if (out != nullptr) std::fclose(out);
            ready_ = ok;
        }
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~LoopbackCertificate() {
        if (!certFile_.empty()) unlink(certFile_.c_str());
        if (!keyFile_.empty()) unlink(keyFile_.c_str());
        if (!folder_.empty()) rmdir(folder_.c_str());
    }
    LoopbackCertificate(const LoopbackCertificate&) = delete;
    LoopbackCertificate& operator=(const LoopbackCertificate&) = delete;

    bool ready() const { return ready_; }
    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }

private:
    std::string folder_, certFile_, keyFile_;
    bool ready_ = false;
};

struct Transcripts {
    Signal ended;
    std::mutex mutex;  // guards the fields below
    std::vector<std::string> finals;
    std::optional<Outcome<NoResult>> outcome;
    AudioStream* stream = nullptr;
};

TEST(WireTls, StreamTranslateAndPollyOverHttpsWithTheCertificateChecked) {
    LoopbackCertificate certificate;
    ASSERT_TRUE(certificate.ready());
    localaws::FixtureOptions options;
    options.certFile = certificate.certFile();
    options.keyFile = certificate.keyFile();
    localaws::Fixture fixture(options);
    fixture.start();
    ASSERT_EQ(fixture.endpoint().rfind("https://", 0), 0u);

    ClientConfiguration config;
    config.region = options.region;
    config.endpointOverride = fixture.endpoint();
    config.caFile = certificate.certFile();
    const Credentials credentials{options.accessKey, options.secretKey, ""};

    auto streaming = wireClientFactory()->createTranscribeStreaming(credentials, config);
    Transcripts got;
    StartStreamTranscriptionHandler handler;
    handler.onTranscriptEvent = [&got](const TranscriptEvent& event) {
        std::lock_guard<std::mutex> lock(got.mutex);
        for (const auto& result : event.results)
            if (!result.isPartial && !result.alternatives.empty()) got.finals.push_back(result.alternatives[0].transcript);
    };
    StartStreamTranscriptionRequest request;
    request.languageCode = transcribeLanguageCodeForName("en-US");
    streaming->startStreamTranscriptionAsync(
        request, handler,
        [&got](AudioStream& stream) {
            std::lock_guard<std::mutex> lock(got.mutex);
            got.stream = &stream;
        },
        [&got](const Outcome<NoResult>& outcome) {
            {
                std::lock_guard<std::mutex> lock(got.mutex);
                got.outcome.emplace(outcome);
            }
            got.ended.set();
        });
    std::string sent;
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        ASSERT_NE(got.stream, nullptr);
        for (int i = 0; i < 25; ++i) {
            std::string chunk(320, static_cast<char>(i));
            sent += chunk;
            ASSERT_TRUE(got.stream->writeAudioEvent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
        }
    }
    ASSERT_TRUE(fixture.waitForAudioBytes(0, sent.size(), 10000));
    got.stream->setEofInput();
    ASSERT_TRUE(got.ended.wait(10000));
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        ASSERT_TRUE(got.outcome->isSuccess()) << got.outcome->getError().toString();
        EXPECT_EQ(got.finals, (std::vector<std::string>{"hello world"}));
    }
    EXPECT_EQ(fixture.streams().at(0).audio, sent);
    EXPECT_TRUE(fixture.streams().at(0).endFrameSeen);

    auto translate = wireClientFactory()->createTranslate(credentials, config);
    auto translated = translate->translateText({"good morning", "en", "de"});
    ASSERT_TRUE(translated.isSuccess()) << translated.getError().toString();
    EXPECT_EQ(translated.getResult().translatedText, localaws::defaultTranslation("good morning", "en", "de"));

    auto polly = wireClientFactory()->createPolly(credentials, config);
    SynthesizeSpeechRequest speech;
    speech.text = "good morning";
    speech.voiceId = pollyVoiceIdForName("Joanna");
    auto audio = polly->synthesizeSpeech(speech);
    ASSERT_TRUE(audio.isSuccess()) << audio.getError().toString();
    EXPECT_EQ(std::string(audio.getResult().audio.begin(), audio.getResult().audio.end()),
              localaws::synthesizePcm("good morning", "Joanna", 8000));
}

TEST(WireTls, AServerTheClientDoesNotTrustIsRefused) {
    LoopbackCertificate certificate;
    ASSERT_TRUE(certificate.ready());
    localaws::FixtureOptions options;
    options.certFile = certificate.certFile();
    options.keyFile = certificate.keyFile();
    localaws::Fixture fixture(options);
    fixture.start();

    ClientConfiguration config;
    config.region = options.region;
    config.endpointOverride = fixture.endpoint();  // no caFile: the system's store does not know it
    auto translate = wireClientFactory()->createTranslate({options.accessKey, options.secretKey, ""}, config);
    auto translated = translate->translateText({"good morning", "en", "de"});
    ASSERT_FALSE(translated.isSuccess());
    EXPECT_EQ(fixture.requestCount("TranslateText"), 0u);
    EXPECT_EQ(translated.getError().toString().find(options.secretKey), std::string::npos);
}

}  // namespace
}  // namespace awswire
