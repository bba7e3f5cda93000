/*
 * Drives one HTTP/2 request over a non-blocking socket on an event loop, moving from Idle through
 * Resolving and Connecting (and Handshaking for TLS) to Open; any failure or close ends in Closed
 * through teardown. Host names are resolved on a small shared thread pool with a short-lived
 * cache, and each answer is posted back to the loop through a Resolution that teardown detaches.
 * TLS runs through memory BIOs, so all socket I/O happens here: received bytes go into tlsIn_,
 * decrypted data goes to nghttp2, and nghttp2's output is gathered, encrypted and sent from wire_
 * at the end of a loop turn. nghttp2 callbacks report response headers, body chunks and the end of
 * the stream to the Listener, and pull the request body from it, deferring while it has none.
 */
#include "aws/H2Connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "aws/TrustStore.h"
#include "aws/WireLog.h"
#include "shared/ThreadSafety.h"
#include "shared/WorkerPool.h"

namespace awswire {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr int kReadsPerTurn = 8;           // then other sockets of the loop get their turn
constexpr size_t kGatherLimit = 64 * 1024;  // bytes taken from nghttp2 before one write
// ALPN wire format: each protocol name is preceded by its length byte.
const unsigned char kAlpnH2[] = {2, 'h', '2'};

// Takes the oldest queued OpenSSL error and empties the queue, so the next operation starts clean;
// gives "no detail" when nothing was queued.
std::string openSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// True for a numeric IPv4 or IPv6 address, which decides how startTls checks the certificate.
bool isAddressLiteral(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The sockaddr bytes of every address in list.
void collectAddresses(const addrinfo* list, std::vector<std::vector<uint8_t>>& addresses, std::vector<int>& families) {
    // Keeps getaddrinfo's order, and the two vectors stay parallel: entry i of each belongs to the
    // same address.
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(entry->ai_addr);
        addresses.emplace_back(bytes, bytes + entry->ai_addrlen);
        families.push_back(entry->ai_family);
    }
}

std::string peerAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Empty on failure; the result is used only as text for remoteIp_.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return text;
}

void tuneSocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A dead peer is noticed even while the service is quiet.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Keepalive probes start after 30 idle seconds and repeat every 10 seconds.
    int idle = 30, interval = 10;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

}  // namespace

// Name lookups that may block run on a few threads shared by the process, so streams
// starting together never add a thread each; an answer is kept for a minute (as libcurl's
// DNS cache does), so a burst of streams to one endpoint costs one lookup. The pool is never
// destroyed: a lookup stuck on DNS must not hold up the process's exit.
class Resolver {
public:
    using Answer = std::pair<std::vector<std::vector<uint8_t>>, std::vector<int>>;

    static Resolver& instance() {
        static Resolver* resolver = new Resolver;
        return *resolver;
    }

    // False when the pool has no thread to run it on.
    bool lookUp(const std::string& host, const std::string& port, std::function<void(int, Answer)> done) {
        // started_ is the thread count that pool_.start reported; with no threads, lookUp returns
        // false rather than queue work that would never run.
        if (started_ == 0) return false;
        return pool_.post([this, host, port, done = std::move(done)] {
            // Keyed by host and port together, so one name asked for with two ports is looked up
            // twice.
            const std::string key = host + ":" + port;
            {
                MutexLock lock(mutex_);
                auto found = cache_.find(key);
                // An expired entry is not erased here; it is looked up afresh and overwritten
                // after the new lookup.
                if (found != cache_.end() && found->second.expires > std::chrono::steady_clock::now()) {
                    // The cached answer is delivered while mutex_ is still held, so done must not
                    // call back into the Resolver.
                    done(0, found->second.answer);
                    return;
                }
            }
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            // AI_ADDRCONFIG asks only for address families that the host has an address configured
            // for.
            hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
            addrinfo* list = nullptr;
            const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
            Answer answer;
            if (status == 0) {
                collectAddresses(list, answer.first, answer.second);
                freeaddrinfo(list);
                MutexLock lock(mutex_);
                // At 64 entries the whole cache is dropped at once, which keeps it bounded without
                // tracking the age of each entry.
                if (cache_.size() >= kMaxCached) cache_.clear();
                cache_[key] = Cached{answer, std::chrono::steady_clock::now() + std::chrono::seconds(60)};
            }
            // Failures are not cached; done gets getaddrinfo's status and an empty answer, and
            // runs on a pool thread.
            done(status, std::move(answer));
        });
    }

private:
    static constexpr size_t kThreads = 4;
    static constexpr size_t kMaxCached = 64;
    struct Cached {
        Answer answer;
        std::chrono::steady_clock::time_point expires;
    };

