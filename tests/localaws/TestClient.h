// A minimal signed client for the emulator's tests: one-shot requests through libcurl
// (HTTP/1.1 or HTTP/2 with prior knowledge) and a transcription stream over an nghttp2
// client session on its own thread. Each object belongs to the test thread that made it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "aws/EventSigner.h"
#include "aws/EventStream.h"

namespace localaws::test {

int64_t nowMs();

struct Signing {
    std::string accessKey = "AKIDLOCALAWS";
    std::string secretKey = "localaws-secret-key";
    std::string region = "us-east-1";
    std::string service;
    int64_t epochMs = 0;  // 0: now
    bool sign = true;
    long timeoutMs = 20000;  // whole request (libcurl)
};

struct HttpResult {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    int curlCode = 0;
    long httpVersion = 0;  // CURL_HTTP_VERSION_*
};

HttpResult sendRequest(uint16_t port, const std::string& method, const std::string& pathAndQuery,
                       std::vector<std::pair<std::string, std::string>> headers, const std::string& body,
                       const Signing& signing, bool http2);

// Convenience: Translate's TranslateText and Polly's two operations.
HttpResult translateText(uint16_t port, const std::string& jsonBody, bool http2 = false, Signing signing = {});
HttpResult describeVoices(uint16_t port, const std::string& query = "", bool http2 = false, Signing signing = {});
HttpResult synthesizeSpeech(uint16_t port, const std::string& jsonBody, bool http2 = false, Signing signing = {});

// What the stream client has seen so far.
struct StreamState {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::vector<awswire::EventMessage> messages;
    std::string body;            // raw response body bytes
    bool endStream = false;      // the response ended cleanly (END_STREAM)
    bool streamClosed = false;
    uint32_t resetCode = 0;      // the RST_STREAM/close error code, 0 = none
    bool goaway = false;
    uint32_t goawayCode = 0;
    bool connectionClosed = false;
    bool decodeError = false;
};

class StreamClient {
public:
    explicit StreamClient(uint16_t port);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Sends the signed request headers; extra headers override the defaults (en-US, 16000, pcm).
    void start(const std::map<std::string, std::string>& headers = {}, const Signing& signing = {});
    void sendAudio(const std::string& pcm, int64_t epochMs = 0);  // one signed audio event
    void sendEndFrame(int64_t epochMs = 0);                         // the signed empty frame
    void sendRaw(const std::string& bytes);                        // bytes as given
    void endRequest();                                             // END_STREAM

    bool waitFor(const std::function<bool(const StreamState&)>& pred, int timeoutMs = 10000);
    StreamState state() const;
    // Transcripts of the TranscriptEvents received: {first alternative's transcript, IsPartial}.
    std::vector<std::pair<std::string, bool>> transcripts() const;
    std::string seedSignature() const { return seed_; }

private:
    void run();
    void wake();
    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

    uint16_t port_;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::string seed_;
    std::unique_ptr<awswire::EventSigner> signer_;  // test thread only
    nghttp2_session* session_ = nullptr;            // client thread only (after start)
    int32_t streamId_ = -1;
    std::string sendBuffer_;                        // client thread only
    bool deferred_ = false;                         // client thread only
    awswire::EventStreamDecoder decoder_;           // client thread only

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;         // guarded by mutex_: body bytes the test queued
    bool pendingEnd_ = false;     // guarded by mutex_
    bool endQueued_ = false;      // guarded by mutex_
    StreamState state_;           // guarded by mutex_
    std::vector<nghttp2_nv> nva_; // built by start(), read by the client thread once
    std::vector<std::pair<std::string, std::string>> headerStore_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace localaws::test
