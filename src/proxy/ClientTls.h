// TLS for client connections: the server context made once at start-up from the configured
// certificate, key and optional client CA (TLS 1.2 and later, OpenSSL's default ciphers),
// and the sessions the connection loops drive without blocking. The process entry creates
// it; the settings share it read-only with every loop. create: one thread at start-up;
// newSession: any thread (OpenSSL's context is safe for concurrent session creation); each
// session is then used only by its connection's loop.
#pragma once

#include <memory>
#include <string>

#include "proxy/NetworkSettings.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class ClientTls {
public:
    // The context, or null with a one-line reason in error, "<key>: <reason>" (which names the
    // file and never shows its content) when a file cannot be read or the key does not fit the certificate.
    // An encrypted key is refused, never asked for on the terminal.
    static std::shared_ptr<const ClientTls> create(const TlsFiles& files, std::string& error);
    ~ClientTls();
    ClientTls(const ClientTls&) = delete;
    ClientTls& operator=(const ClientTls&) = delete;

    // A server-side session on the connected socket, or null when OpenSSL refuses one.
    SSL* newSession(int socket) const;
    bool clientCertificates() const { return clientCertificates_; }
    int handshakeTimeoutSecs() const { return handshakeTimeoutSecs_; }

private:
    ClientTls(SSL_CTX* context, bool clientCertificates, int handshakeTimeoutSecs)
        : context_(context), clientCertificates_(clientCertificates), handshakeTimeoutSecs_(handshakeTimeoutSecs) {}

    SSL_CTX* const context_;
    const bool clientCertificates_;
    const int handshakeTimeoutSecs_;
};

// The reason of the oldest error on this thread's OpenSSL error queue (which is emptied),
// or fallback when there is none. For log lines: OpenSSL's reasons never carry key material.
std::string takeTlsError(const char* fallback);