    Resolver() : pool_("resolver", kThreads) { started_ = pool_.start(); }

    WorkerPool pool_;
    size_t started_ = 0;
    Mutex mutex_;
    std::map<std::string, Cached> cache_ GUARDED_BY(mutex_);
};

// A lookup's answer comes back to the loop as a posted task, unless the connection has gone
// meanwhile.
struct H2Connection::Resolution {
    Resolution(H2Connection* c, EventLoop* l) : connection(c), loop(l) {}
    Mutex mutex;  // also keeps the loop in use while posting
    H2Connection* connection GUARDED_BY(mutex);
    EventLoop* loop;
};

// Strips the brackets from an IPv6 host and otherwise takes the port after the last colon:
// "[::1]:8443" gives ::1 and 8443, "host:80" gives host and 80, and with no port, 443 or 80
// follows from tls. Text after "]" that is not ":", or an empty host, is refused.
bool splitAuthority(const std::string& authority, bool tls, H2Target& target) {
    std::string host = authority, port;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return false;
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    if (host.empty()) return false;
    target.host = host;
    target.port = port.empty() ? (tls ? "443" : "80") : port;
    target.authority = authority;
    target.tls = tls;
    return true;
}

H2Connection::H2Connection(EventLoop* loop, Listener* listener, H2Target target)
    : loop_(loop), listener_(listener), target_(std::move(target)) {}

H2Connection::~H2Connection() { teardown(); }

void H2Connection::open() {
    if (state_ != State::Idle) return;
    // The timer spans resolving, connecting and the handshake; startSession cancels it, and
    // teardown cancels it on every other way out.
    connectTimer_ = loop_->runAfter(target_.connectTimeoutMs, [this] {
        // Cleared first, so that teardown, reached through fail, does not cancel a timer that has
        // already fired.
        connectTimer_ = 0;
        fail(StreamFailure::TimedOut, "no connection within " + std::to_string(target_.connectTimeoutMs) + " ms");
    });
    startResolving();
}

void H2Connection::startResolving() {
    state_ = State::Resolving;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Addresses (the emulator, a pinned endpoint) are taken at once, without a lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // A numeric host succeeds here without DNS; a name fails and goes on to the shared Resolver.
    if (getaddrinfo(target_.host.c_str(), target_.port.c_str(), &hints, &list) == 0) {
        std::vector<std::vector<uint8_t>> addresses;
        std::vector<int> families;
        collectAddresses(list, addresses, families);
        freeaddrinfo(list);
        resolved(0, std::move(addresses), std::move(families));
        return;
    }
    // A name: getaddrinfo may wait on DNS for seconds, which the loop must never do.
    resolution_ = std::make_shared<Resolution>(this, loop_);
    const bool queued = Resolver::instance().lookUp(
        target_.host, target_.port, [resolution = resolution_](int status, Resolver::Answer answer) {
            MutexLock lock(resolution->mutex);
            // The first check, on the resolver thread: nothing is posted for a connection that is
            // already gone.
            if (resolution->connection == nullptr) return;
            resolution->loop->post([resolution, status, answer = std::move(answer)]() mutable {
                H2Connection* connection;
                {
                    // The second check, on the loop's thread, because teardown may have run
                    // between the posting and this task.
                    MutexLock lock(resolution->mutex);
                    connection = resolution->connection;
                }
                if (connection != nullptr)
                    connection->resolved(status, std::move(answer.first), std::move(answer.second));
            });
        });
    // fail runs teardown, which also detaches the Resolution just made.
    if (!queued) {
        fail(StreamFailure::ResolveFailed, "no thread to resolve the host name on");
    }
}

