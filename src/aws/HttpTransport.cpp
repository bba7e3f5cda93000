/*
 * Shared HTTP plumbing for the signed service calls: endpoint resolution from a region or an
 * override URL, SigV4 header signing, mapping of responses to AwsError, and a blocking curl
 * client. SyncHttpClient keeps a small pool of curl easy and multi handle pairs; perform takes a
 * slot, configures it, drives it with curl_multi until it is done or the client is shut down,
 * returns the slot, then lowercases and sorts the response headers. SignedServiceCaller resolves
 * its endpoint once when built; each call checks shutdown and the endpoint, fetches credentials,
 * signs, performs, and turns a failed response into an error with secrets redacted.
 */
#include "aws/HttpTransport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "aws/AsciiText.h"
#include "aws/SigV4.h"
#include "aws/TrustStore.h"
#include "aws/WireLog.h"

namespace awswire {
namespace {

// At most this many handle pairs wait in the idle pool; any more returned at once are destroyed.
constexpr size_t kMaxIdleSlots = 4;

// A region is 1 to 64 characters of lowercase letters, digits and '-'; anything else is refused
// before it is built into a host name.
bool isValidRegion(const std::string& region) {
    if (region.empty() || region.size() > 64) return false;
    return std::all_of(region.begin(), region.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The text of one URL part, "" when absent.
std::string urlPart(CURLU* url, CURLUPart part) {
    // curl allocates the part's text; it is copied and then freed with curl_free, and a part curl
    // cannot return comes back as an empty string.
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

bool parseOverride(const std::string& text, Endpoint& out, std::string& error) {
    CURLU* url = curl_url();
    if (url == nullptr) {
        error = "out of memory";
        return false;
    }
    // Once a parse fails, every part stays empty, so the check below reports it as not an http or
    // https URL.
    bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    std::string scheme = ok ? lowerAscii(urlPart(url, CURLUPART_SCHEME)) : "";
    std::string host = ok ? urlPart(url, CURLUPART_HOST) : "";
    std::string port = ok ? urlPart(url, CURLUPART_PORT) : "";
    std::string path = ok ? urlPart(url, CURLUPART_PATH) : "";
    bool extras = ok && (!urlPart(url, CURLUPART_USER).empty() || !urlPart(url, CURLUPART_QUERY).empty() ||
                         !urlPart(url, CURLUPART_FRAGMENT).empty());
    // The URL handle is freed before any early return, so neither error path leaks it.
    curl_url_cleanup(url);
    if (!ok || host.empty() || (scheme != "http" && scheme != "https")) {
        error = "endpoint override is not an http or https URL";
        return false;
    }
    if (extras || (!path.empty() && path != "/")) {
        error = "endpoint override must be scheme://host[:port] only";
        return false;
    }
    out.tls = scheme == "https";
    // A port equal to the scheme's default is left out of host, so the Host value that is signed
    // matches the one sent.
    bool defaultPort = port.empty() || (out.tls && port == "443") || (!out.tls && port == "80");
    out.host = defaultPort ? host : host + ":" + port;
    out.baseUrl = scheme + "://" + out.host;
    return true;
}

}  // namespace

// call_once makes curl's global init run once per process, however many threads build a client at
// the same time.
void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Options every handle needs: signals off for use across threads, only the http and https
// protocols, a connect timeout, TCP keepalive, and peer and host checks on TLS.
void setCommonOptions(CURL* easy, const std::string& url, const ClientConfiguration& config) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, config.connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    useSharedTrustStore(easy, config.caFile);
}

// An override replaces region resolution entirely, and the region is not checked then. Otherwise,
// with prefix "transcribestreaming" and region "us-west-2", the host becomes
// transcribestreaming.us-west-2.amazonaws.com over https.
bool resolveEndpoint(const ClientConfiguration& config, const std::string& hostPrefix, Endpoint& out,
                     std::string& error) {
    if (!config.endpointOverride.empty()) return parseOverride(config.endpointOverride, out, error);
    if (!isValidRegion(config.region)) {
        error = "region is empty or not a region name";
        return false;
    }
    out.tls = true;
    out.host = hostPrefix + "." + config.region + ".amazonaws.com";
    out.baseUrl = "https://" + out.host;
    return true;
}

int64_t nowEpochMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Host is placed first and X-Amz-Content-SHA256 last around the caller's headers before signing.
// On return, headers holds the full signed list that signRequest leaves, Host included, and the
// signature itself is returned.
std::string signHeaders(const std::string& method, const std::string& path, const std::string& query,
                        const std::string& host, const std::string& payloadHash, HeaderList& headers,
                        const Credentials& credentials, const std::string& region, const std::string& service,
                        int64_t epochMs) {
    SigningRequest request;
    request.method = method;
    request.path = path;
    request.query = query;
    request.payloadHash = payloadHash;
    request.headers.emplace_back("Host", host);
    for (auto& header : headers) request.headers.push_back(header);
    request.headers.emplace_back("X-Amz-Content-SHA256", payloadHash);
    SigningParams params;
    params.accessKeyId = credentials.accessKeyId;
    params.secretKey = credentials.secretKey;
    params.sessionToken = credentials.sessionToken;
    params.region = region;
    params.service = service;
    params.epochMs = epochMs;
    SignatureResult result = signRequest(request, params);
    headers = std::move(request.headers);
    return result.signature;
}

// Names are lowercased and then stably sorted, so repeated headers keep the order in which they
// arrived.
void normaliseHeaders(HeaderList& headers) {
    for (auto& header : headers) header.first = lowerAscii(header.first);
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Local errors start as not retryable; callers that want a retry set the flag afterwards.
AwsError localError(ErrorKind kind, const std::string& message) {
    AwsError error;
    error.kind = kind;
    error.message = message;
    error.retryable = false;
    return error;
}

AwsError unreadableBody(const HttpResponse& response, const std::string& reason) {
    AwsError error = localError(ErrorKind::Unknown, reason);
    error.responseCode = static_cast<int>(response.status);
    error.remoteIp = response.remoteIp;
    error.headers = response.headers;
    return error;
}

// Returns true when the response is an error. The checks run in a fixed order: cancel, then
// oversized body (whose aborted transfer also carries a curl error), then transport failure, then
// the HTTP status. A status of 0 with CURLE_OK is reported as a receive error.
bool errorFromResponse(const HttpResponse& response, AwsError& error) {
    if (response.cancelled) {
        error = cancelledError("request cancelled: the client is shutting down");
        error.remoteIp = response.remoteIp;
        return true;
    }
    if (response.tooLarge) {
        error = localError(ErrorKind::Unknown, "response body too large");
        error.remoteIp = response.remoteIp;
        return true;
    }
    if (response.curlCode != CURLE_OK || response.status == 0) {
        int code = response.curlCode != CURLE_OK ? response.curlCode : CURLE_RECV_ERROR;
        error = errorFromTransport(code, curl_easy_strerror(static_cast<CURLcode>(code)), response.remoteIp);
        return true;
    }
    if (response.status >= 200 && response.status < 300) return false;
    error = errorFromHttpResponse(static_cast<int>(response.status), response.headers, response.body,
                                  response.remoteIp);
    return true;
}

// ---- SyncHttpClient ----

namespace {

// Per-request state shared by the three curl callbacks through their user pointer.
struct Exchange {
    HttpResponse* response = nullptr;
    const std::string* body = nullptr;
    size_t bodyOffset = 0;
    size_t maxBytes = kMaxResponseBody;
};

// Returning fewer bytes than were offered makes curl abort the transfer; tooLarge records that the
// abort came from the size cap.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    size_t bytes = size * count;
    HttpResponse& response = *exchange->response;
    if (response.body.size() + bytes > exchange->maxBytes) {
        response.tooLarge = true;
        return 0;
    }
    response.body.append(data, bytes);
    return bytes;
}

// Any line without a colon is skipped, which covers the blank line that ends the headers; names
// are lowercased and values trimmed.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        exchange->response->headers.clear();  // a new status line: interim responses are dropped
        return bytes;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        exchange->response->headers.emplace_back(lowerAscii(line.substr(0, colon)),
                                                   std::string(trimAscii(line.substr(colon + 1))));
    return bytes;
}

// Copies the next part of the request body; returning 0 once the body is exhausted tells curl that
// the upload is complete.
size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    size_t room = size * count;
    size_t left = exchange->body->size() - exchange->bodyOffset;
    size_t n = std::min(room, left);
    std::copy_n(exchange->body->data() + exchange->bodyOffset, n, buffer);
    exchange->bodyOffset += n;
    return n;
}

}  // namespace

SyncHttpClient::SyncHttpClient(const ClientConfiguration& config, long requestTimeoutMs)
    : config_(config), requestTimeoutMs_(requestTimeoutMs) {
    ensureCurlGlobalInit();
}

// shutdown runs first so running requests stop, then the idle handles are freed under the lock.
SyncHttpClient::~SyncHttpClient() {
    shutdown();
    MutexLock lock(mutex_);
    for (Slot& slot : idle_) {
        curl_multi_cleanup(slot.multi);
        curl_easy_cleanup(slot.easy);
    }
    idle_.clear();
}

// Waking each busy multi handle makes its curl_multi_poll return early, so run sees shutdown_
// without waiting out its 1000 ms poll.
void SyncHttpClient::shutdown() {
    shutdown_.store(true);
    MutexLock lock(mutex_);
    for (Slot& slot : busy_) curl_multi_wakeup(slot.multi);
}

// Reuses an idle pair when one exists, otherwise creates one. Both halves are freed if either
// fails, and a pair with a null easy handle tells the caller that no slot could be made. A slot
// handed out is listed in busy_ so shutdown can wake it.
SyncHttpClient::Slot SyncHttpClient::takeSlot() {
    Slot slot;
    {
        MutexLock lock(mutex_);
        if (!idle_.empty()) {
            slot = idle_.back();
            idle_.pop_back();
        }
    }
    if (slot.easy == nullptr) {
        slot.easy = curl_easy_init();
        slot.multi = curl_multi_init();
        if (slot.easy == nullptr || slot.multi == nullptr) {
            if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);
            if (slot.multi != nullptr) curl_multi_cleanup(slot.multi);
            return Slot{};
        }
    }
    MutexLock lock(mutex_);
    busy_.push_back(slot);
    return slot;
}

