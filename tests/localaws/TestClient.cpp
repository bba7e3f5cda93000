/*
 * Implements the test client's two paths. sendRequest signs a one-shot request with SigV4 through
 * signHeaders and sends it with libcurl; translateText, describeVoices and synthesizeSpeech only
 * fill in the service, path and headers before calling it. StreamClient keeps one HTTP/2 request
 * open on a loopback socket. start signs the headers, builds nghttp2's header list and launches
 * run on its own thread, which alone touches the session. Test-thread calls only append to
 * pending_ or set pendingEnd_ under mutex_, then write to an eventfd to wake run. Every nghttp2
 * callback records what arrived into state_ and notifies changed_ for waitFor.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "aws/SigV4.h"

namespace localaws::test {

// Wall-clock milliseconds since the Unix epoch, used as the signing time whenever a caller leaves
// epochMs at 0.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// libcurl write callback that appends each chunk to the std::string given as CURLOPT_WRITEDATA.
// Returning size * count tells libcurl the whole chunk was taken; any other value would abort the
// transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl header callback, called once per header line including the status line. Lines without a
// colon, such as "HTTP/1.1 200 OK", are skipped. The name is lower-cased, and leading spaces and
// trailing CR/LF are stripped from the value. A repeated header overwrites the earlier one, so
// "Content-Type: application/json\r\n" ends up as content-type = application/json.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * count;
}

// Signs headers in place (adds x-amz-date and authorization); returns the signature.
std::string signHeaders(const std::string& method, const std::string& path, const std::string& query,
                        std::vector<std::pair<std::string, std::string>>& headers, const std::string& payloadHash,
                        const Signing& signing) {
    awswire::SigningRequest request;
    request.method = method;
    request.path = path;
    request.query = query;
    request.headers = headers;
    request.payloadHash = payloadHash;
    awswire::SigningParams params;
    params.accessKeyId = signing.accessKey;
    params.secretKey = signing.secretKey;
    params.region = signing.region;
    params.service = signing.service;
    // A non-zero epochMs is used as given, so the signing time is fixed rather than taken from the
    // clock.
    params.epochMs = signing.epochMs ? signing.epochMs : nowMs();
    const awswire::SignatureResult result = awswire::signRequest(request, params);
    // Copies the request's header list back to the caller, which is how the headers added by
    // signing reach it. Only the signature is kept from result.
    headers = request.headers;
    return result.signature;
}

}  // namespace

HttpResult sendRequest(uint16_t port, const std::string& method, const std::string& pathAndQuery,
                       std::vector<std::pair<std::string, std::string>> headers, const std::string& body,
                       const Signing& signing, bool http2) {
    // Splits at the first '?' into the path and query that SigV4 signs, while the URL keeps the
    // whole string. "/v1/voices?LanguageCode=es-ES" gives "/v1/voices" and "LanguageCode=es-ES".
    // With no '?', substr(0, npos) keeps everything and the query is empty.
    const size_t q = pathAndQuery.find('?');
    const std::string path = pathAndQuery.substr(0, q);
    const std::string query = q == std::string::npos ? "" : pathAndQuery.substr(q + 1);
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    // host has to be in the signed header set, so it is added before signing even though it is not
    // handed to curl below.
    headers.emplace_back("host", authority);
    // The payload hash is the SHA-256 of the body, which is the empty string for a GET. The
    // returned signature is not needed here.
    if (signing.sign) signHeaders(method, path, query, headers, awswire::sha256Hex(body), signing);

    HttpResult result;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        if (name == "host") continue;  // curl sends the same authority itself
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // A bare "Expect:" removes the Expect header libcurl may add to POST bodies, so the body goes
    // out without waiting for a 100 Continue.
    list = curl_slist_append(list, "Expect:");
    const std::string url = "http://" + authority + pathAndQuery;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // CUSTOMREQUEST sets the method word for every method. Only POST attaches a body, so a PUT or
    // GET is sent without one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        // libcurl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform
        // returns. The explicit size keeps a body with NUL bytes from being cut short.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // With http2, HTTP/2 is spoken in cleartext from the first byte instead of by upgrade;
    // otherwise HTTP/1.1 is forced.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, signing.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A timeout or connection failure shows only in curlCode; status is then whatever libcurl
    // reports, 0 when no response arrived.
    result.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    // The protocol actually used, so a caller can compare it with the CURL_HTTP_VERSION_* it asked
    // for.
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.httpVersion);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

// Each helper sets the service only when the caller left it empty, so a test can still sign for
// another service. Signing is taken by value, so the caller's copy is unchanged.
HttpResult translateText(uint16_t port, const std::string& jsonBody, bool http2, Signing signing) {
    signing.service = signing.service.empty() ? "translate" : signing.service;
    // The JSON 1.1 protocol: a POST to / with the operation named in x-amz-target.
    return sendRequest(port, "POST", "/",
                       {{"content-type", "application/x-amz-json-1.1"},
                        {"x-amz-target", "AWSShineFrontendService_20170701.TranslateText"}},
                       jsonBody, signing, http2);
}

HttpResult describeVoices(uint16_t port, const std::string& query, bool http2, Signing signing) {
    signing.service = signing.service.empty() ? "polly" : signing.service;
    // An empty query gives "/v1/voices" with no trailing '?'.
    return sendRequest(port, "GET", query.empty() ? "/v1/voices" : "/v1/voices?" + query, {}, "", signing, http2);
}

HttpResult synthesizeSpeech(uint16_t port, const std::string& jsonBody, bool http2, Signing signing) {
    signing.service = signing.service.empty() ? "polly" : signing.service;
    return sendRequest(port, "POST", "/v1/speech", {{"content-type", "application/json"}}, jsonBody, signing, http2);
}

// ---- StreamClient ----

StreamClient::StreamClient(uint16_t port) : port_(port) {
    // Connects synchronously, so construction throws runtime_error at once if nothing listens on
    // the port. No HTTP/2 bytes are sent until start runs.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to the emulator");
    int one = 1;
    // Sends each small frame at once rather than letting Nagle's algorithm hold it back.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The second descriptor that run polls. Each write adds to its counter and one read clears it,
    // so several wakes before run reads collapse into one.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

StreamClient::~StreamClient() {
    // stop_ plus a wake ends run's loop on its next pass instead of after the 100 ms poll timeout.
    // The session is deleted only after the join, because run uses it until then.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (session_) nghttp2_session_del(session_);
    ::close(fd_);
    ::close(wakeFd_);
}

// Must run once, before any send, because it creates signer_ and the thread. Defaults and extra
// are merged in a std::map, so an extra key replaces a default. An extra with an empty value drops
// that header altogether, and the headers come out sorted by name.
void StreamClient::start(const std::map<std::string, std::string>& extra, const Signing& given) {
    Signing signing = given;
    signing.service = signing.service.empty() ? "transcribe" : signing.service;
    std::map<std::string, std::string> h = {{"content-type", "application/vnd.amazon.eventstream"},
                                            {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-EVENTS"},
                                            {"x-amzn-transcribe-language-code", "en-US"},
                                            {"x-amzn-transcribe-sample-rate", "16000"},
                                            {"x-amzn-transcribe-media-encoding", "pcm"}};
    for (const auto& [k, v] : extra) h[k] = v;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [k, v] : h)
        if (!v.empty()) headers.emplace_back(k, v);
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    headers.emplace_back("host", authority);
    // The request's signature seeds the chain of event signatures. An unsigned request uses 64 '0'
    // characters instead, so events can still be framed and signed.
    seed_ = signing.sign ? signHeaders("POST", "/stream-transcription", "", headers,
                                       "STREAMING-AWS4-HMAC-SHA256-EVENTS", signing)
                         : std::string(64, '0');
    // Events are signed for transcribe even when signing.service was changed for the request
    // headers.
    signer_ = std::make_unique<awswire::EventSigner>(signing.secretKey, signing.region, "transcribe", seed_);
    // Pseudo-headers come first, as HTTP/2 requires. :authority takes the place of host, which is
    // dropped below, and names are lower-cased because HTTP/2 forbids upper-case header names.
    headerStore_ = {{":method", "POST"}, {":scheme", "http"}, {":path", "/stream-transcription"}, {":authority", authority}};
    for (auto& [k, v] : headers) {
        std::string lower = k;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower != "host") headerStore_.emplace_back(lower, v);
    }
    // nva_ holds pointers into headerStore_'s strings. headerStore_ is complete before the first
    // pointer is taken, so no reallocation moves them, and it must not change afterwards.
    for (auto& [k, v] : headerStore_) {
        nva_.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE});
    }
    // The thread starts only after nva_ is complete, which is what lets run read it without a
    // lock.
    thread_ = std::thread([this] { run(); });
}

void StreamClient::sendAudio(const std::string& pcm, int64_t epochMs) {
    std::string inner;
    // The PCM is wrapped in an audio event, then signed into an outer frame chained to the
    // previous signature. signer_ is used only from the test thread, so no lock is taken.
    awswire::encodeAudioEvent(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size(), inner);
    std::string frame;
    signer_->signEvent(inner, epochMs ? epochMs : nowMs(), frame);
    sendRaw(frame);
}

void StreamClient::sendEndFrame(int64_t epochMs) {
    std::string frame;
    // An empty payload gives the end frame. It goes through the same signature chain, so it has to
    // follow the audio events it closes.
    signer_->signEvent("", epochMs ? epochMs : nowMs(), frame);
    sendRaw(frame);
}

void StreamClient::sendRaw(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bytes go out in the order they were queued, across all send calls.
        pending_ += bytes;
    }
    wake();
}

// Only sets a flag. run turns it into endQueued_, and readBody ends the body only once sendBuffer_
// is drained, so bytes queued before this call still go out first.
void StreamClient::endRequest() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingEnd_ = true;
    }
    wake();
}

void StreamClient::wake() {
    // Adding 1 to the eventfd counter makes it readable, which wakes run's poll. The write's
    // result is not checked.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Tests pred on state_ under the lock first and again after every notify. Returns false only when
// timeoutMs passes with pred still false. pred runs with mutex_ held, so it must not call state()
// or transcripts().
bool StreamClient::waitFor(const std::function<bool(const StreamState&)>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(state_); });
}

StreamState StreamClient::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can read it without holding the lock.
    return state_;
}

std::vector<std::pair<std::string, bool>> StreamClient::transcripts() const {
    // Works on a copy from state(), so no lock is held while parsing. Only TranscriptEvent
    // messages count. Each entry in Transcript.Results adds its first alternative and IsPartial,
    // in arrival order. A payload that is not valid JSON makes parse throw.
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& m : state().messages) {
        if (m.headerString(":event-type") != "TranscriptEvent") continue;
        const auto j = nlohmann::json::parse(m.payload);
        for (const auto& r : j["Transcript"]["Results"])
            out.emplace_back(r["Alternatives"][0]["Transcript"].get<std::string>(), r["IsPartial"].get<bool>());
    }
    return out;
}

ssize_t StreamClient::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source*, void* user) {
    // nghttp2's body source, called on the client thread when the session wants bytes. It copies
    // at most length bytes from sendBuffer_ and erases them; 20000 queued bytes with length 16384
    // go out as 16384, then 3616. When the buffer is empty, it either ends the body (EOF flag, 0
    // bytes) once endQueued_ is set, or defers and sets deferred_. nghttp2 then stops calling
    // until run resumes the stream.
    auto* self = static_cast<StreamClient*>(user);
    if (self->sendBuffer_.empty()) {
        // The lock is needed only for endQueued_, which the loop sets under mutex_.
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->endQueued_) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        self->deferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, self->sendBuffer_.size());
    std::memcpy(buf, self->sendBuffer_.data(), n);
    self->sendBuffer_.erase(0, n);
    return static_cast<ssize_t>(n);
}

// The client thread's whole life. It creates the session with callbacks that write state_ under
// mutex_, then submits SETTINGS and the single request. Each pass of the loop moves queued bytes
// in, resumes a deferred body, flushes nghttp2's output and polls the socket and eventfd. The loop
// ends on stop_, or when a send, recv or nghttp2 receive fails or the peer closes.
void StreamClient::run() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
               size_t valuelen, uint8_t, void* user) -> int {
            auto* self = static_cast<StreamClient*>(user);
            std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
            std::lock_guard<std::mutex> lock(self->mutex_);
            // :status is stored as a number and every other header by name, so a repeated header
            // keeps its last value. Trailers land in the same map.
            if (n == ":status") self->state_.status = std::stoi(v);
            else self->state_.headers[n] = v;
            self->changed_.notify_all();
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) -> int {
            auto* self = static_cast<StreamClient*>(user);
            // The decoder is fed outside the lock because only this thread uses it. A rejected
            // chunk sets decodeError and its messages are not collected, while body keeps the raw
            // bytes either way.
            const bool ok = self->decoder_.feed(data, len) == awswire::EventStreamDecoder::Status::Ok;
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->state_.body.append(reinterpret_cast<const char*>(data), len);
            if (!ok) self->state_.decodeError = true;
            while (ok && self->decoder_.hasMessage()) self->state_.messages.push_back(self->decoder_.popMessage());
            self->changed_.notify_all();
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        auto* self = static_cast<StreamClient*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // GOAWAY records its error code. END_STREAM on a DATA or HEADERS frame marks a clean end
        // of the response, as distinct from a reset reported at close.
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            self->state_.goaway = true;
            self->state_.goawayCode = frame->goaway.error_code;
        }
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            self->state_.endStream = true;
        self->changed_.notify_all();
        return 0;
    });
    // Called however the stream ends; code is 0 after a clean close.
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t, uint32_t code, void* user) -> int {
        auto* self = static_cast<StreamClient*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->state_.streamClosed = true;
        self->state_.resetCode = code;
        self->changed_.notify_all();
        return 0;
    });
    nghttp2_session_client_new(&session_, cb, this);
    // The session keeps its own copy of the callbacks, so this object can be freed right away.
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    // The one request uses nva_ as its headers and readBody as its body source. readBody reaches
    // this through the session's user data.
    streamId_ = nghttp2_submit_request(session_, nullptr, nva_.data(), nva_.size(), &provider, this);

    bool open = true;
    while (!stop_ && open) {
        {
            // pending_ is taken in one step under the lock, so the test thread can keep queueing
            // while this thread sends. endQueued_ is raised only after the bytes queued before the
            // end request are already in sendBuffer_.
            std::lock_guard<std::mutex> lock(mutex_);
            sendBuffer_ += pending_;
            pending_.clear();
            if (pendingEnd_) endQueued_ = true;
        }
        // Resume only if readBody deferred and now has bytes or the end to give; resuming with
        // neither would just defer again.
        if (deferred_ && (!sendBuffer_.empty() || endQueued_)) {
            deferred_ = false;
            nghttp2_session_resume_data(session_, streamId_);
        }
        for (;;) {
            const uint8_t* data = nullptr;
            // Loops until nghttp2 has no more output (0) or fails (negative). A short or failed
            // send marks the connection closed while the rest of the output is still drained.
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            if (::send(fd_, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // The 100 ms timeout bounds how long the loop sleeps with nothing to read. A timeout or
        // interrupted poll simply starts the next pass, which re-checks the queue.
        if (::poll(fds, 2, 100) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            // Reading clears the eventfd counter; without this, poll would keep returning at once.
            [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
        }
        // POLLHUP and POLLERR also lead to recv, where a closed socket returns 0 or -1 and ends
        // the loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // mem_recv runs the callbacks above synchronously, so state_ is current before the
            // next pass.
            if (n <= 0 || nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n)) < 0) open = false;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // connectionClosed is set only when the socket or session failed, not when the destructor
    // stopped the loop; waiters are notified either way.
    if (!open) state_.connectionClosed = true;
    changed_.notify_all();
}

}  // namespace localaws::test