void H2Connection::resolved(int status, std::vector<std::vector<uint8_t>> addresses, std::vector<int> families) {
    // A late answer arriving after fail or close finds another state and is ignored.
    if (state_ != State::Resolving) return;
    if (status != 0 || addresses.empty()) {
        fail(StreamFailure::ResolveFailed, status != 0 ? gai_strerror(status) : "no address");
        return;
    }
    addresses_ = std::move(addresses);
    families_ = std::move(families);
    nextAddress_ = 0;
    state_ = State::Connecting;
    connectNext();
}

void H2Connection::connectNext() {
    // Tries each address in turn; a failed socket call or an immediate connect error moves on to
    // the next address.
    while (nextAddress_ < addresses_.size()) {
        const auto& address = addresses_[nextAddress_];
        const int family = families_[nextAddress_++];
        fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) continue;
        tuneSocket(fd_);
        int result = connect(fd_, reinterpret_cast<const sockaddr*>(address.data()),
                             static_cast<socklen_t>(address.size()));
        // A non-blocking connect usually returns EINPROGRESS; the socket becoming writable then
        // reports the outcome through onEvents while in the Connecting state.
        if (result == 0 || errno == EINPROGRESS) {
            watching_ = loop_->watch(fd_, EPOLLOUT, this);
            // If the loop cannot watch the socket, the remaining addresses are skipped and the
            // connection fails.
            if (!watching_) break;
            interest_ = EPOLLOUT;
            // Connected at once, so no writable event is awaited.
            if (result == 0) connectDone();
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
    fail(StreamFailure::ConnectFailed, "could not connect to " + target_.authority);
}

void H2Connection::connectDone() {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the non-blocking connect; on failure the socket is dropped and
    // the next address is tried, with the connect timer still running over all of them.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        loop_->forget(fd_);
        watching_ = false;
        ::close(fd_);
        fd_ = -1;
        connectNext();
        return;
    }
    remoteIp_ = peerAddress(fd_);
    if (target_.tls) {
        startTls();
    } else {
        startSession();
    }
}

void H2Connection::startTls() {
    SSL_CTX* context = sharedClientTlsContext(target_.caFile);
    if (context == nullptr) {
        fail(StreamFailure::TrustStoreUnusable, "the certificates to trust could not be loaded");
        return;
    }
    ssl_ = SSL_new(context);
    tlsIn_ = BIO_new(BIO_s_mem());
    tlsOut_ = BIO_new(BIO_s_mem());
    // Before SSL_set_bio the BIOs belong to this code, so after a partial allocation they are
    // freed here.
    if (ssl_ == nullptr || tlsIn_ == nullptr || tlsOut_ == nullptr) {
        if (tlsIn_ != nullptr) BIO_free(tlsIn_);
        if (tlsOut_ != nullptr) BIO_free(tlsOut_);
        tlsIn_ = tlsOut_ = nullptr;
        fail(StreamFailure::OutOfMemory, "no TLS session: " + openSslError());
        return;
    }
    BIO_set_mem_eof_return(tlsIn_, -1);  // no input yet is "try again", not the end
    // From here on the SSL object owns both BIOs.
    SSL_set_bio(ssl_, tlsIn_, tlsOut_);
    SSL_set_connect_state(ssl_);
    // Offers only h2; handshake refuses the connection if the server selects anything else.
    SSL_set_alpn_protos(ssl_, kAlpnH2, sizeof kAlpnH2);
    // The certificate must name the host as libcurl checks it for Translate and Polly: an
    // address against the certificate's IP entries, a name against its DNS names (no
    // partial wildcards).
    if (isAddressLiteral(target_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target_.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, target_.host.c_str());
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl_, target_.host.c_str());
    }
    state_ = State::Handshaking;
    handshake();
}

