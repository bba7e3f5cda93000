#include "aws/StreamOutcome.h"

#include <utility>

namespace awswire {
namespace {

// Each failure's message names a number and a text: the code and wording of the transport
// that first carried the streams. Clients that ask for errors are given this text, so it
// stays as it was, word for word.
struct FailureText {
    int code;
    const char* text;
    const char* name;
};

FailureText textOf(StreamFailure failure) {
    switch (failure) {
        case StreamFailure::None: return {0, "No error", "ended"};
        case StreamFailure::TimedOut: return {28, "Timeout was reached", "timed out"};
        case StreamFailure::Cancelled: return {42, "Operation was aborted by an application callback", "cancelled"};
        case StreamFailure::ResolveFailed: return {6, "Couldn't resolve host name", "name not resolved"};
        case StreamFailure::ConnectFailed: return {7, "Couldn't connect to server", "connect failed"};
        case StreamFailure::TrustStoreUnusable:
            return {77, "Problem with the SSL CA cert (path? access rights?)", "trust store unusable"};
        case StreamFailure::PeerUnverified:
            return {60, "SSL peer certificate or SSH remote key was not OK", "peer not verified"};
        case StreamFailure::TlsFailed: return {35, "SSL connect error", "TLS failed"};
        case StreamFailure::OutOfMemory: return {27, "Out of memory", "out of memory"};
        case StreamFailure::Http2Failed: return {16, "Error in the HTTP2 framing layer", "HTTP/2 failed"};
        case StreamFailure::StreamReset: return {92, "Stream error in the HTTP/2 framing layer", "stream reset"};
        case StreamFailure::SendFailed: return {55, "Failed sending data to the peer", "send failed"};
        case StreamFailure::ReceiveFailed: return {56, "Failure when receiving data from the peer", "receive failed"};
        case StreamFailure::ResponseUnreadable:
            return {23, "Failed writing received data to disk/application", "response unreadable"};
    }
    return {56, "Failure when receiving data from the peer", "receive failed"};
}

}  // namespace

const char* streamFailureName(StreamFailure failure) { return textOf(failure).name; }

AwsError streamTransportError(StreamFailure failure, std::string remoteIp) {
    const FailureText text = textOf(failure);
    return errorFromTransport(text.code, text.text, std::move(remoteIp));
}

Outcome<NoResult> streamOutcome(StreamEnd end) {
    normaliseHeaders(end.headers);
    const bool cancelled = end.failure == StreamFailure::Cancelled;
    const bool answered = end.status >= 200 && end.status < 300;
    AwsError error;
    if (end.responseTimedOut && !cancelled) {
        error = localError(ErrorKind::RequestTimeout,
                           "no response from the service within " + std::to_string(end.responseTimeoutMs) + " ms");
        error.retryable = true;
    } else if (end.corrupt && !cancelled) {
        error = localError(ErrorKind::NetworkConnection, end.corruptReason);
        error.retryable = true;
    } else if (end.failure == StreamFailure::TimedOut && answered) {
        error = localError(ErrorKind::NetworkConnection, "the service sent nothing for too long");
        error.retryable = true;
    } else if (answered && end.failure == StreamFailure::None && end.bufferedBytes > 0) {
        error = localError(ErrorKind::NetworkConnection, "the event stream ended inside a message");
        error.retryable = true;
    } else if (cancelled) {
        error = cancelledError("request cancelled: the client is shutting down");
    } else if (end.failure != StreamFailure::None || end.status == 0) {
        // The exchange broke, before a response or after it started: a transport failure,
        // whatever status came first. A stream that simply stopped counts as a broken receive.
        error = streamTransportError(end.failure != StreamFailure::None ? end.failure : StreamFailure::ReceiveFailed);
    } else if (answered) {
        return Outcome<NoResult>(NoResult{});
    } else {
        error = errorFromHttpResponse(static_cast<int>(end.status), end.headers, end.errorBody);
    }
    error.remoteIp = end.remoteIp;
    return Outcome<NoResult>(error);
}

}  // namespace awswire
