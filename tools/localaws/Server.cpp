/*
 * A local HTTP server that accepts TCP connections, optionally under TLS, and reads the first
 * bytes of each one to choose HTTP/1.1 (parsed by http_parser) or HTTP/2 (run by nghttp2). Each
 * complete request goes to Services, and the Reply it returns decides whether the server responds,
 * delays, stays silent, drops, resets or sends GOAWAY. One thread runs an epoll loop whose event
 * ids are fixed for the wake, listen and done eventfds and counted upward for connections. Replies
 * that carry work run on a WorkQueue and come back through a locked list plus an eventfd, so every
 * answer is written from the loop thread. HTTP/2 streaming requests drive a TranscribeStream whose
 * Steps become body bytes and stream outcomes, watched by idle and max-duration timers, while
 * connections are only marked dead and are freed by reap at the end of each loop pass.
 */
#include "localaws/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <http_parser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "localaws/Probe.h"
#include "localaws/Services.h"
#include "localaws/WorkQueue.h"
#include "shared/ThreadSafety.h"

namespace localaws {

namespace {

// Every HTTP/2 client connection opens with this 24-byte preface; sizeof counts the terminating
// NUL, so kPrefaceSize subtracts one.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceSize = sizeof(kPreface) - 1;
// Buffered request bodies are capped at 32 MiB: over it, HTTP/1.1 gets a 413 and an HTTP/2 stream
// is reset with REFUSED_STREAM.
constexpr size_t kMaxBody = 32 * 1024 * 1024;
// pumpHttp2 stops pulling frames from nghttp2 once this much output is waiting to be written; the
// rest is produced after EPOLLOUT drains the buffer.
constexpr size_t kOutHighWater = 1024 * 1024;
// Size of the stack buffer for one read; readInput makes at most 16 reads per event, so one event
// takes in at most 1 MiB.
constexpr size_t kReadChunk = 64 * 1024;
// epoll carries these ids in data.u64; connection ids start at kDoneId + 1, so they never collide
// with the three fixed descriptors.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenId = 1;
constexpr uint64_t kDoneId = 2;  // connection ids start above the fixed ones
constexpr size_t kEngineWorkers = 4;

// Wall time is what Services and transcribe streams are given as request time; monoMs drives
// timers and idle measurement, which must not jump when the clock is set.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t monoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Only the phrase text is derived from this; any status not listed still goes out with its number
// and the generic word "Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Example: "/a?b=1" gives path "/a" and query "b=1"; with no '?', find returns npos, substr(0,
// npos) takes the whole target, and query is empty.
void splitTarget(const std::string& target, HttpRequest& request) {
    const size_t q = target.find('?');
    request.path = target.substr(0, q);
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
}

}  // namespace

// One HTTP/2 stream's request and, while it lasts, its response body.
struct H2Stream {
    // nghttp2 stream id; also the key under which Connection::streams owns this object.
    int32_t id = 0;
    HttpRequest request;
    // Set only when Services accepted the request as a stream and startStream returned one; every
    // other request is answered from its buffered body.
    std::unique_ptr<TranscribeStream> transcribe;
    bool dispatched = false;  // the request went to the services
    bool responded = false;   // the response headers were submitted
    bool silent = false;      // scripted silence: nothing is ever sent
    std::string out;          // response body not yet taken by nghttp2
    // Bytes of out already copied into DATA frames; readBody resets both out and outOffset once it
    // has caught up.
    size_t outOffset = 0;
    // No more body will be added; readBody sets the EOF flag once out is drained.
    bool outEnd = false;
    // readBody returned NGHTTP2_ERR_DEFERRED; whoever adds bytes or ends the body must call
    // resume_data, or the stream stays stalled.
    bool deferred = false;
    // Monotonic time of the last DATA chunk; the idle check measures from it.
    int64_t lastAudioMono = 0;
};

class EventLoop;

// Per-socket state, owned by EventLoop::connections_ under its id. It starts in Sniff on plain TCP
// and in Handshake under TLS.
struct Connection {
    // Modes move forward only: Handshake to Sniff, then Sniff to Http1 or Http2.
    enum class Mode { Handshake, Sniff, Http1, Http2 };
    EventLoop* loop = nullptr;
    uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    Mode mode = Mode::Sniff;
    // Received bytes not yet parsed; used in Sniff and Http1, while Http2 feeds nghttp2 straight
    // from the read buffer.
    std::string in;
    // Bytes waiting to be written; outOffset of them have already gone out.
    std::string out;
    size_t outOffset = 0;
    bool wantWrite = false;   // EPOLLOUT registered
    // Set when an HTTP/1.1 response carried "connection: close"; flush marks the connection dead
    // once everything is written.
    bool closeAfterFlush = false;
    // Marks the connection for removal without freeing it: find() hides it at once and reap()
    // frees it after the loop pass, so code inside parser or nghttp2 callbacks can end a
    // connection safely.
    bool dead = false;
    // HTTP/1.1
    http_parser parser{};
    // Request being built by the parser callbacks; onBegin resets it for each message on a
    // keep-alive connection.
    HttpRequest h1;
    // A header name and value can arrive split over several callbacks, so both are built up here
    // until the header is complete.
    std::string field, value;
    // True once value bytes were seen, so the next field callback knows the previous header is
    // finished.
    bool inValue = false;
    bool busy = false;  // a request is being answered; further input waits
    bool keepAlive = true;
    // HTTP/2
    nghttp2_session* session = nullptr;
    // Owns each open stream; nghttp2 stream user data is a raw pointer into these objects.
    std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams;
    std::vector<std::unique_ptr<H2Stream>> closedStreams;  // freed at a safe point
};

// Runs on a single thread: connections, streams and timers are touched only there, and workers
// reach the loop only through completed_ and the done_ eventfd.
class EventLoop {
public:
    EventLoop(const ServerOptions& options, ScriptState& script, Recorder& recorder);
    ~EventLoop();
    uint16_t listen();
    void run();
    void wake();

private:
    friend struct H2Callbacks;
    friend struct H1Callbacks;

