// The HTTP side of the wire clients: where each service lives, how a request is signed
// into curl header lines, and a synchronous HTTP client (a small pool of curl handles,
// each with its own multi handle so shutdown() can wake and abort a call at once).
// A SyncHttpClient is owned by one service client; perform() may run on several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "aws/AwsError.h"
#include "aws/ServiceClients.h"
#include "shared/ThreadSafety.h"


namespace awswire {

// Makes sure libcurl's global state is initialised (once per process). Any thread.
void ensureCurlGlobalInit();

// Where one service is reached: the base URL (scheme://host[:port], no path) and the
// host exactly as curl sends it (Host header on HTTP/1.1, :authority on HTTP/2).
struct Endpoint {
    std::string baseUrl;
    std::string host;
    bool tls = true;
};

// Resolves "https://<prefix>.<region>.amazonaws.com", or the configuration's
// endpointOverride (http or https, no credentials, path or query). False with a reason
// when the region or the override cannot form a safe URL.
bool resolveEndpoint(const ClientConfiguration& config, const std::string& hostPrefix, Endpoint& out,
                     std::string& error);

// The options every libcurl request of the wire layer shares: the URL, no signals (calls
// run on many threads), http and https only, the connect time-out, TCP keep-alive, and TLS
// peers always verified (certificate and host name) against the shared trust store for
// config.caFile. Callers add what is their own: HTTP version, time-outs, keep-alive timing,
// headers and body. url must outlive the handle's use of it.
void setCommonOptions(CURL* easy, const std::string& url, const ClientConfiguration& config);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Signs a request for service: adds Host, X-Amz-Date, X-Amz-Content-SHA256 (payloadHash),
// X-Amz-Security-Token (when set) and Authorization to headers. Returns the signature hex.
std::string signHeaders(const std::string& method, const std::string& path, const std::string& query,
                        const std::string& host, const std::string& payloadHash, HeaderList& headers,
                        const Credentials& credentials, const std::string& region, const std::string& service,
                        int64_t epochMs);

int64_t nowEpochMs();

// The credentials a request is signed with now: the configuration's source when it has
// one, else the fixed ones. False with a local error when the source holds none valid. A
// caller on an event loop passes mayWait false: it then never waits for a fetch, and its
// error is retryable, since the renewal it started may work.
bool signingCredentials(const Credentials& fixed, const ClientConfiguration& config, Credentials& out,
                        AwsError& error, bool mayWait = true);

constexpr size_t kMaxResponseBody = 64u << 20;  // a synthesized speech body is far smaller

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // sent as given
    std::string body;
    size_t maxResponseBytes = kMaxResponseBody;  // a longer answer is cut off (tooLarge)
};

struct HttpResponse {
    long status = 0;  // 0: no HTTP response
    HeaderList headers;  // lower-cased names, sorted by name
    std::string body;
    std::string remoteIp;
    int curlCode = 0;
    bool cancelled = false;
    bool tooLarge = false;
};

// Turns a failed exchange (transport error, cancel or non-2xx status) into an AwsError;
// false when the response is a success.
bool errorFromResponse(const HttpResponse& response, AwsError& error);
// The error of a call that never reached the network (bad endpoint, shut down client).
AwsError localError(ErrorKind kind, const std::string& message);
// The error of a 2xx response whose body cannot be read as the operation's result.
AwsError unreadableBody(const HttpResponse& response, const std::string& reason);

// Lower-cases names and sorts by name (stable, so repeated names keep arrival order).
void normaliseHeaders(HeaderList& headers);

class SyncHttpClient {
public:
    // requestTimeoutMs limits each whole exchange (connecting included).
    SyncHttpClient(const ClientConfiguration& config, long requestTimeoutMs);
    ~SyncHttpClient();
    SyncHttpClient(const SyncHttpClient&) = delete;
    SyncHttpClient& operator=(const SyncHttpClient&) = delete;

    // Blocks until the exchange ends, the request time-out passes or shutdown() is called.
    HttpResponse perform(const HttpRequest& request);
    // Aborts calls in flight (they end with cancelled set) and refuses new ones.
    void shutdown() EXCLUDES(mutex_);
    bool isShutdown() const { return shutdown_.load(); }

private:
    struct Slot {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };
    Slot takeSlot() EXCLUDES(mutex_);
    void returnSlot(Slot slot) EXCLUDES(mutex_);
    void configure(CURL* easy, const HttpRequest& request, HttpResponse& response, curl_slist*& headers);
    void run(Slot slot, HttpResponse& response);

    ClientConfiguration config_;
    long requestTimeoutMs_;
    std::atomic<bool> shutdown_{false};
    Mutex mutex_;
    std::vector<Slot> idle_ GUARDED_BY(mutex_);  // handles kept for connection reuse
    std::vector<Slot> busy_ GUARDED_BY(mutex_);  // handles of calls in flight, woken by shutdown()
};

// A synchronous signed caller of one service: resolves the endpoint, signs each request
// with SigV4 and runs it through its own SyncHttpClient. Any thread.
class SignedServiceCaller {
public:
    SignedServiceCaller(std::string service, std::string hostPrefix, const Credentials& credentials,
                        const ClientConfiguration& config, long requestTimeoutMs);
    // False with error set when the call failed in any way (transport, status, cancel).
    bool call(const std::string& method, const std::string& path, const std::string& query, HeaderList headers,
              std::string body, HttpResponse& response, AwsError& error);
    void shutdown() { http_.shutdown(); }

private:
    std::string service_;
    Credentials credentials_;
    ClientConfiguration config_;
    Endpoint endpoint_;
    bool endpointOk_ = false;
    std::string endpointError_;
    SyncHttpClient http_;
};


}  // namespace awswire
