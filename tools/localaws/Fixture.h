// In-process handle on the local AWS emulator for the project's tests: starts a server on
// a free loopback port, takes a script, and lets a test inspect what each transcription
// stream received and how many requests each operation got. The server runs on its own
// threads; every method is safe to call from the test's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace localaws {

class OfflineEngines;

struct FixtureOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
    std::string region = "us-east-1";
    std::string accessKey = "AKIDLOCALAWS";
    std::string secretKey = "localaws-secret-key";
    nlohmann::json script = nlohmann::json::object();  // see README.md beside this file
    std::string certFile;  // both set: TLS with ALPN (h2, http/1.1)
    std::string keyFile;
    int issuedTtlSeconds = 900;  // lifetime of the temporary credentials STS, container and IMDS hand out
    std::string containerToken = "localaws-container-token";
    std::shared_ptr<OfflineEngines> engines;  // real translation and speech, discovered; none: scripted
};

// What one transcription stream received, in order of stream start (id 0, 1, ...).
struct StreamRecord {
    int id = 0;
    std::string languageCode;
    int sampleRate = 0;
    std::string mediaEncoding;
    // The request's other recognition headers (x-amzn-transcribe-*, session id aside), as read.
    std::map<std::string, std::string> recognition;
    std::string audio;        // the audio bytes of every audio event, concatenated in order
    size_t audioEvents = 0;   // non-empty audio events
    bool endFrameSeen = false;  // the signed empty end frame arrived
    bool finished = false;      // the stream is over (ended, faulted or closed)
    std::string failure;        // why the emulator refused or ended it, "" if it did not
};

class Server;

class Fixture {
public:
    explicit Fixture(FixtureOptions options = {});
    ~Fixture();  // stops the server
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    void start();  // throws std::runtime_error when it cannot listen
    void stop();
    uint16_t port() const;
    std::string endpoint() const;  // "http://127.0.0.1:PORT" (https:// with TLS)
    const FixtureOptions& options() const { return options_; }

    // Replaces the script; streams and requests that start afterwards follow it.
    void setScript(const nlohmann::json& script);

    std::vector<StreamRecord> streams() const;
    // Wait helpers (condition-variable based); false on time-out.
    bool waitForStreams(size_t count, int timeoutMs) const;
    bool waitForAudioBytes(int streamId, size_t bytes, int timeoutMs) const;
    bool waitForFinished(int streamId, int timeoutMs) const;

    // Requests seen per operation: "StartStreamTranscription", "TranslateText",
    // "DescribeVoices", "SynthesizeSpeech" (refused ones included).
    size_t requestCount(const std::string& operation) const;

private:
    FixtureOptions options_;
    std::unique_ptr<Server> server_;
};

// The exact text TranslateText returns for a pair without a dictionary entry:
// "[" + target + "]" + text.
std::string defaultTranslation(const std::string& text, const std::string& source, const std::string& target);

// The exact PCM (16-bit little-endian mono) SynthesizeSpeech returns.
std::string synthesizePcm(const std::string& text, const std::string& voiceId, int sampleRate);

}  // namespace localaws