    void acceptAll();
    void onEvent(Connection& c, uint32_t events);
    void readInput(Connection& c);
    void consume(Connection& c, const char* data, size_t size);
    bool handshake(Connection& c);
    ssize_t readSome(Connection& c, char* buffer, size_t size);
    void flush(Connection& c);
    void updateInterest(Connection& c);
    void closeConnection(Connection& c);
    void reap();
    void runTimers();
    int timeoutMs() const;
    void after(int delayMs, std::function<void()> task);
    Connection* find(uint64_t id);
    H2Stream* findStream(uint64_t connId, int32_t streamId);

    // HTTP/1.1
    void startHttp1(Connection& c);
    void feedHttp1(Connection& c);
    void answerHttp1(Connection& c, const Reply& reply);
    void writeHttp1(Connection& c, const HttpResponse& response);
    // HTTP/2
    bool startHttp2(Connection& c);
    void pumpHttp2(Connection& c);
    void onRequestHeaders(Connection& c, H2Stream& s);
    void onRequestData(Connection& c, H2Stream& s, const uint8_t* data, size_t size);
    void onRequestEnd(Connection& c, H2Stream& s);
    void answerHttp2(Connection& c, H2Stream& s, const Reply& reply);
    void submitResponse(Connection& c, H2Stream& s, const HttpResponse& response, bool streaming);
    void applyStep(Connection& c, H2Stream& s, TranscribeStream::Step& step);
    void beginStreamResponse(Connection& c, H2Stream& s);
    void scheduleIdleCheck(uint64_t connId, int32_t streamId, int delayMs);
    void scheduleMaxDuration(uint64_t connId, int32_t streamId, int64_t delayMs);
    void appendBody(Connection& c, H2Stream& s, const std::string& bytes);
    // Replies with work: done on a worker, then answered from the loop (streamId 0: HTTP/1.1).
    void completeOffLoop(uint64_t connId, int32_t streamId, Reply reply);
    void answerCompleted();

    const ServerOptions& options_;
    Services services_;
    int epoll_ = -1;
    int listen_ = -1;
    int wake_ = -1;
    SSL_CTX* tls_ = nullptr;
    // Atomic because wake() sets it from another thread while run() reads it.
    std::atomic<bool> stopping_{false};
    // Ids only increase and are never reused, so a timer or completion holding an old id can never
    // reach a newer connection.
    uint64_t nextId_ = kDoneId + 1;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    // Keyed by monotonic deadline; several timers may share one deadline and then run in the order
    // they were added.
    std::multimap<int64_t, std::function<void()>> timers_;
    int done_ = -1;  // eventfd: a worker completed a reply
    Mutex completedMutex_;
    std::vector<std::function<void()>> completed_ GUARDED_BY(completedMutex_);
    WorkQueue workers_{kEngineWorkers};  // the destructor stops it first, before what its tasks use
    nghttp2_session_callbacks* h2callbacks_ = nullptr;
    http_parser_settings h1settings_{};
};

// ---- HTTP/2 callbacks (nghttp2 calls them from inside mem_recv/mem_send) ----

struct H2Callbacks {
    // Makes an H2Stream for each request HEADERS frame and stores its address as the stream user
    // data, so later callbacks reach it without a map lookup; trailers and other header categories
    // are ignored.
    static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* c = static_cast<Connection*>(user);
        auto s = std::make_unique<H2Stream>();
        s->id = frame->hd.stream_id;
        s->request.http2 = true;
        nghttp2_session_set_stream_user_data(session, s->id, s.get());
        c->streams[s->id] = std::move(s);
        return 0;
    }

