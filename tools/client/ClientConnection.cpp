/*
 * Implements ClientConnection as a blocking TCP connect followed, when TLS is enabled, by a
 * non-blocking OpenSSL handshake bounded by a deadline. sendAll and receiveSome then loop over the
 * socket or the session and wait with poll between attempts, so one thread can send while another
 * receives. Each SSL call runs under mutex_, and the lock is released before polling, so neither
 * direction holds up the other. Errors come from OpenSSL's per-thread queue, which is cleared
 * before each call so an old entry is not reported; noteError keeps only the first reason in
 * lastError_. close resets every handle, so a second call does nothing.
 */
#include "ClientConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Tries each address getaddrinfo returns, IPv4 or IPv6, in order and keeps the first that
// connects. The socket is blocking at this point. When every attempt fails, errno as it stands is
// reported.
int connectSocket(const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) error = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
    return fd;
}

// The oldest error on the thread's OpenSSL queue (emptied), or fallback.
std::string tlsError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : fallback;
}

bool isAddressLiteral(const std::string& host) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// Returns a passphrase length of 0, so an encrypted key file fails to load instead of prompting on
// the terminal.
int refusePassphrase(char*, int, int, void*) { return 0; }

// Uses the steady clock, so deadlines are not moved by changes to the wall clock.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ClientConnection::~ClientConnection() { close(); }

bool ClientConnection::open(const std::string& host, uint16_t port, const TlsClientOptions& tls, int timeoutMs,
                            std::string& error) {
    socket_ = connectSocket(host, port, error);
    if (socket_ < 0) return false;
    // Plain TCP stays blocking. sendAll's plain path still polls and passes MSG_DONTWAIT, so its
    // deadline holds.
    if (!tls.enabled) return true;
    // Non-blocking from here: the session's calls return instead of waiting, so a sender
    // and the receiver never wait for each other inside OpenSSL.
    fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
    if (!handshake(host, tls, timeoutMs, error)) {
        close();
        return false;
    }
    return true;
}

bool ClientConnection::handshake(const std::string& host, const TlsClientOptions& tls, int timeoutMs,
                                 std::string& error) {
    ERR_clear_error();
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) return (error = "cannot create a TLS context: " + tlsError("?")), false;
    // TLS 1.2 is the lowest version accepted.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(context_, refusePassphrase);
    // Partial writes let SSL_write report only part of a chunk. A moving write buffer lets a retry
    // pass bytes + done even when that address differs from the call that asked to wait.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // An empty caFile means the system's default store; otherwise only the CAs in the given PEM
    // file are trusted.
    const bool trusted = tls.caFile.empty() ? SSL_CTX_set_default_verify_paths(context_) == 1
                                            : SSL_CTX_load_verify_locations(context_, tls.caFile.c_str(), nullptr) == 1;
    if (!trusted) return (error = "cannot read the CA file '" + tls.caFile + "': " + tlsError("?")), false;
    // With no callback, the handshake fails when the chain does not verify or when the certificate
    // does not match the name set below.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (!tls.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(context_, tls.certFile.c_str()) != 1)
            return (error = "cannot read the certificate '" + tls.certFile + "': " + tlsError("?")), false;
        // keyFile is used only together with certFile; parseClientOptions rejects one without the
        // other.
        if (SSL_CTX_use_PrivateKey_file(context_, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(context_) != 1)
            return (error = "cannot use the key '" + tls.keyFile + "': " + tlsError("?")), false;
    }
    session_ = SSL_new(context_);
    if (session_ == nullptr || SSL_set_fd(session_, socket_) != 1)
        return (error = "cannot create a TLS session: " + tlsError("?")), false;
    const std::string name = tls.serverName.empty() ? host : tls.serverName;
    // An IP literal is matched against the certificate's IP addresses and is not sent as SNI,
    // which carries host names only. A host name is both sent as SNI and required to match.
    if (isAddressLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session_), name.c_str());
    } else {
        SSL_set_tlsext_host_name(session_, name.c_str());
        SSL_set1_host(session_, name.c_str());
    }
    SSL_set_connect_state(session_);
    // The whole handshake, across every retry, must finish by this deadline.
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(session_);
        if (rc == 1) return true;
        const int failure = SSL_get_error(session_, rc);
        const int64_t left = deadline - nowMs();
        if ((failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) && left > 0) {
            waitFor(failure == SSL_ERROR_WANT_READ, static_cast<int>(left));  // the deadline is checked above
            continue;
        }
        if (left <= 0) return (error = "TLS handshake timed out"), false;
        // SSL_ERROR_SYSCALL with nothing queued means the peer dropped the connection. The verify
        // result is appended so a certificate problem gives its own reason.
        std::string reason = tlsError(failure == SSL_ERROR_SYSCALL ? "the connection was closed" : "failed");
        const long verified = SSL_get_verify_result(session_);
        if (verified != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
        error = "TLS handshake failed: " + reason;
        return false;
    }
}

