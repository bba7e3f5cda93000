// How a Transcribe stream's exchange failed, and the outcome its caller gets for it. The
// stream's transport (H2Connection, H2StreamCall) names each failure with a StreamFailure;
// streamOutcome turns the end of an exchange into the AwsError the pipeline sees, with the
// retry class and the message text each failure has always had, since clients that ask for
// errors get that text. Plain values and pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>

#include "aws/AwsError.h"
#include "aws/HttpTransport.h"

namespace awswire {

enum class StreamFailure {
    None,                // the service ended the stream (or nothing has gone wrong yet)
    TimedOut,            // a time limit passed: connecting, the response's headers, or silence
    Cancelled,           // the caller ended the call (shutdown, destruction)
    ResolveFailed,       // the host name could not be looked up
    ConnectFailed,       // no address took the TCP connection
    TrustStoreUnusable,  // the certificates to trust could not be loaded
    PeerUnverified,      // the service's certificate or host name did not check out
    TlsFailed,           // the TLS handshake failed or was cut short
    OutOfMemory,         // no TLS or HTTP/2 session could be made
    Http2Failed,         // HTTP/2 refused or broken at the session level
    StreamReset,         // the service reset the stream
    SendFailed,          // the socket or TLS refused what was to be sent
    ReceiveFailed,       // the connection broke or closed, or a GOAWAY left the stream unanswered
    ResponseUnreadable,  // the response's event stream could not be decoded
};

// A short name for log lines, e.g. "receive failed".
const char* streamFailureName(StreamFailure failure);

// The error of a failure that left no usable response: NetworkConnection, retryable, with
// the message text callers have always been given for it.
AwsError streamTransportError(StreamFailure failure, std::string remoteIp = {});

// How a streaming call's exchange ended, as far as its outcome depends on it.
struct StreamEnd {
    long status = 0;  // the response's HTTP status, 0 when none came
    HeaderList headers;
    std::string errorBody;  // the body of a non-2xx response
    StreamFailure failure = StreamFailure::None;
    std::string remoteIp;
    bool responseTimedOut = false;  // no response headers within responseTimeoutMs
    long responseTimeoutMs = 0;
    bool corrupt = false;
    std::string corruptReason;
    size_t bufferedBytes = 0;  // of an event-stream message cut short
};

Outcome<NoResult> streamOutcome(StreamEnd end);

}  // namespace awswire
