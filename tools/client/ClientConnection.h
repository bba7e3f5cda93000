// vqxclient's byte stream to the daemon: plain TCP, or TLS over it with the server's
// certificate checked against the trusted CAs and the expected name, and an optional client
// certificate for daemons that require one. One thread may send while another receives;
// with TLS the session's calls are serialised by a mutex, never held while waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "shared/ThreadSafety.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct TlsClientOptions {
    bool enabled = false;
    std::string caFile;      // PEM CAs to trust; "" = the system's store
    std::string certFile;    // client certificate (PEM) for mutual TLS; "" = none
    std::string keyFile;     // its key (PEM, not encrypted)
    std::string serverName;  // the name the server's certificate must carry; "" = the host given
};

class ClientConnection {
public:
    ClientConnection() = default;
    ~ClientConnection();  // close()
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Connects and, with TLS, completes the handshake within timeoutMs. False with a reason.
    bool open(const std::string& host, uint16_t port, const TlsClientOptions& tls, int timeoutMs, std::string& error);
    // Sends all of it within timeoutMs. False when the connection failed or stalled.
    bool sendAll(const unsigned char* bytes, size_t count, int timeoutMs);
    // Blocks for some bytes: how many, 0 at the end of the stream, below 0 on an error
    // (then lastError() says why, for TLS).
    ssize_t receiveSome(unsigned char* destination, size_t count);
    // Ends both directions at once; a receiver blocked in receiveSome returns.
    void shutdownBoth();
    void close();
    std::string lastError();

private:
    bool handshake(const std::string& host, const TlsClientOptions& tls, int timeoutMs, std::string& error);
    // Waits for the socket as the last TLS call asked (read or write); false on time-out.
    bool waitFor(bool read, int timeoutMs);
    void noteError() REQUIRES(mutex_);


    int socket_ = -1;
    SSL_CTX* context_ = nullptr;
    Mutex mutex_;  // serialises calls into the TLS session
    SSL* session_ = nullptr;
    std::string lastError_ GUARDED_BY(mutex_);
};
