// The three Amazon service clients the speech services use, as abstract interfaces so
// the services can be tested with small in-memory doubles. The wire implementations
// (created by WireClientFactory) speak SigV4 and JSON through libcurl (Translate, Polly),
// and HTTP/2 event streams through nghttp2 on the caller's event loop (Transcribe Streaming).
//
// Threads and lifetime:
// - Translate and Polly calls are synchronous and may be made from any thread; one client
//   may serve several calls at once.
// - startStreamTranscriptionAsync: the call runs on the event loop named by
//   ClientConfiguration::streamLoop (its I/O, decoding and callbacks on the loop's thread,
//   its AudioStream used only there; no thread per call). The wire factory refuses to
//   create a transcription client without that loop (std::invalid_argument).
//   Events of one call are delivered one at a time, in order, then the response handler
//   exactly once; after that the call keeps none of the caller's closures.
// - shutdown() aborts in-flight requests promptly (they end with ErrorKind::UserCancelled)
//   and refuses new ones. Destroying a transcription client returns only when none of its
//   callbacks runs or can still run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/AwsError.h"

class EventLoop;

namespace awswire {

struct Credentials {
    std::string accessKeyId;
    std::string secretKey;
    std::string sessionToken;  // empty for long-term credentials
};

// Where the clients take their credentials from when they are not fixed: every request is
// signed with the source's current credentials (a stream keeps the ones it started with).
// Implemented by CredentialsProvider; safe from any thread.
class CredentialsSource {
public:
    virtual ~CredentialsSource() = default;
    // The credentials to sign with now; false with a reason (never a secret) when none are valid.
    virtual bool current(Credentials& out, std::string& error) = 0;
    // As current(), for callers that must not wait (an event loop): when none are valid it
    // fails at once instead of fetching, and a source that renews them starts doing so now.
    virtual bool currentWithoutWaiting(Credentials& out, std::string& error) { return current(out, error); }
    // Names where the credentials come from, e.g. "environment", for log lines.
    virtual std::string name() const = 0;
};

struct ClientConfiguration {
    std::string region;
    // Replaces the regional endpoint of every service, e.g. "http://127.0.0.1:4566".
    std::string endpointOverride;
    long connectTimeoutMs = 3000;
    // Whole-request limits. Each fits the largest request the service takes over a slow
    // link: 10000 bytes of text to translate, or a 3000-character synthesis whose 8 kHz PCM
    // (several minutes of speech, some 3 MB) has to come down.
    long translateRequestTimeoutMs = 30000;
    long pollyRequestTimeoutMs = 120000;
    // A streaming call whose service sends nothing for this long is ended (retryable), so a
    // silent peer cannot hold it forever; the audio it takes does not count.
    long streamIdleTimeoutMs = 30000;
    // A streaming call without the service's response headers this long after its start is
    // ended with a retryable time-out.
    long streamResponseTimeoutMs = 10000;
    // Peers are always verified (certificate and host name); a private CA is trusted by
    // naming its PEM file here. Empty: the system's trust store.
    std::string caFile;
    // When set, requests are signed with its current credentials instead of the fixed ones
    // given to the client.
    std::shared_ptr<CredentialsSource> credentialsSource;
    // The event loop of the connection that owns the pipeline (not owned; outlives the
    // client). Required for a transcription client: its streaming calls run their I/O and
    // callbacks on this loop's thread, and their AudioStream is used only from there.
    EventLoop* streamLoop = nullptr;
};

// ---- Transcribe Streaming ----
// One word or punctuation mark of an alternative (members the service sends only for the
// options that ask for them: Stable with stabilization, Speaker with speaker labels).
struct TranscriptItem {
    std::string content;
    std::string type;  // "pronunciation" or "punctuation"
    std::string speaker;  // "" when not labelled
    bool stable = false;  // false also when the service sent no Stable member
    bool vocabularyFilterMatch = false;
};
// Personal data the service identified in an alternative.
struct TranscriptEntity {
    std::string category;  // "PII"
    std::string type;      // e.g. "NAME", "CREDIT_DEBIT_NUMBER"
    std::string content;
};
struct TranscriptAlternative {
    std::string transcript;
    std::vector<TranscriptItem> items;
    std::vector<TranscriptEntity> entities;
};
struct LanguageScore {
    std::string languageCode;
    double score = 0;
};
struct TranscriptResult {
    std::string resultId;
    double startTime = 0;
    double endTime = 0;
    bool isPartial = false;
    std::vector<TranscriptAlternative> alternatives;
    std::string languageCode;  // with language identification: the language identified
    std::vector<LanguageScore> languageIdentification;
};
struct TranscriptEvent {
    std::vector<TranscriptResult> results;
};

struct StartStreamTranscriptionRequest {
    int languageCode = 0;  // TranscribeLanguageCode value; 0 = not set (sent as given, the service rejects it)
    int mediaSampleRateHertz = 8000;
    std::string mediaEncoding = "pcm";
    // Optional recognition settings, each sent as its x-amzn-transcribe-* header only when
    // set (a non-empty string, a true flag). With identifyLanguage or
    // identifyMultipleLanguages no language code is sent: the service takes one of the three.
    std::string partialResultsStability;  // "low", "medium", "high": also enables stabilization
    std::string vocabularyName;
    std::string vocabularyNames;  // comma-separated, with language identification
    std::string vocabularyFilterName;
    std::string vocabularyFilterNames;  // comma-separated, with language identification
    std::string vocabularyFilterMethod;  // "remove", "mask", "tag"
    std::string languageModelName;
    bool identifyLanguage = false;
    bool identifyMultipleLanguages = false;
    std::string languageOptions;  // comma-separated language codes
    std::string preferredLanguage;
    bool showSpeakerLabel = false;
    std::string contentIdentificationType;  // "PII"
    std::string contentRedactionType;       // "PII"
    std::string piiEntityTypes;             // comma-separated
};

struct StartStreamTranscriptionHandler {
    std::function<void(const TranscriptEvent&)> onTranscriptEvent;
    std::function<void(const AwsError&)> onError;
};

// The audio side of one streaming call. Valid from the stream-ready handler until the next
// startStreamTranscriptionAsync on the same client returns or the client is destroyed;
// once its call has ended, every operation does nothing and returns false.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // One signed audio event carrying the bytes (copied). Never blocks on the network.
    virtual bool writeAudioEvent(const uint8_t* bytes, size_t count) = 0;
    // Nothing to hand on (what was written goes out at the end of the loop's turn); false
    // once the call takes no more audio.
    virtual bool flush() = 0;
    // Sends the signed empty end frame and ends the request body; the call then finishes.
    virtual void setEofInput() = 0;
};