void ClientConnection::noteError() {
    // The daemon's alert (why it refused us) says more than the broken pipe a send meets
    // after it: the first reason OpenSSL gives is kept.
    const std::string reason = tlsError("");
    if (lastError_.empty() && !reason.empty()) lastError_ = reason;
}

bool ClientConnection::waitFor(bool read, int timeoutMs) {
    // Returns true when poll reports the socket ready, and false on time-out or a poll error.
    pollfd entry{socket_, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    return poll(&entry, 1, timeoutMs) > 0;
}

// The deadline covers the whole buffer, not each write. Plain TCP polls for writability and then
// sends without blocking; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE. With TLS, data goes out in chunks of at most 16384 bytes under the mutex.
bool ClientConnection::sendAll(const unsigned char* bytes, size_t count, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    size_t done = 0;
    while (done < count) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        if (session_ == nullptr) {
            pollfd entry{socket_, POLLOUT, 0};
            // A poll time-out or error loops back to the deadline check, which ends the loop once
            // time is up.
            if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t sent = send(socket_, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
            continue;
        }
        int failure = 0;
        {
            MutexLock lock(mutex_);
            ERR_clear_error();
            const int sent = SSL_write(session_, bytes + done, static_cast<int>(std::min<size_t>(count - done, 16384)));
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            failure = SSL_get_error(session_, sent);
            // Any failure other than wanting to read or write is final, and its OpenSSL reason is
            // recorded while the lock is still held.
            if (failure != SSL_ERROR_WANT_READ && failure != SSL_ERROR_WANT_WRITE) {
                noteError();
                return false;
            }
        }
        // The wait is at most 100 ms, so a receiver's SSL_read can change what the session waits
        // for meanwhile; the remaining deadline still bounds the loop.
        waitFor(failure == SSL_ERROR_WANT_READ, static_cast<int>(std::min<int64_t>(left, 100)));
    }
    return true;
}

// The plain path blocks in recv, since the socket stays blocking without TLS, and retries only on
// EINTR.
ssize_t ClientConnection::receiveSome(unsigned char* destination, size_t count) {
    if (session_ == nullptr) {
        for (;;) {
            const ssize_t got = recv(socket_, destination, count, 0);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }
    for (;;) {
        int failure = 0;
        {
            MutexLock lock(mutex_);
            ERR_clear_error();
            // SSL_read takes an int length, so each request is capped at 2^30 bytes.
            const int got = SSL_read(session_, destination, static_cast<int>(std::min<size_t>(count, 1 << 30)));
            if (got > 0) return got;
            failure = SSL_get_error(session_, got);
            // A close_notify from the daemon is a clean end of the stream.
            if (failure == SSL_ERROR_ZERO_RETURN) return 0;
            if (failure != SSL_ERROR_WANT_READ && failure != SSL_ERROR_WANT_WRITE) {
                const unsigned long code = ERR_peek_error();
                // A daemon that closes without close_notify has still ended the stream.
                if (failure == SSL_ERROR_SYSCALL && code == 0) return 0;
                // The same missing close_notify can also arrive as this error reason; it is
                // cleared and likewise reported as end of stream.
                if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    ERR_clear_error();
                    return 0;
                }
                noteError();
                return -1;
            }
        }
        // Short waits: a sender may change what the session waits for meanwhile.
        waitFor(failure == SSL_ERROR_WANT_READ, 100);
    }
}

// Unlike close, shutdown wakes a thread blocked in recv or poll on this socket, and the descriptor
// stays valid until close.
void ClientConnection::shutdownBoth() {
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
}

// The session is freed before its context and the socket is closed last. Callers join the receiver
// first, because this does not take the mutex.
void ClientConnection::close() {
    if (session_ != nullptr) SSL_free(session_);
    session_ = nullptr;
    if (context_ != nullptr) SSL_CTX_free(context_);
    context_ = nullptr;
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

// Locks because noteError writes lastError_ from whichever thread hit the failure.
std::string ClientConnection::lastError() {
    MutexLock lock(mutex_);
    return lastError_;
}
