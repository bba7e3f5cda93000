// One client HTTP/2 connection carrying one request stream, driven by an EventLoop: a
// non-blocking TCP connect, TLS with OpenSSL (ALPN h2, the shared trust store, the host
// name checked) or h2c with prior knowledge, and nghttp2's client session fed from the
// socket. Bytes nghttp2 has to send are gathered (and encrypted, through memory BIOs) and
// written with one send per loop turn; the socket itself is only ever read and written
// here, never by OpenSSL, so a peer that has gone never raises SIGPIPE. An address is
// connected to at once; a host name is looked up on a small resolver pool shared by the
// process (the lookup may wait on DNS), whose answer comes back to the loop as a posted task.
// Created and owned by one stream call (its Listener); every method, and every Listener
// callback, runs on the loop's thread only. Listener callbacks never destroy the
// connection: the owner closes it after onProgress or onFailed has returned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "aws/StreamOutcome.h"
#include "shared/ByteQueue.h"
#include "shared/EventLoop.h"

namespace awswire {

// Where the connection goes. authority is sent as :authority (and was signed as host).
struct H2Target {
    std::string host;  // name or address, without brackets
    std::string port;
    std::string authority;
    bool tls = false;
    std::string caFile;
    long connectTimeoutMs = 3000;
};

// Splits "host[:port]" (brackets around an IPv6 address) into target's host and port.
bool splitAuthority(const std::string& authority, bool tls, H2Target& target);

class H2Connection final : public EventLoop::Handler, public EventLoop::TurnEnd {
public:
    class Listener {
    public:
        // The session is up: the request may be submitted.
        virtual void onConnected() = 0;
        // One response header (":status" included), as received.
        virtual void onHeader(std::string_view name, std::string_view value) = 0;
        virtual void onBody(const uint8_t* data, size_t size) = 0;
        // Copies up to size body bytes to buffer; sets *eof on the last ones. Returns the
        // count, or 0 without eof when nothing is ready yet (the body waits for resumeBody).
        virtual size_t produceBody(uint8_t* buffer, size_t size, bool* eof) = 0;
        // After each batch of input or output: the listener looks at the stream's state.
        virtual void onProgress() = 0;
        // The connection failed; failure says how, detail says more for the wire log.
        virtual void onFailed(StreamFailure failure, const std::string& detail) = 0;

    protected:
        ~Listener() = default;
    };

    // loop and listener must outlive the connection.
    H2Connection(EventLoop* loop, Listener* listener, H2Target target);
    ~H2Connection();  // close()
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // Starts resolving and connecting; the outcome arrives as onConnected or onFailed.
    void open();
    // Submits the request; the body comes from produceBody. False when nghttp2 refuses.
    bool submitRequest(const std::vector<std::pair<std::string, std::string>>& headers);
    // More body is ready: nghttp2 asks produceBody again, and the bytes go out this turn.
    void resumeBody();
    // Abandons the stream (RST_STREAM CANCEL) and closes the connection after one last write.
    void close();

    // The stream's state, for the listener.
    bool responseEnded() const { return responseEnded_; }    // END_STREAM from the peer
    uint32_t resetCode() const { return resetCode_; }        // RST_STREAM's code, when reset
    bool streamClosed() const { return streamClosed_; }
    bool goawayReceived() const { return goaway_; }
    const std::string& remoteIp() const { return remoteIp_; }

    void onEvents(uint32_t events) override;
    void onTurnEnd() override { flush(); }

private:
    enum class State { Idle, Resolving, Connecting, Handshaking, Open, Closed };
    struct Resolution;

    void startResolving();
    void resolved(int status, std::vector<std::vector<uint8_t>> addresses, std::vector<int> families);
    void connectNext();
    void connectDone();
    void startTls();
    void handshake();
    void startSession();
    void readInput();
    // Feeds received bytes to nghttp2 (through TLS when on); sets ended on a TLS close.
    bool takeInput(const uint8_t* data, size_t size, bool& ended);
    void scheduleFlush();
    void flush();
    // Moves what TLS has encrypted into wire_.
    void drainTls();
    // Sends wire_ as far as the socket takes it; false when the connection failed.
    bool sendWire();
    void setInterest(uint32_t events);
    void fail(StreamFailure failure, const std::string& detail);
    void teardown();

    // nghttp2 callbacks.
    static int onHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                                const uint8_t* value, size_t valueLength, uint8_t flags, void* user);
    static int onFrameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int onDataChunkCallback(nghttp2_session*, uint8_t flags, int32_t streamId, const uint8_t* data,
                                   size_t length, void* user);
    static int onStreamCloseCallback(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* user);
    static ssize_t readBodyCallback(nghttp2_session*, int32_t streamId, uint8_t* buffer, size_t length,
                                    uint32_t* dataFlags, nghttp2_data_source* source, void* user);

    EventLoop* loop_;
    Listener* listener_;
    H2Target target_;
    State state_ = State::Idle;
    int fd_ = -1;
    bool watching_ = false;
    uint32_t interest_ = 0;  // the epoll events asked for
    bool wantWrite_ = false;  // the socket did not take all of wire_
    SSL* ssl_ = nullptr;
    BIO* tlsIn_ = nullptr;   // owned by ssl_: received bytes for OpenSSL to decrypt
    BIO* tlsOut_ = nullptr;  // owned by ssl_: what OpenSSL encrypted, for sendWire
    nghttp2_session* session_ = nullptr;
    int32_t streamId_ = -1;
    bool bodyDeferred_ = false;

    std::shared_ptr<Resolution> resolution_;  // shared with a lookup on the resolver pool while it runs
    std::vector<std::vector<uint8_t>> addresses_;  // sockaddr bytes still to try
    std::vector<int> families_;
    size_t nextAddress_ = 0;
    EventLoop::TimerId connectTimer_ = 0;

    ByteQueue wire_;  // bytes for the socket that it has not taken yet
    std::string plain_;  // nghttp2's output on its way into TLS

    bool responseEnded_ = false;
    bool streamClosed_ = false;
    uint32_t resetCode_ = 0;
    bool goaway_ = false;
    std::string remoteIp_;
};

}  // namespace awswire
