// The three emulated services behind one endpoint: routes a request to Transcribe
// Streaming, Translate or Polly, checks its signature and parameters as the service does,
// applies the script's faults and answers in the service's protocol (restJson1 or
// awsJson1_1). Called only from the server thread; the script and recorder it shares with
// the tests are themselves thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "localaws/Auth.h"
#include "localaws/Http.h"
#include "localaws/Identity.h"
#include "localaws/Recorder.h"
#include "localaws/Script.h"
#include "localaws/TranscribeStream.h"

namespace localaws {

// The start of a transcription stream: the reply to send (possibly an error), and the
// stream to feed when the call was accepted.
struct StreamStart {
    Reply reply;
    std::unique_ptr<TranscribeStream> stream;
};

class OfflineEngines;

class Services {
public:
    // engines (may be null: scripted answers only) must outlive the services.
    Services(Credentials credentials, ScriptState& script, Recorder& recorder, IdentityOptions identity = {},
             OfflineEngines* engines = nullptr);
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    static bool isStreamRequest(const HttpRequest& request);
    // A transcription stream, decided once its headers are in.
    StreamStart startStream(const HttpRequest& request, int64_t nowMs);
    // Every other request, once complete.
    Reply handle(const HttpRequest& request, int64_t nowMs);

private:
    Reply translate(const HttpRequest& request, int64_t nowMs);
    Reply polly(const HttpRequest& request, int64_t nowMs);
    Reply translateText(const nlohmann::json& body);
    Reply describeVoices(const HttpRequest& request);
    Reply synthesizeSpeech(const nlohmann::json& body);
    std::string nextRequestId();
    // Picks the credentials the request names (the emulator's own or issued temporary ones)
    // and verifies its signature with them; signer receives them.
    std::optional<AuthFailure> authenticate(const HttpRequest& request, const std::string& service,
                                            const std::string& payloadHash, int64_t nowMs, Credentials& signer,
                                            std::string* seed = nullptr);

    const Credentials credentials_;
    ScriptState& script_;
    Recorder& recorder_;
    OfflineEngines* engines_;
    uint64_t requestCounter_ = 0;
    Identity identity_;  // STS, container endpoint and instance metadata
};

// The voice list of DescribeVoices (built into the program).
const nlohmann::json& voiceCatalog();

}  // namespace localaws