    // Pseudo-headers fill method, target and authority, any other pseudo-header is dropped, and
    // ordinary headers are kept in arrival order.
    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (!s) return 0;
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") s->request.method = v;
        else if (n == ":path") splitTarget(v, s->request);
        else if (n == ":authority") s->request.authority = v;
        else if (n[0] != ':') s->request.headers.emplace_back(std::move(n), std::move(v));
        return 0;
    }

    // Runs after a whole frame. A request HEADERS frame triggers onRequestHeaders, and END_STREAM
    // on HEADERS or DATA triggers onRequestEnd, so a bodiless request gets both calls from one
    // frame, in that order. Authority falls back to the Host header.
    static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Connection*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (!s) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (s->request.authority.empty()) {
                if (const std::string* host = s->request.header("host")) s->request.authority = *host;
            }
            c->loop->onRequestHeaders(*c, *s);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c->loop->onRequestEnd(*c, *s);
        return 0;
    }

    // Delivers body bytes for a stream; after onStreamClose clears the user data, chunks for that
    // id find no stream and are dropped.
    static int onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data, size_t len,
                           void* user) {
        auto* c = static_cast<Connection*>(user);
        auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, streamId));
        if (s) c->loop->onRequestData(*c, *s, data, len);
        return 0;
    }

    // Moves the stream into closedStreams instead of destroying it, because the stack that led
    // here may still hold a reference to it; reap frees it. Clearing the user data makes later
    // callbacks for this id see null. A live transcribe is told whether the close was a reset,
    // with its error code, or came early.
    static int onStreamClose(nghttp2_session* session, int32_t streamId, uint32_t errorCode, void* user) {
        Connection& c = *static_cast<Connection*>(user);
        auto it = c.streams.find(streamId);
        if (it == c.streams.end()) return 0;
        nghttp2_session_set_stream_user_data(session, streamId, nullptr);
        if (it->second->transcribe) {
            it->second->transcribe->onAborted(errorCode ? "stream reset (HTTP/2 error " + std::to_string(errorCode) + ")"
                                                        : "stream closed before it finished");
        }
        c.closedStreams.push_back(std::move(it->second));
        c.streams.erase(it);
        return 0;
    }

    // Data source for a stream's body. Example: out holds 10 bytes and nghttp2 asks for 4: calls
    // copy 4, 4, then 2, and the last call clears out. With nothing to send and no end yet, it
    // defers and sets deferred so an appender can resume it.
    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
        auto* s = static_cast<H2Stream*>(source->ptr);
        const size_t available = s->out.size() - s->outOffset;
        if (available == 0) {
            if (s->outEnd) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            s->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        const size_t n = std::min(available, length);
        std::memcpy(buf, s->out.data() + s->outOffset, n);
        s->outOffset += n;
        if (s->outOffset == s->out.size()) {
            s->out.clear();
            s->outOffset = 0;
            if (s->outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }
};

// ---- HTTP/1.1 callbacks ----

struct H1Callbacks {
    // parser.data is set to the connection in startHttp1.
    static Connection& conn(http_parser* p) { return *static_cast<Connection*>(p->data); }

    // Lowercases the name so header("host") finds it whatever case the client used; the value is
    // kept as sent. It does nothing when no name is pending, so a message with no headers adds
    // none.
    static void pushHeader(Connection& c) {
        if (c.field.empty()) return;
        std::transform(c.field.begin(), c.field.end(), c.field.begin(), [](unsigned char ch) { return std::tolower(ch); });
        c.h1.headers.emplace_back(std::move(c.field), std::move(c.value));
        c.field.clear();
        c.value.clear();
    }
    // The parser calls this at the start of each message; the connection is reused across
    // keep-alive requests, so all per-request state is reset here.
    static int onBegin(http_parser* p) {
        Connection& c = conn(p);
        c.h1 = HttpRequest{};
        c.field.clear();
        c.value.clear();
        c.inValue = false;
        return 0;
    }
    // The target can arrive in several pieces, so it is appended; it is split into path and query
    // once the headers are complete.
    static int onUrl(http_parser* p, const char* at, size_t len) {
        conn(p).h1.path.append(at, len);
        return 0;
    }
    // A name callback after value bytes starts a new header, so the previous one is pushed;
    // consecutive name callbacks continue a single split name.
    static int onField(http_parser* p, const char* at, size_t len) {
        Connection& c = conn(p);
        if (c.inValue) pushHeader(c);
        c.inValue = false;
        c.field.append(at, len);
        return 0;
    }
    static int onValue(http_parser* p, const char* at, size_t len) {
        conn(p).inValue = true;
        conn(p).value.append(at, len);
        return 0;
    }
    // Pushes the last header, then splits the raw target; a copy is taken because splitTarget
    // overwrites h1.path, which is its own input.
    static int onHeadersComplete(http_parser* p) {
        Connection& c = conn(p);
        pushHeader(c);
        c.h1.method = http_method_str(static_cast<http_method>(p->method));
        const std::string target = c.h1.path;
        splitTarget(target, c.h1);
        if (const std::string* host = c.h1.header("host")) c.h1.authority = *host;
        return 0;
    }
    static int onBody(http_parser* p, const char* at, size_t len) {
        Connection& c = conn(p);
        // A non-zero return stops the parser with HPE_CB_body, which feedHttp1 turns into a 413.
        if (c.h1.body.size() + len > kMaxBody) return 1;
        c.h1.body.append(at, len);
        return 0;
    }
    // Pausing keeps answers in request order: bytes after this message stay in c.in until
    // writeHttp1 clears busy and unpauses.
    static int onComplete(http_parser* p) {
        Connection& c = conn(p);
        c.busy = true;
        c.keepAlive = http_should_keep_alive(p) != 0;
        http_parser_pause(p, 1);
        return 0;
    }
};

// ---- the loop ----

EventLoop::EventLoop(const ServerOptions& options, ScriptState& script, Recorder& recorder)
    : options_(options), services_(options.credentials, script, recorder, options.identity, options.engines.get()) {
    // One callback table and one parser settings table serve every connection. No send callback is
    // set: output is pulled with mem_send in pumpHttp2.
    nghttp2_session_callbacks_new(&h2callbacks_);
    nghttp2_session_callbacks_set_on_begin_headers_callback(h2callbacks_, H2Callbacks::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(h2callbacks_, H2Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(h2callbacks_, H2Callbacks::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(h2callbacks_, H2Callbacks::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(h2callbacks_, H2Callbacks::onStreamClose);
    http_parser_settings_init(&h1settings_);
    h1settings_.on_message_begin = H1Callbacks::onBegin;
    h1settings_.on_url = H1Callbacks::onUrl;
    h1settings_.on_header_field = H1Callbacks::onField;
    h1settings_.on_header_value = H1Callbacks::onValue;
    h1settings_.on_headers_complete = H1Callbacks::onHeadersComplete;
    h1settings_.on_body = H1Callbacks::onBody;
    h1settings_.on_message_complete = H1Callbacks::onComplete;
}

// Workers stop before done_ is closed because their tasks write to it; connections close next so
// open transcribe streams are told why they ended.
EventLoop::~EventLoop() {
    workers_.stop();  // before the descriptor its tasks report to is closed
    if (done_ >= 0) ::close(done_);
    for (auto& [id, c] : connections_) closeConnection(*c);
    connections_.clear();
    if (listen_ >= 0) ::close(listen_);
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
    if (tls_) SSL_CTX_free(tls_);
    nghttp2_session_callbacks_del(h2callbacks_);
}

namespace {

// Server protocol list in ALPN wire form (length byte, then name), preferring h2; sizeof minus one
// drops the NUL. With no overlap the handshake goes on without ALPN, and the preface sniffing
// still picks the protocol.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
    static const unsigned char protos[] = "\x02h2\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, protos, sizeof(protos) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// Reports the oldest queued OpenSSL error, or the fallback text when the queue is empty.
std::string opensslError() {
    char text[256] = "unknown error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    return text;
}

}  // namespace

// Sets up TLS when either a certificate or a key file is given, binds the first resolved address,
// registers the listener and both eventfds with epoll, and returns the bound port, which
// getsockname reports even when options_.port is 0.
uint16_t EventLoop::listen() {
    if (!options_.certFile.empty() || !options_.keyFile.empty()) {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load the TLS certificate or key: " + opensslError());
        }
        // Partial writes let SSL_write return after writing part of a buffer, and the
        // moving-buffer mode allows a retry from a different address, which happens because c.out
        // can be reallocated by appends between retries.
        SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_alpn_select_cb(tls_, selectAlpn, nullptr);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(options_.port);
    if (int rc = getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve " + options_.host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    listen_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_ < 0 || ::bind(listen_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listen_, 4096) != 0)
        throw std::runtime_error("cannot listen on " + options_.host + ":" + service + ": " + std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
    // The family of the bound address decides which struct holds the port; it is converted from
    // network byte order.
    const uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Every descriptor is registered level-triggered, so any input not read in one pass is
    // reported again on the next epoll_wait.
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
    ev.data.u64 = kWakeId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    done_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ev.data.u64 = kDoneId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, done_, &ev);
    return port;
}

// May be called from any thread: the eventfd write makes epoll_wait return, and run then sees
// stopping_ and exits rather than draining the wake counter.
void EventLoop::wake() {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// Each pass waits no longer than the nearest timer (at most one second), dispatches events, runs
// due timers, then reaps, so connections marked dead by either are freed in the same pass.
void EventLoop::run() {
    std::vector<epoll_event> events(256);
    while (!stopping_) {
        const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs());
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kWakeId) continue;
            if (id == kDoneId) {
                answerCompleted();
                continue;
            }
            if (id == kListenId) {
                acceptAll();
                continue;
            }
            // find skips connections marked dead earlier in the same batch, so their remaining
            // events are ignored.
            if (Connection* c = find(id)) onEvent(*c, events[i].events);
        }
        runTimers();
        reap();
    }
}

// Accepts until EAGAIN so the whole backlog is taken in one event; EINTR and ECONNABORTED only end
// that attempt and the loop tries again.
void EventLoop::acceptAll() {
    for (;;) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (options_.verbose && errno != EAGAIN) std::cerr << "localaws: accept: " << std::strerror(errno) << "\n";
            return;
        }
        int one = 1;
        // Disables Nagle so small frames and responses go out at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Load runs time each audio frame from the kernel's receive time of its bytes.
        if (probe::enabled() && !tls_) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->loop = this;
        c->id = nextId_++;
        c->fd = fd;
        if (tls_) {
            c->ssl = SSL_new(tls_);
            SSL_set_fd(c->ssl, fd);
            SSL_set_accept_state(c->ssl);
            c->mode = Connection::Mode::Handshake;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c->id;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        if (options_.verbose) std::cerr << "localaws: connection " << c->id << " accepted\n";
        connections_[c->id] = std::move(c);
    }
}

// Dead connections count as gone, which is what timers and worker completions rely on when their
// connection ended meanwhile.
Connection* EventLoop::find(uint64_t id) {
    auto it = connections_.find(id);
    return it == connections_.end() || it->second->dead ? nullptr : it->second.get();
}

H2Stream* EventLoop::findStream(uint64_t connId, int32_t streamId) {
    Connection* c = find(connId);
    if (!c) return nullptr;
    auto it = c->streams.find(streamId);
    return it == c->streams.end() ? nullptr : it->second.get();
}

// Input comes first; HUP and ERR are routed to readInput, whose read returns 0 or fails and marks
// the connection dead. On EPOLLOUT it continues a pending handshake, flushes, and pumps HTTP/2,
// since the flush may have made room below the high-water mark.
void EventLoop::onEvent(Connection& c, uint32_t events) {
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readInput(c);
    if (!c.dead && (events & EPOLLOUT)) {
        if (c.mode == Connection::Mode::Handshake) handshake(c);
        flush(c);
        if (c.mode == Connection::Mode::Http2 && !c.dead) pumpHttp2(c);
    }
}

// Returns true once TLS is up and moves to Sniff, so the protocol is still chosen by the preface.
// WANT_WRITE registers EPOLLOUT and WANT_READ waits for input; any other error marks the
// connection dead.
bool EventLoop::handshake(Connection& c) {
    const int rc = SSL_accept(c.ssl);
    if (rc == 1) {
        c.mode = Connection::Mode::Sniff;
        return true;
    }
    const int err = SSL_get_error(c.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        c.wantWrite = err == SSL_ERROR_WANT_WRITE;
        updateInterest(c);
        return false;
    }
    if (options_.verbose) std::cerr << "localaws: TLS handshake failed: " << opensslError() << "\n";
    ERR_clear_error();
    c.dead = true;
    return false;
}

// Returns the byte count, 0 when the peer closed, -1 on error and -2 when it would block. The
// probe arrival is cleared first so a read without a timestamp never reports a stale one.
ssize_t EventLoop::readSome(Connection& c, char* buffer, size_t size) {
    probe::setArrival(0);
    if (!c.ssl) {
        iovec part{buffer, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n;
        do n = ::recvmsg(c.fd, &message, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
        if (n > 0 && probe::enabled()) {
            for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
                if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec received;
                std::memcpy(&received, CMSG_DATA(item), sizeof received);
                // The stamp is wall-clock time; the probe works in CLOCK_MONOTONIC.
                timespec wall, mono;
                clock_gettime(CLOCK_REALTIME, &wall);
                clock_gettime(CLOCK_MONOTONIC, &mono);
                const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
                // Moves the wall-clock stamp onto the monotonic scale by the current offset
                // between the two clocks. Example: stamp 1000.5 s wall, wall now 1001 s, monotonic
                // now 50 s: offset 951 s, arrival 49.5 s monotonic.
                const int64_t arrival = ns(received) - (ns(wall) - ns(mono));
                if (arrival > 0 && arrival <= ns(mono)) probe::setArrival(static_cast<uint64_t>(arrival));
            }
        }
        return n;  // 0: closed, -1: error
    }
    const int n = SSL_read(c.ssl, buffer, static_cast<int>(size));
    if (n > 0) return n;
    const int err = SSL_get_error(c.ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return -2;
    ERR_clear_error();
    // A clean TLS close (close_notify) reads as 0, like a TCP close; any other failure is -1.
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// At most 16 reads per event keeps one busy client from starving the rest. On plain TCP a short
// read means the socket is drained; SSL_read returns at most one TLS record, so TLS reads continue
// until WANT_READ.
void EventLoop::readInput(Connection& c) {
    if (c.mode == Connection::Mode::Handshake && !handshake(c)) return;
    char buffer[kReadChunk];
    for (int rounds = 0; rounds < 16 && !c.dead; ++rounds) {
        const ssize_t n = readSome(c, buffer, sizeof buffer);
        if (n == -2) return;
        if (n <= 0) {
            c.dead = true;
            return;
        }
        consume(c, buffer, static_cast<size_t>(n));
        if (!c.ssl && static_cast<size_t>(n) < sizeof buffer) return;  // drained; level-triggered epoll calls again
    }
}

void EventLoop::consume(Connection& c, const char* data, size_t size) {
    if (c.mode == Connection::Mode::Sniff) {
        c.in.append(data, size);
        const size_t n = std::min(c.in.size(), kPrefaceSize);
        if (c.in.compare(0, n, kPreface, n) != 0) {
            startHttp1(c);
        } else if (c.in.size() >= kPrefaceSize) {
            if (!startHttp2(c)) return;
        } else {
            return;
        }
        std::string pending;
        pending.swap(c.in);
        consume(c, pending.data(), pending.size());
        return;
    }
    if (c.mode == Connection::Mode::Http1) {
        c.in.append(data, size);
        feedHttp1(c);
        return;
    }
    // nghttp2 runs the H2Callbacks synchronously inside this call; a negative result is a
    // connection-level failure.
    const ssize_t rc = nghttp2_session_mem_recv(c.session, reinterpret_cast<const uint8_t*>(data), size);
    if (rc < 0) {
        if (options_.verbose) std::cerr << "localaws: HTTP/2 error: " << nghttp2_strerror(static_cast<int>(rc)) << "\n";
        c.dead = true;
        return;
    }
    // Sends whatever the received frames produced, such as SETTINGS acknowledgements or responses.
    pumpHttp2(c);
}

// Writes until the socket would block, capping each SSL_write at 1 GiB because its length is an
// int. A fully written buffer is reset, and closes the connection when closeAfterFlush is set;
// EPOLLOUT interest changes only when the pending state changes, which saves an epoll_ctl per
// call.
void EventLoop::flush(Connection& c) {
    while (c.outOffset < c.out.size() && !c.dead) {
        const size_t left = c.out.size() - c.outOffset;
        ssize_t n;
        if (c.ssl) {
            const int rc = SSL_write(c.ssl, c.out.data() + c.outOffset, static_cast<int>(std::min<size_t>(left, 1 << 30)));
            if (rc <= 0) {
                const int err = SSL_get_error(c.ssl, rc);
                if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) break;
                ERR_clear_error();
                c.dead = true;
                return;
            }
            n = rc;
        } else {
            n = ::send(c.fd, c.out.data() + c.outOffset, left, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                c.dead = true;
                return;
            }
        }
        c.outOffset += static_cast<size_t>(n);
    }
    if (c.outOffset == c.out.size()) {
        c.out.clear();
        c.outOffset = 0;
        if (c.closeAfterFlush) c.dead = true;
    }
    const bool want = c.outOffset < c.out.size();
    if (want != c.wantWrite) {
        c.wantWrite = want;
        updateInterest(c);
    }
}

// EPOLLIN stays registered in every state; only EPOLLOUT is toggled.
void EventLoop::updateInterest(Connection& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | (c.wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.u64 = c.id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Frees the session, TLS state and socket but does not erase the connection; reap and the
// destructor erase it afterwards.
void EventLoop::closeConnection(Connection& c) {
    if (c.session) {
        // Streams still open end here: tell their records why.
        for (auto& [id, s] : c.streams)
            if (s->transcribe) s->transcribe->onAborted("connection closed");
        nghttp2_session_del(c.session);
        c.session = nullptr;
    }
    if (c.ssl) {
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    if (c.fd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
    }
}

// Clears every connection's closedStreams: at this point no nghttp2 callback or stream method is
// on the stack, so the streams can be freed.
void EventLoop::reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = *it->second;
        c.closedStreams.clear();
        if (c.dead) {
            if (options_.verbose) std::cerr << "localaws: connection " << c.id << " closed\n";
            closeConnection(c);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// The delay counts from monotonic now; the task runs on the loop thread in runTimers, no earlier
// than after the current event batch.
void EventLoop::after(int delayMs, std::function<void()> task) {
    timers_.emplace(monoMs() + delayMs, std::move(task));
}

// Example: a deadline 250 ms away gives 250, an overdue one gives 0, and none or a distant one
// gives 1000, so stopping_ is checked at least once a second.
int EventLoop::timeoutMs() const {
    if (timers_.empty()) return 1000;
    const int64_t wait = timers_.begin()->first - monoMs();
    return static_cast<int>(std::clamp<int64_t>(wait, 0, 1000));
}

// Each task is removed before it runs, so a task that adds timers does not disturb the loop; one
// added with delay 0 runs in this same pass.
void EventLoop::runTimers() {
    const int64_t now = monoMs();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        task();
    }
}

// ---- HTTP/1.1 ----

void EventLoop::startHttp1(Connection& c) {
    c.mode = Connection::Mode::Http1;
    http_parser_init(&c.parser, HTTP_REQUEST);
    c.parser.data = &c;
}

// Parses until a full request pauses the parser, drops the consumed bytes and hands the request to
// Services. A synchronous answer reaches writeHttp1, which unpauses and parses any pipelined
// requests. A parse error sends 413 for the body cap or 400 otherwise, then closes the connection.
void EventLoop::feedHttp1(Connection& c) {
    while (!c.busy && !c.in.empty() && !c.dead) {
        const size_t used = http_parser_execute(&c.parser, &h1settings_, c.in.data(), c.in.size());
        const http_errno err = HTTP_PARSER_ERRNO(&c.parser);
        if (err != HPE_OK && err != HPE_PAUSED) {
            HttpResponse bad;
            bad.status = err == HPE_CB_body ? 413 : 400;
            bad.headers.emplace_back("content-type", "text/plain");
            bad.body = std::string("bad request: ") + http_errno_description(err);
            c.keepAlive = false;
            writeHttp1(c, bad);
            return;
        }
        c.in.erase(0, used);
        // The parser consumed everything without completing a request; it keeps its state for the
        // next read.
        if (!c.busy) return;  // needs more input
        if (options_.verbose) std::cerr << "localaws: " << c.h1.method << " " << c.h1.path << " (HTTP/1.1)\n";
        answerHttp1(c, services_.handle(c.h1, wallMs()));
    }
}

// While work runs on a worker, a delay is pending or the reply is silence, busy stays set, so
// later pipelined requests wait unparsed in c.in.
void EventLoop::answerHttp1(Connection& c, const Reply& reply) {
    if (reply.work) {
        completeOffLoop(c.id, 0, reply);
        return;
    }
    switch (reply.action) {
        case ReplyAction::Respond:
            writeHttp1(c, reply.response);
            break;
        case ReplyAction::Delay: {
            const uint64_t id = c.id;
            after(reply.delayMs, [this, id, response = reply.response] {
                if (Connection* conn = find(id)) writeHttp1(*conn, response);
            });
            break;
        }
        case ReplyAction::Silence:
            break;
        default:  // drop, reset and goaway all end an HTTP/1.1 connection
            c.dead = true;
            break;
    }
}

// Example: body "ok" gives "content-length: 2"; the length is always taken from the body. Once
// written, a closing connection stops here; otherwise busy is cleared, the parser resumed, and any
// waiting pipelined input parsed.
void EventLoop::writeHttp1(Connection& c, const HttpResponse& response) {
    std::string& o = c.out;
    o += "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) o += name + ": " + value + "\r\n";
    o += "content-length: " + std::to_string(response.body.size()) + "\r\n";
    if (!c.keepAlive) o += "connection: close\r\n";
    o += "\r\n";
    o += response.body;
    if (!c.keepAlive) c.closeAfterFlush = true;
    flush(c);
    if (c.dead || c.closeAfterFlush) return;
    c.busy = false;
    http_parser_pause(&c.parser, 0);
    feedHttp1(c);
}

// ---- HTTP/2 ----

bool EventLoop::startHttp2(Connection& c) {
    c.mode = Connection::Mode::Http2;
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_closed_streams(option, 1);
    const int rc = nghttp2_session_server_new2(&c.session, h2callbacks_, &c, option);
    nghttp2_option_del(option);
    if (rc != 0) {
        c.dead = true;
        return false;
    }
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    return true;
}

// Pulls frames into c.out until nghttp2 has nothing more or 1 MiB is waiting, then writes. When
// nghttp2 wants neither read nor write, for example after GOAWAY, and all output is written, the
// connection is finished.
void EventLoop::pumpHttp2(Connection& c) {
    while (!c.dead && c.session && c.out.size() - c.outOffset < kOutHighWater) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c.session, &data);
        if (n < 0) {
            c.dead = true;
            return;
        }
        if (n == 0) break;
        c.out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    flush(c);
    if (!c.dead && c.session && !nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session) &&
        c.outOffset == c.out.size()) {
        c.dead = true;
    }
}

// Streaming requests are dispatched at headers time, before any body, so their DATA feeds the
// transcribe stream as it arrives; other requests wait for END_STREAM. A refusal from startStream
// is answered like a normal reply. Both timers start whatever the action; under Delay, audio that
// arrives meanwhile still builds up in s.out.
void EventLoop::onRequestHeaders(Connection& c, H2Stream& s) {
    if (options_.verbose) std::cerr << "localaws: " << s.request.method << " " << s.request.path << " (HTTP/2)\n";
    if (!Services::isStreamRequest(s.request)) return;  // answered once the body is complete
    s.dispatched = true;
    StreamStart start = services_.startStream(s.request, wallMs());
    if (!start.stream) {
        answerHttp2(c, s, start.reply);
        return;
    }
    s.transcribe = std::move(start.stream);
    s.lastAudioMono = monoMs();
    scheduleIdleCheck(c.id, s.id, s.transcribe->idleTimeoutMs());
    scheduleMaxDuration(c.id, s.id, s.transcribe->maxStreamMs());
    const HttpResponse headers = start.reply.response;
    if (start.reply.action == ReplyAction::Silence) {
        s.silent = true;
        return;
    }
    if (start.reply.action == ReplyAction::Delay) {
        const uint64_t connId = c.id;
        const int32_t streamId = s.id;
        after(start.reply.delayMs, [this, connId, streamId, headers] {
            Connection* conn = find(connId);
            H2Stream* st = findStream(connId, streamId);
            if (!conn || !st) return;
            submitResponse(*conn, *st, headers, true);
            beginStreamResponse(*conn, *st);
        });
        return;
    }
    submitResponse(c, s, headers, true);
    beginStreamResponse(c, s);
}

// onStart may produce the first body bytes; the pump sends the already submitted headers along
// with them.
void EventLoop::beginStreamResponse(Connection& c, H2Stream& s) {
    TranscribeStream::Step step;
    s.transcribe->onStart(step);
    applyStep(c, s, step);
    pumpHttp2(c);
}

// Re-arms for the remaining time instead of polling. Example: timeout 5000 ms and the last audio
// 3000 ms ago: the next check comes in 2000 ms; only a full timeout without audio calls onIdle.
void EventLoop::scheduleIdleCheck(uint64_t connId, int32_t streamId, int delayMs) {
    after(std::max(delayMs, 0), [this, connId, streamId] {
        Connection* c = find(connId);
        H2Stream* s = findStream(connId, streamId);
        if (!c || !s || !s->transcribe || s->transcribe->finished()) return;
        const int64_t idleFor = monoMs() - s->lastAudioMono;
        const int timeout = s->transcribe->idleTimeoutMs();
        if (idleFor < timeout) {
            scheduleIdleCheck(connId, streamId, static_cast<int>(timeout - idleFor));
            return;
        }
        TranscribeStream::Step step;
        s->transcribe->onIdle(step);
        applyStep(*c, *s, step);
        pumpHttp2(*c);
    });
}

// The session's longest duration counts from the request, whether or not audio flows.
void EventLoop::scheduleMaxDuration(uint64_t connId, int32_t streamId, int64_t delayMs) {
    // after() takes an int, so the delay is clamped into 0..INT_MAX milliseconds.
    after(static_cast<int>(std::clamp<int64_t>(delayMs, 0, std::numeric_limits<int>::max())), [this, connId, streamId] {
        Connection* c = find(connId);
        H2Stream* s = findStream(connId, streamId);
        if (!c || !s || !s->transcribe || s->transcribe->finished()) return;
        TranscribeStream::Step step;
        s->transcribe->onMaxDuration(step);
        applyStep(*c, *s, step);
        pumpHttp2(*c);
    });
}

// Streaming chunks go to the transcribe stream, and are ignored once it has finished. Other bodies
// are buffered up to kMaxBody; going over resets the stream with REFUSED_STREAM and sets
// dispatched, so later data and the stream end are ignored.
void EventLoop::onRequestData(Connection& c, H2Stream& s, const uint8_t* data, size_t size) {
    if (s.transcribe) {
        if (s.transcribe->finished()) return;
        s.lastAudioMono = monoMs();
        TranscribeStream::Step step;
        s.transcribe->onData(reinterpret_cast<const char*>(data), size, wallMs(), step);
        applyStep(c, s, step);
        return;
    }
    if (s.dispatched) return;
    if (s.request.body.size() + size > kMaxBody) {
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
        s.dispatched = true;
        return;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), size);
}

// A streaming request tells its transcribe stream that the client finished sending; any other
// request is answered once, now that its whole body is in.
void EventLoop::onRequestEnd(Connection& c, H2Stream& s) {
    if (s.transcribe) {
        TranscribeStream::Step step;
        s.transcribe->onRequestEnd(step);
        applyStep(c, s, step);
        return;
    }
    if (s.dispatched) return;
    s.dispatched = true;
    answerHttp2(c, s, services_.handle(s.request, wallMs()));
}

// Drop ends the whole connection, Reset only this stream, and GoAway terminates the session; once
// GOAWAY is sent nghttp2 wants neither read nor write, so pumpHttp2 then closes the connection.
// Delayed answers pump themselves, because their timer runs outside any read path.
void EventLoop::answerHttp2(Connection& c, H2Stream& s, const Reply& reply) {
    if (reply.work) {
        completeOffLoop(c.id, s.id, reply);
        return;
    }
    switch (reply.action) {
        case ReplyAction::Respond:
            submitResponse(c, s, reply.response, false);
            break;
        case ReplyAction::Delay: {
            const uint64_t connId = c.id;
            const int32_t streamId = s.id;
            after(reply.delayMs, [this, connId, streamId, response = reply.response] {
                Connection* conn = find(connId);
                H2Stream* st = findStream(connId, streamId);
                if (!conn || !st) return;
                submitResponse(*conn, *st, response, false);
                pumpHttp2(*conn);
            });
            break;
        }
        case ReplyAction::Silence:
            break;
        case ReplyAction::Drop:
            c.dead = true;
            break;
        case ReplyAction::Reset:
            nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, reply.errorCode);
            break;
        case ReplyAction::GoAway:
            nghttp2_session_terminate_session(c.session, reply.errorCode);
            break;
    }
}

// Submits headers at most once per stream. nghttp2_nv only points at the strings, so every name
// and value is a local or a caller's string that outlives the submit call. A streaming response
// has no content-length and takes its body from s.out as it grows; an empty fixed body gets no
// provider, so HEADERS alone ends the stream.
void EventLoop::submitResponse(Connection& c, H2Stream& s, const HttpResponse& response, bool streaming) {
    if (s.responded) return;
    s.responded = true;
    const std::string status = std::to_string(response.status);
    const std::string length = std::to_string(response.body.size());
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& name, const std::string& value) {
        nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    };
    const std::string statusName = ":status";
    const std::string lengthName = "content-length";
    add(statusName, status);
    for (const auto& [name, value] : response.headers) add(name, value);
    if (!streaming) {
        add(lengthName, length);
        s.out = response.body;
        s.outOffset = 0;
        s.outEnd = true;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = H2Callbacks::readBody;
    const bool noBody = !streaming && response.body.empty();
    nghttp2_submit_response(c.session, s.id, nva.data(), nva.size(), noBody ? nullptr : &provider);
}

// Silent streams discard output. Bytes added before the headers wait in s.out; resuming applies
// only once readBody has deferred.
void EventLoop::appendBody(Connection& c, H2Stream& s, const std::string& bytes) {
    if (s.silent || bytes.empty()) return;
    s.out += bytes;
    if (s.responded && s.deferred) {
        s.deferred = false;
        nghttp2_session_resume_data(c.session, s.id);
    }
}

// Body bytes are appended before the outcome is applied, so a step's final bytes come before its
// end or reset. Finished resumes a deferred provider so EOF goes out even with no new bytes.
void EventLoop::applyStep(Connection& c, H2Stream& s, TranscribeStream::Step& step) {
    appendBody(c, s, step.out);
    switch (step.outcome) {
        case TranscribeStream::Outcome::Continue:
            break;
        case TranscribeStream::Outcome::Finished:
            s.outEnd = true;
            if (s.responded && s.deferred) {
                s.deferred = false;
                nghttp2_session_resume_data(c.session, s.id);
            }
            break;
        case TranscribeStream::Outcome::Drop:
            c.dead = true;
            break;
        case TranscribeStream::Outcome::Reset:
            nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, step.errorCode);
            break;
        case TranscribeStream::Outcome::GoAway:
            nghttp2_session_terminate_session(c.session, step.errorCode);
            break;
    }
}

// ---- replies completed off the loop ----

void EventLoop::completeOffLoop(uint64_t connId, int32_t streamId, Reply reply) {
    auto work = std::move(reply.work);
    // Clearing work makes the reply that comes back go through its action instead of being posted
    // again; a moved-from std::function is not guaranteed to be empty.
    reply.work = nullptr;
    workers_.post([this, connId, streamId, work = std::move(work), reply = std::move(reply)]() mutable {
        try {
            work(reply.response, workers_.stopping());
        } catch (const std::exception& e) {  // nothing may leave the worker thread
            reply.response = HttpResponse{};
            reply.response.status = 500;
            if (options_.verbose) std::cerr << "localaws: engine work failed: " << e.what() << "\n";
        }
        {
            MutexLock lock(completedMutex_);
            completed_.push_back([this, connId, streamId, reply = std::move(reply)] {
                // The client may have gone meanwhile; then the answer has nobody to go to.
                Connection* c = find(connId);
                if (!c) return;
                if (streamId == 0) {
                    answerHttp1(*c, reply);
                } else if (H2Stream* s = findStream(connId, streamId)) {
                    answerHttp2(*c, *s, reply);
                    // Completions run outside any read path, so the answer is pumped out here.
                    pumpHttp2(*c);
                }
            });
        }
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(done_, &one, sizeof one);
    });
}

// Reading the eventfd resets its counter, so level-triggered epoll stops reporting it; several
// worker writes fold into one read, and the swap takes every queued answer. Answers run after the
// lock is released, and completions pushed meanwhile wait for the next wakeup.
void EventLoop::answerCompleted() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(done_, &count, sizeof count);
    std::vector<std::function<void()>> ready;
    {
        MutexLock lock(completedMutex_);
        ready.swap(completed_);
    }
    for (auto& answer : ready) answer();
}

// ---- Server ----

Server::Server(ServerOptions options) : options_(std::move(options)), recorder_(options_.keepAudio) {}

// Stops and joins the loop thread before the options, script and recorder it uses are destroyed.
Server::~Server() { stop(); }

// Does nothing when already running. listen() runs on the calling thread, so bind and TLS errors
// throw to the caller and port_ is known on return; loop_ is set only after listen succeeds.
void Server::start() {
    if (loop_) return;
    auto loop = std::make_unique<EventLoop>(options_, script_, recorder_);
    port_ = loop->listen();
    loop_ = std::move(loop);
    thread_ = std::thread([this] {
        // TLS writes go through write(2): a client that hangs up must not end the process
        // the server runs in (a test's), so the signal stays blocked, and pending, here.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        loop_->run();
    });
}

// wake sets stopping_ and interrupts epoll_wait; the loop is destroyed only after its thread has
// returned, on the caller's thread.
void Server::stop() {
    if (!loop_) return;
    loop_->wake();
    if (thread_.joinable()) thread_.join();
    loop_.reset();
}

}  // namespace localaws
