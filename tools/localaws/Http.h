// The emulator's view of one HTTP exchange, the same for HTTP/1.1 and HTTP/2: the request
// as the transports assembled it and the answer the services give, with the scripted
// misbehaviour the transport has to carry out; and the url-encoded pairs that query strings
// and form bodies share. Plain values and a pure function, no threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace localaws {

struct HttpRequest {
    std::string method;
    std::string path;       // as sent, without the query
    std::string query;      // raw, without '?'
    std::string authority;  // :authority on HTTP/2, Host on HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in arrival order
    std::string body;
    bool http2 = false;

    // The first value of a header (lower-case name), nullptr when absent.
    const std::string* header(const std::string& lowerName) const {
        for (const auto& h : headers)
            if (h.first == lowerName) return &h.second;
        return nullptr;
    }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // content-length is added by the transport
    std::string body;
};

// The name=value pairs of a query string or an application/x-www-form-urlencoded body, in
// order, decoded: %XX a byte, a malformed escape kept as it is, and '+' a space only in a form
// body (a signed query string spells a space %20 and '+' stands for itself). A pair without
// '=' has an empty value; an empty pair is skipped.
std::vector<std::pair<std::string, std::string>> urlEncodedPairs(const std::string& text, bool plusIsSpace);

// What the transport does with an answer.
enum class ReplyAction {
    Respond,   // send the response
    Delay,     // send it after delayMs
    Silence,   // never answer
    Drop,      // close the connection (TCP)
    Reset,     // RST_STREAM with errorCode (HTTP/2; HTTP/1.1: close)
    GoAway,    // GOAWAY with errorCode, then close (HTTP/1.1: close)
};

struct Reply {
    HttpResponse response;
    ReplyAction action = ReplyAction::Respond;
    int delayMs = 0;
    uint32_t errorCode = 2;
    // Work that completes the response through an outside engine. The transport runs it
    // on a worker thread, never the loop thread, then carries out the action; the work
    // should end early once `stopping` turns true (the server is stopping).
    std::function<void(HttpResponse& response, const std::atomic<bool>& stopping)> work;
};

}  // namespace localaws