void H2Connection::handshake() {
    uint8_t buffer[kReadChunk];
    // Each pass lets OpenSSL advance, sends what it wrote and feeds it one more socket read, until
    // the handshake completes, fails or finds the socket empty; onEvents comes back here when the
    // socket is ready.
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        drainTls();
        // Output goes out before the result is judged, so the last flight, or an alert, reaches
        // the server even when the handshake then fails.
        if (!sendWire()) return;
        if (result == 1) break;
        const int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ) {
            // A failed certificate check is reported separately from other TLS errors.
            if (long verified = SSL_get_verify_result(ssl_); verified != X509_V_OK) {
                fail(StreamFailure::PeerUnverified, X509_verify_cert_error_string(verified));
            } else {
                fail(StreamFailure::TlsFailed, "TLS handshake failed: " + openSslError());
            }
            return;
        }
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits for input, and also for writability while sendWire still has bytes queued.
            setInterest(EPOLLIN | (wantWrite_ ? static_cast<uint32_t>(EPOLLOUT) : 0u));
            return;
        }
        if (got <= 0) {
            fail(StreamFailure::TlsFailed, "the connection closed during the TLS handshake");
            return;
        }
        BIO_write(tlsIn_, buffer, static_cast<int>(got));
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    // Unless ALPN agreed on h2, no frames are exchanged.
    if (length != 2 || std::memcmp(protocol, "h2", 2) != 0) {
        fail(StreamFailure::Http2Failed, "the service did not agree to HTTP/2");
        return;
    }
    startSession();
}

void H2Connection::startSession() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        fail(StreamFailure::OutOfMemory, "no HTTP/2 session");
        return;
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeaderCallback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecvCallback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkCallback);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamCloseCallback);
    // this becomes the user data that every callback casts back to H2Connection.
    int created = nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) {
        session_ = nullptr;
        fail(StreamFailure::OutOfMemory, "no HTTP/2 session");
        return;
    }
    // Server push is turned off, since only the one request's response is read.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    state_ = State::Open;
    loop_->cancelTimer(connectTimer_);
    connectTimer_ = 0;
    setInterest(EPOLLIN | (wantWrite_ ? static_cast<uint32_t>(EPOLLOUT) : 0u));
    // The listener may close or fail the connection inside onConnected, so the state is checked
    // before going on.
    listener_->onConnected();
    if (state_ != State::Open) return;
    scheduleFlush();
    // TLS may already hold the service's first frames, received along with the handshake.
    bool ended = false;
    if (ssl_ != nullptr && BIO_ctrl_pending(tlsIn_) > 0 && takeInput(nullptr, 0, ended) && ended)
        fail(StreamFailure::ReceiveFailed, "the connection was closed by the service");
}

bool H2Connection::submitRequest(const std::vector<std::pair<std::string, std::string>>& headers) {
    // One request per connection: a second call, or a call before Open, returns false.
    if (state_ != State::Open || streamId_ >= 0) return false;
    std::vector<nghttp2_nv> list;
    list.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        nghttp2_nv nv;
        nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
        nv.namelen = name.size();
        nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
        nv.valuelen = value.size();
        nv.flags = NGHTTP2_NV_FLAG_NONE;
        list.push_back(nv);
    }
    nghttp2_data_provider provider{};
    provider.read_callback = readBodyCallback;
    // The request body is pulled later through readBodyCallback; nothing is sent until the flush
    // at the end of the turn.
    streamId_ = nghttp2_submit_request(session_, nullptr, list.data(), list.size(), &provider, this);
    if (streamId_ < 0) return false;
    scheduleFlush();
    return true;
}

