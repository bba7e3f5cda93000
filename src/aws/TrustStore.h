// The certificates HTTPS connections trust, loaded once per process and shared by every
// connection. Left to itself, curl parses the whole CA bundle (a few hundred certificates)
// for each new connection: tens of milliseconds of CPU on the thread that connects — a
// reply thread for Translate and Polly, the event loop of a stream — and a private copy of
// the store for every connection. Any thread may call it.
#pragma once

#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace awswire {

// Makes easy's HTTPS connections verify peers against the shared store for caFile (empty:
// the CA bundle and folder libcurl would use by default). When libcurl does not use OpenSSL
// it sets CURLOPT_CAINFO as before instead.
void useSharedTrustStore(CURL* easy, const std::string& caFile);

// The process-wide client TLS context for caFile (empty: libcurl's defaults): peers are
// verified against the shared store as libcurl verifies them, TLS 1.2 at least. Kept for
// the life of the process; null when the certificates could not be loaded. Each connection
// still names the host it checks and the protocols it offers on its own SSL object.
SSL_CTX* sharedClientTlsContext(const std::string& caFile);

}  // namespace awswire