using StreamReadyHandler = std::function<void(AudioStream&)>;
using StreamResponseHandler = std::function<void(const Outcome<NoResult>&)>;

class TranscribeStreamingClient {
public:
    virtual ~TranscribeStreamingClient() = default;
    // Calls streamReady with the new call's audio stream before it returns; events and the
    // response handler follow on the stream loop's thread.
    virtual void startStreamTranscriptionAsync(const StartStreamTranscriptionRequest& request,
                                               const StartStreamTranscriptionHandler& handler,
                                               const StreamReadyHandler& streamReady,
                                               const StreamResponseHandler& responseHandler) = 0;
    virtual void shutdown() = 0;
};

// ---- Translate ----
struct TranslateTextRequest {
    std::string text;
    std::string sourceLanguageCode;
    std::string targetLanguageCode;
};
struct TranslateTextResult {
    std::string translatedText;
    std::string sourceLanguageCode;
    std::string targetLanguageCode;
};

class TranslateClient {
public:
    virtual ~TranslateClient() = default;
    virtual Outcome<TranslateTextResult> translateText(const TranslateTextRequest& request) = 0;
    virtual void shutdown() = 0;
};

// ---- Polly ----
struct Voice {
    std::string gender;
    int id = 0;  // PollyVoiceId value; 0 = not set
    std::string idName;
    int languageCode = 0;  // PollyLanguageCode value; 0 = not set
    std::string languageCodeName;
    std::string languageName;
    std::string name;
    std::vector<std::string> additionalLanguageCodes;
    std::vector<std::string> supportedEngines;
};
struct DescribeVoicesResult {
    std::vector<Voice> voices;
    std::string nextToken;
};
struct SynthesizeSpeechRequest {
    std::string engine;  // "" sends no Engine member: the service takes the standard engine
    std::string outputFormat = "pcm";
    std::string sampleRate = "8000";
    std::string text;
    int voiceId = 0;  // PollyVoiceId value
};
struct SynthesizeSpeechResult {
    std::string contentType;
    std::vector<uint8_t> audio;  // the whole body
};

class PollyClient {
public:
    virtual ~PollyClient() = default;
    virtual Outcome<DescribeVoicesResult> describeVoices() = 0;
    virtual Outcome<SynthesizeSpeechResult> synthesizeSpeech(const SynthesizeSpeechRequest& request) = 0;
    virtual void shutdown() = 0;
};

// Creates the three clients from credentials and configuration. The wire factory is the
// default; tests install doubles.
class ClientFactory {
public:
    virtual ~ClientFactory() = default;
    virtual std::unique_ptr<TranscribeStreamingClient> createTranscribeStreaming(const Credentials&, const ClientConfiguration&) = 0;
    virtual std::unique_ptr<TranslateClient> createTranslate(const Credentials&, const ClientConfiguration&) = 0;
    virtual std::unique_ptr<PollyClient> createPolly(const Credentials&, const ClientConfiguration&) = 0;
};

// The factory of the real wire clients.
std::shared_ptr<ClientFactory> wireClientFactory();

// Process-wide set-up of the wire layer (libcurl's global init, for Translate and Polly).
// Calls may nest and come from several threads; the layer stays usable until the last
// shutdownApi. logLevel uses 0 off .. 6 trace; lines go to the process logger when one is set.
void initApi(int logLevel);
void shutdownApi();

}  // namespace awswire