void H2Connection::resumeBody() {
    if (state_ != State::Open || streamId_ < 0) return;
    // Only a stream that nghttp2 deferred needs resuming; the flush runs either way, so newly
    // produced body goes out.
    if (bodyDeferred_) {
        bodyDeferred_ = false;
        nghttp2_session_resume_data(session_, streamId_);
    }
    scheduleFlush();
}

// Everything written during one turn of the loop goes out in one write at its end.
void H2Connection::scheduleFlush() {
    if (state_ != State::Open) return;
    loop_->atTurnEnd(this);
}

void H2Connection::flush() {
    if (state_ != State::Open) return;
    for (;;) {
        // Without TLS, nghttp2's output is appended straight to wire_; with TLS it collects in
        // plain_ to be encrypted first.
        std::string& gathered = ssl_ != nullptr ? plain_ : wire_.back();
        // Stops taking frames once about 64 KiB are waiting, so one flush does not buffer without
        // bound.
        while (wire_.size() + plain_.size() < kGatherLimit) {
            const uint8_t* data = nullptr;
            ssize_t produced = nghttp2_session_mem_send(session_, &data);
            if (produced < 0) {
                fail(StreamFailure::Http2Failed, nghttp2_strerror(static_cast<int>(produced)));
                return;
            }
            if (produced == 0) break;
            gathered.append(reinterpret_cast<const char*>(data), static_cast<size_t>(produced));
        }
        if (ssl_ != nullptr && !plain_.empty()) {
            // Into a memory BIO: TLS takes it all at once, record by record.
            size_t offset = 0;
            while (offset < plain_.size()) {
                int written = SSL_write(ssl_, plain_.data() + offset, static_cast<int>(plain_.size() - offset));
                if (written <= 0) {
                    fail(StreamFailure::SendFailed, "TLS write failed: " + openSslError());
                    return;
                }
                offset += static_cast<size_t>(written);
            }
            plain_.clear();
        }
        drainTls();
        if (!sendWire()) return;
        // Loops while the socket took everything and nghttp2 still has frames; stops when the
        // socket is full and resumes later from onEvents.
        if (wantWrite_ || !nghttp2_session_want_write(session_)) break;
    }
    listener_->onProgress();
}

void H2Connection::drainTls() {
    if (tlsOut_ == nullptr) return;
    char* data = nullptr;
    long pending = BIO_get_mem_data(tlsOut_, &data);
    if (pending <= 0) return;
    // The BIO is reset after its bytes are copied, so nothing is sent twice.
    wire_.append(std::string_view(data, static_cast<size_t>(pending)));
    (void)BIO_reset(tlsOut_);
}

bool H2Connection::sendWire() {
    while (!wire_.empty()) {
        ssize_t written = send(fd_, wire_.data(), wire_.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            // Socket full: the rest stays in wire_ and writability is watched.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            fail(StreamFailure::SendFailed, std::string("send failed: ") + std::strerror(errno));
            return false;
        }
        // Partial sends are normal; only what the kernel took is removed.
        wire_.consume(static_cast<size_t>(written));
    }
    const bool blocked = !wire_.empty();
    // EPOLLOUT is added only while bytes are waiting, so a level-triggered loop does not keep
    // waking on a socket that is always writable.
    if (blocked != wantWrite_) {
        wantWrite_ = blocked;
        setInterest(blocked ? (interest_ | EPOLLOUT) : (interest_ & ~static_cast<uint32_t>(EPOLLOUT)));
    }
    return true;
}

void H2Connection::setInterest(uint32_t events) {
    // Skips the system call when nothing changes, and does nothing once the socket is no longer
    // watched.
    if (events == interest_ || !watching_) return;
    interest_ = events;
    loop_->change(fd_, events, this);
}