// Busy slots are matched by their easy handle. After shutdown, or with the pool full, the pair is
// destroyed outside the lock.
void SyncHttpClient::returnSlot(Slot slot) {
    {
        MutexLock lock(mutex_);
        busy_.erase(std::remove_if(busy_.begin(), busy_.end(), [&](const Slot& s) { return s.easy == slot.easy; }),
                    busy_.end());
        if (idle_.size() < kMaxIdleSlots && !shutdown_.load()) {
            idle_.push_back(slot);
            return;
        }
    }
    curl_multi_cleanup(slot.multi);
    curl_easy_cleanup(slot.easy);
}

void SyncHttpClient::configure(CURL* easy, const HttpRequest& request, HttpResponse&, curl_slist*& headers) {
    // Reset first, so options left from a pooled handle's earlier request do not carry over.
    curl_easy_reset(easy);
    setCommonOptions(easy, request.url, config_);
    // Asks for HTTP/2 only over TLS; plain http stays on HTTP/1.1. Redirects are not followed.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, requestTimeoutMs_);
    for (const auto& header : request.headers) {
        std::string line = header.first + ": " + header.second;
        headers = curl_slist_append(headers, line.c_str());
    }
    // An empty Expect header stops curl from sending Expect: 100-continue and waiting for a reply
    // before the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // PUT (the instance metadata token) goes out as a body-carrying request under its own name.
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onUpload);
        // Request bodies are a few kilobytes; curl's default 64 KB upload buffer, kept by
        // every pooled handle of every pipeline, is most of a pipeline's memory otherwise.
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
}

