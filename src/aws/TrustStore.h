// The certificates HTTPS connections trust, loaded once per process and shared by every
// connection. Left to itself, curl parses the whole CA bundle (a few hundred certificates)
// for each new connection: tens of milliseconds of CPU on the thread that connects — the
// network thread of the streams, or a pipeline's event thread for Translate and Polly —
// and a private copy of the store for every connection. Any thread may call it.
#pragma once

#include <string>

#include <curl/curl.h>

namespace awswire {

// Makes easy's HTTPS connections verify peers against the shared store for caFile (empty:
// the CA bundle and folder libcurl would use by default). When libcurl does not use OpenSSL
// it sets CURLOPT_CAINFO as before instead.
void useSharedTrustStore(CURL* easy, const std::string& caFile);

}  // namespace awswire