bool H2Connection::takeInput(const uint8_t* data, size_t size, bool& ended) {
    // Plain HTTP/2: the bytes go to nghttp2 unchanged.
    if (ssl_ == nullptr) {
        ssize_t used = nghttp2_session_mem_recv(session_, data, size);
        if (used < 0) {
            fail(StreamFailure::Http2Failed, nghttp2_strerror(static_cast<int>(used)));
            return false;
        }
        return true;
    }
    // A call with no data only drains what TLS already holds, as startSession does after the
    // handshake.
    if (size > 0) BIO_write(tlsIn_, data, static_cast<int>(size));
    uint8_t plain[kReadChunk];
    // Reads until TLS wants more input; each decrypted piece goes to nghttp2, whose callbacks then
    // reach the listener.
    for (;;) {
        ERR_clear_error();
        int got = SSL_read(ssl_, plain, sizeof plain);
        if (got <= 0) {
            int error = SSL_get_error(ssl_, got);
            if (error == SSL_ERROR_WANT_READ) return true;
            if (error == SSL_ERROR_ZERO_RETURN) {
                ended = true;  // close_notify
                return true;
            }
            fail(StreamFailure::ReceiveFailed, "TLS read failed: " + openSslError());
            return false;
        }
        ssize_t used = nghttp2_session_mem_recv(session_, plain, static_cast<size_t>(got));
        if (used < 0) {
            fail(StreamFailure::Http2Failed, nghttp2_strerror(static_cast<int>(used)));
            return false;
        }
    }
}

void H2Connection::readInput() {
    uint8_t buffer[kReadChunk];
    bool ended = false;
    for (int i = 0; i < kReadsPerTurn && !ended; ++i) {
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // EINTR retries, but it still uses up one of this turn's reads.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
            ended = true;  // closed, or reset by the peer
            break;
        }
        // takeInput has already failed the connection when it returns false, so this returns at
        // once.
        if (!takeInput(buffer, static_cast<size_t>(got), ended)) return;
        // A short read emptied the socket: the loop says when more comes (level-triggered),
        // which spares a receive that would only find nothing.
        if (static_cast<size_t>(got) < sizeof buffer) break;
    }
    // A callback or the listener may have closed the connection while input was taken.
    if (state_ != State::Open) return;
    if (ended) {
        // What arrived before the end has been taken; a stream not over by now never will be.
        if (!responseEnded_ && !streamClosed_) {
            fail(StreamFailure::ReceiveFailed, goaway_ ? "the service went away (GOAWAY)" : "the connection was closed by the service");
            return;
        }
        // A finished response followed by the close is a normal end, not a failure.
        teardown();
        listener_->onProgress();
        return;
    }
    listener_->onProgress();
    // Replies that nghttp2 queued while reading, or TLS bytes still waiting, are written at the
    // end of the turn.
    if (state_ == State::Open && 
        (nghttp2_session_want_write(session_) || (tlsOut_ != nullptr && BIO_ctrl_pending(tlsOut_) > 0)))
        scheduleFlush();
}

void H2Connection::onEvents(uint32_t events) {
    switch (state_) {
        // In Connecting the event reports the connect's outcome; in Handshaking either kind of
        // readiness resumes the handshake.
        case State::Connecting:
            connectDone();
            return;
        case State::Handshaking:
            handshake();
            return;
        case State::Open:
            if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) readInput();
            // Writability first drains wire_; only once it is empty does flush take more from
            // nghttp2.
            if (state_ == State::Open && (events & EPOLLOUT) && wantWrite_ && sendWire() && !wantWrite_) flush();
            return;
        default:
            return;
    }
}