// Drives one transfer with curl_multi so that each loop pass can check shutdown_. The curl result
// is taken from the DONE message, and when cancelled the status is forced to 0.
void SyncHttpClient::run(Slot slot, HttpResponse& response) {
    CURLMcode added = curl_multi_add_handle(slot.multi, slot.easy);
    if (added != CURLM_OK) {
        response.curlCode = CURLE_FAILED_INIT;
        return;
    }
    bool done = false;
    while (!done) {
        if (shutdown_.load()) {
            response.cancelled = true;
            break;
        }
        int running = 0;
        curl_multi_perform(slot.multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(slot.multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            response.curlCode = message->data.result;
            done = true;
        }
        if (!done) curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
    long status = 0;
    curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = response.cancelled ? 0 : status;
    char* ip = nullptr;
    if (curl_easy_getinfo(slot.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) response.remoteIp = ip;
    curl_multi_remove_handle(slot.multi, slot.easy);
}

// A shut-down client answers cancelled without taking a slot; a slot that cannot be created is
// reported as out of memory.
HttpResponse SyncHttpClient::perform(const HttpRequest& request) {
    HttpResponse response;
    if (shutdown_.load()) {
        response.cancelled = true;
        return response;
    }
    Slot slot = takeSlot();
    if (slot.easy == nullptr) {
        response.curlCode = CURLE_OUT_OF_MEMORY;
        return response;
    }
    Exchange exchange{&response, &request.body, 0, request.maxResponseBytes};
    curl_slist* headers = nullptr;
    configure(slot.easy, request, response, headers);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(slot.easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(slot.easy, CURLOPT_READDATA, &exchange);
    run(slot, response);
    // The handle's header list is cleared before the list is freed, so the pooled handle keeps no
    // pointer to freed memory.
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    returnSlot(slot);
    normaliseHeaders(response.headers);
    if (response.status != 0 && (response.status < 200 || response.status >= 300))
        wireLog(WireLogLevel::Debug, "%s %s answered %ld", request.method.c_str(), request.url.c_str(), response.status);
    return response;
}

// Without a credentials source, the fixed credentials are used as they are. A failure is retryable
// only when the caller did not wait, since a renewal may succeed later.
bool signingCredentials(const Credentials& fixed, const ClientConfiguration& config, Credentials& out,
                        AwsError& error, bool mayWait) {
    if (!config.credentialsSource) {
        out = fixed;
        return true;
    }
    std::string reason;
    if (mayWait ? config.credentialsSource->current(out, reason)
                : config.credentialsSource->currentWithoutWaiting(out, reason)) {
        return true;
    }
    error = localError(ErrorKind::AccessDenied, "no valid aws credentials from " + config.credentialsSource->name() +
                                                    ": " + reason);
    // A caller that did not wait tries again later, when the renewal may have worked.
    error.retryable = !mayWait;
    return false;
}

// ---- SignedServiceCaller ----

SignedServiceCaller::SignedServiceCaller(std::string service, std::string hostPrefix, const Credentials& credentials,
                                         const ClientConfiguration& config, long requestTimeoutMs)
    : service_(std::move(service)), credentials_(credentials), config_(config), http_(config, requestTimeoutMs) {
    // The endpoint is resolved once, and a failure is kept to be reported by every call instead of
    // being thrown here.
    endpointOk_ = resolveEndpoint(config_, hostPrefix, endpoint_, endpointError_);
}

// Each call signs with credentials fetched now, hashing the body with SHA-256, and builds the URL
// from baseUrl, path and an optional query.
bool SignedServiceCaller::call(const std::string& method, const std::string& path, const std::string& query,
                               HeaderList headers, std::string body, HttpResponse& response, AwsError& error) {
    if (http_.isShutdown()) {
        error = cancelledError("the client is shut down");
        return false;
    }
    if (!endpointOk_) {
        error = localError(ErrorKind::Validation, endpointError_);
        return false;
    }
    Credentials credentials;
    if (!signingCredentials(credentials_, config_, credentials, error)) return false;
    signHeaders(method, path, query, endpoint_.host, sha256Hex(body), headers, credentials, config_.region, service_,
                nowEpochMs());
    HttpRequest request;
    request.method = method;
    request.url = endpoint_.baseUrl + path + (query.empty() ? "" : "?" + query);
    request.headers = std::move(headers);
    request.body = std::move(body);
    response = http_.perform(request);
    if (!errorFromResponse(response, error)) return true;
    // A refused signature comes back with the canonical request, session token included.
    error = redactSecrets(error, {credentials_.secretKey, credentials_.sessionToken});
    return false;
}

}  // namespace awswire