void H2Connection::close() {
    if (state_ == State::Open) {
        // One last write tells the service the stream is abandoned; whatever the socket does
        // not take at once is dropped with the connection.
        if (streamId_ >= 0 && !streamClosed_)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_CANCEL);
        // GOAWAY carries no error code; the frames are produced and sent best effort with
        // MSG_DONTWAIT, never waiting on the socket.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        std::string& gathered = ssl_ != nullptr ? plain_ : wire_.back();
        const uint8_t* data = nullptr;
        ssize_t produced;
        while ((produced = nghttp2_session_mem_send(session_, &data)) > 0)
            gathered.append(reinterpret_cast<const char*>(data), static_cast<size_t>(produced));
        if (ssl_ != nullptr && !plain_.empty()) SSL_write(ssl_, plain_.data(), static_cast<int>(plain_.size()));
        drainTls();
        if (!wire_.empty()) (void)!send(fd_, wire_.data(), wire_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    teardown();
}

void H2Connection::fail(StreamFailure failure, const std::string& detail) {
    // At most one failure reaches the listener: teardown sets Closed, so later calls return here.
    if (state_ == State::Closed) return;
    // Torn down first, so the connection is already closed when onFailed runs.
    teardown();
    listener_->onFailed(failure, detail);
}

void H2Connection::teardown() {
    // Detaching the Resolution under its mutex stops a lookup's answer from reaching this object
    // once it is gone.
    if (resolution_) {
        MutexLock lock(resolution_->mutex);
        resolution_->connection = nullptr;
    }
    resolution_.reset();
    if (connectTimer_ != 0) loop_->cancelTimer(connectTimer_);
    // A pending end-of-turn flush is withdrawn too.
    loop_->cancelTurnEnd(this);
    connectTimer_ = 0;
    if (session_ != nullptr) nghttp2_session_del(session_);
    session_ = nullptr;
    if (ssl_ != nullptr) SSL_free(ssl_);  // and its BIOs
    ssl_ = nullptr;
    tlsIn_ = tlsOut_ = nullptr;
    if (fd_ >= 0) {
        if (watching_) loop_->forget(fd_);
        ::close(fd_);
    }
    fd_ = -1;
    watching_ = false;
    interest_ = 0;
    wire_.release();
    plain_.clear();
    plain_.shrink_to_fit();
    // Closed is final: open returns at once because the state is no longer Idle.
    state_ = State::Closed;
}

// ---- nghttp2 callbacks (inside mem_recv / mem_send on the loop's thread) ----

int H2Connection::onHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                                   size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                                   void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // Only HEADERS frames of this request's stream are passed on, so trailers in a later HEADERS
    // frame reach the listener as well.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->streamId_) return 0;
    self->listener_->onHeader(std::string_view(reinterpret_cast<const char*>(name), nameLength),
                              std::string_view(reinterpret_cast<const char*>(value), valueLength));
    return 0;
}

int H2Connection::onFrameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // goaway_ only changes the message that readInput gives when the connection then ends.
        self->goaway_ = true;
        wireLog(WireLogLevel::Debug, "the service sent GOAWAY (HTTP/2 error %u)", frame->goaway.error_code);
    }
    // END_STREAM on a DATA or HEADERS frame marks the full response as received, which readInput
    // uses to tell a normal close from a lost stream.
    if (frame->hd.stream_id == self->streamId_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
        self->responseEnded_ = true;
    return 0;
}

int H2Connection::onDataChunkCallback(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data,
                                      size_t length, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (streamId == self->streamId_) self->listener_->onBody(data, length);
    return 0;
}

int H2Connection::onStreamCloseCallback(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (streamId != self->streamId_) return 0;
    // resetCode_ keeps the stream's HTTP/2 error code; 0 is NO_ERROR, a normal close.
    self->streamClosed_ = true;
    self->resetCode_ = errorCode;
    return 0;
}

ssize_t H2Connection::readBodyCallback(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                                       uint32_t* dataFlags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    bool eof = false;
    // produceBody writes at most length bytes into nghttp2's buffer.
    size_t produced = self->listener_->produceBody(buffer, length, &eof);
    if (eof) {
        *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (produced == 0) {
        self->bodyDeferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(produced);
}

}  // namespace awswire
