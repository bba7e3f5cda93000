#include "proxy/ConnectionLoops.h"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <string>

#include "proxy/ClientDescriptor.h"
#include "proxy/ClientOperations.h"
#include "proxy/ClientTls.h"
#include "shared/ILogger.h"
#include "shared/Metrics.h"
#include "shared/Utilities.h"
#include "speech/IPipeline.h"

namespace {

// The log texts here still name the thread per client of the earlier design ("clientThread
// %p", "readSocketMessage failed", "select() failure"): kept on purpose, operators' alerts
// match the texts.
constexpr const char* kTag = "T1";
constexpr int kTickMs = 250;
constexpr size_t kReadChunk = 65536;
// Bytes one connection may send in one turn of its loop before the others get theirs.
constexpr size_t kSendPerTurn = 1 << 20;
// Most plaintext one SSL_write is offered: one TLS record.
constexpr size_t kTlsRecordBytes = 16384;
// Memory handed back to the system once the allocator holds this much more free memory
// than at the last trim and its free memory has moved less than kTrimSettledBytes in a tick.
constexpr size_t kTrimFreedBytes = 4 << 20;
constexpr size_t kTrimSettledBytes = 1 << 20;
constexpr size_t kTrimEndings = 16;
// Idle message buffers kept once a storm is over: enough for the messages of a quiet daemon.
constexpr size_t kIdleBuffersAfterStorm = 8;
// Always watched on a client socket, whatever else is: urgent data ends the connection.
constexpr uint32_t kUrgentData = EPOLLPRI;
// Extra teardown threads while the daemon shuts down (all pipelines are stopped at once).
constexpr size_t kShutdownTeardownThreads = 16;  // connections ended and pipelines destroyed
// How long a client that half-closed waits for its pipeline's last results: a client that
// closed for good looks the same, and must not hold a slow reply's resources for long.
constexpr int kLastResultsSecs = 3;
// An episode of refused clients is over once none has been refused for this long: its count
// is told within the interval the listener tells refused addresses in, and clients that keep
// reconnecting faster than that (a telephony system retrying its calls) make one episode.
constexpr int64_t kRefusalsQuietMs = 10000;

// A counted reference for a task posted to a loop or a pool: given back when the task has
// run or, if its loop has stopped, when the unrun task is destroyed.
std::shared_ptr<ClientDescriptor> holdReference(ClientDescriptor* client) {
    client->addReference();
    return std::shared_ptr<ClientDescriptor>(client, [](ClientDescriptor* c) { c->releaseReference(); });
}

// A reference held for the rest of one handler call, without an allocation.
struct HeldForTurn {
    explicit HeldForTurn(ClientDescriptor* client) : client(client) { client->addReference(); }
    ~HeldForTurn() { client->releaseReference(); }
    HeldForTurn(const HeldForTurn&) = delete;
    HeldForTurn& operator=(const HeldForTurn&) = delete;
    ClientDescriptor* const client;
};

}  // namespace

ConnectionLoops::ConnectionLoops(const NetworkSettings& settings)
    : settings_(settings), teardown_("teardown", settings.teardownThreads) {}

ConnectionLoops::~ConnectionLoops() { stop(); }

bool ConnectionLoops::start() {
    const size_t wanted = eventLoopCount(settings_);
    for (size_t i = 0; i < wanted; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->readBlock.resize(kReadChunk);
        if (settings_.tls) slot->writeBlock.resize(kTlsRecordBytes);
        Slot* raw = slot.get();
        const bool first = i == 0;
        slot->loop = std::make_unique<EventLoop>("clients", kTickMs, [this, raw, first]() ON_LOOP {
            checkTimers(*raw);
            if (first) maybeTrimMemory();
        });
        if (!slot->loop->start()) {
            globalLogger->e(kTag, "could not start event thread %zu of %zu - serving clients with %zu", i + 1, wanted, i);
            break;
        }
        slots_.push_back(std::move(slot));
    }
    const size_t teardownThreads = teardown_.start();
    if (teardownThreads < settings_.teardownThreads) {
        globalLogger->e(kTag, "could start only %zu of %zu teardown threads", teardownThreads,
                        settings_.teardownThreads);
    }
    return !slots_.empty();
}

void ConnectionLoops::stop() {
    for (auto& slot : slots_) slot->loop->stop();
    teardown_.stop();
    // Connections a stopped loop still held: their sockets close with their last reference.
    for (auto& slot : slots_) {
        for (ClientDescriptor* client : slot->connections) client->releaseReference();
        slot->connections.clear();
    }
}

void ConnectionLoops::adopt(int socket, std::string peer) {
    if (live_.load() >= settings_.maxConnections) {
        refuse(Refusal::Full);
        close(socket);
        return;
    }
    ClientDescriptor* client = nullptr;
    try {
        client = new ClientDescriptor(socket, outputHardBound(settings_.sendQueueBytes));
        client->peer = std::move(peer);
        client->startMs = steadyMilliseconds();
    } catch (const std::bad_alloc&) {
        refuse(Refusal::NoMemory);
        if (client != nullptr) {
            delete client;  // closes the socket
        } else {
            close(socket);
        }
        return;
    }
    // The episode's count is told before the lines of the client taken; one of clients no
    // event thread took ends only once one does.
    if (refusing_ != Refusal::NoLoop) endRefusals();
    globalLogger->d(kTag, "new client connected %p", static_cast<void*>(client));
    client->slot = nextSlot_.fetch_add(1) % slots_.size();
    Slot& slot = *slots_[client->slot];
    client->owner = this;
    client->loop = slot.loop.get();
    client->addReference();  // the loop's, given back when the connection ends
    live_.fetch_add(1);
    metrics::registry().connectionsOpen.add();
    bool posted = false;
    try {
        posted = slot.loop->post(
            [this, &slot, client]() ON_LOOP { guarded(client, [this, &slot, client]() ON_LOOP { attach(slot, client); }); });
    } catch (const std::bad_alloc&) {
    }
    if (!posted) {
        refuse(Refusal::NoLoop);
        metrics::registry().connectionsOpen.sub();
        countDown(live_);
        client->releaseReference();
        return;
    }
    endRefusals();
    metrics::registry().connectionsAccepted.add();
}

void ConnectionLoops::refuse(Refusal reason) {
    metrics::registry().connectionsRefused.add();
    const int64_t now = steadyMilliseconds();
    if (reason != refusing_) {
        endRefusals();  // a refusal for another reason begins an episode of its own
        refusing_ = reason;
        refusedSinceMs_ = now;
        switch (reason) {
            case Refusal::Full:
                globalLogger->w(kTag, "refusing a client: %zu connections open (settings.networking.maxConnections)",
                                live_.load());
                break;
            case Refusal::NoMemory:
                globalLogger->e(kTag, "refusing a client: no memory for a new connection");
                break;
            case Refusal::NoLoop:
                globalLogger->e(kTag, "refusing a client: its event thread does not take it");
                break;
            case Refusal::None:
                break;
        }
    }
    ++refused_;
    lastRefusalMs_ = now;
}

void ConnectionLoops::endRefusals() {
    const Refusal reason = refusing_;
    const size_t refused = refused_;
    refusing_ = Refusal::None;
    refused_ = 0;
    // A lone refusal was told whole by its first line.
    if (reason == Refusal::None || refused < 2) return;
    const double seconds = static_cast<double>(lastRefusalMs_ - refusedSinceMs_) / 1000.0;
    switch (reason) {
        case Refusal::Full:
            globalLogger->w(kTag, "refused %zu clients in %.1f s: settings.networking.maxConnections connections open",
                            refused, seconds);
            break;
        case Refusal::NoMemory:
            globalLogger->e(kTag, "refused %zu clients in %.1f s: no memory for a new connection", refused, seconds);
            break;
        case Refusal::NoLoop:
            globalLogger->e(kTag, "refused %zu clients in %.1f s: their event thread did not take them", refused,
                            seconds);
            break;
        case Refusal::None:
            break;
    }
}

void ConnectionLoops::reportRefusals(int64_t nowMs, bool all) {
    if (refusing_ != Refusal::None && (all || nowMs - lastRefusalMs_ >= kRefusalsQuietMs)) endRefusals();
}

void ConnectionLoops::attach(Slot& slot, ClientDescriptor* client) {
    globalLogger->d(kTag, "clientThread running for %p", static_cast<void*>(client));
    try {
        slot.connections.insert(client);
    } catch (const std::bad_alloc&) {
        globalLogger->e(kTag, "clientThread %p: no memory to keep the connection, break", static_cast<void*>(client));
        client->netError.store(true);
        client->ended = true;
        shutdown(client->socket, SHUT_RDWR);
        metrics::registry().connectionsOpen.sub();
        countDown(live_);
        client->releaseReference();
        return;
    }
    client->interest = EPOLLIN | kUrgentData;
    if (!slot.loop->watch(client->socket, client->interest, client)) {
        globalLogger->e(kTag, "clientThread %p: select() failure, break", static_cast<void*>(client));
        client->netError.store(true);
        client->interest = 0;
        endConnection(client);
        return;
    }
    if (settings_.tls) return startTls(client);
}

void ConnectionLoops::startTls(ClientDescriptor* client) {
    void* id = client;
    ERR_clear_error();
    client->tls = settings_.tls->newSession(client->socket);
    const int limitSecs = settings_.tls->handshakeTimeoutSecs();
    try {
        if (client->tls != nullptr) {
            client->handshakeTimer = client->loop->runAfter(int64_t{limitSecs} * 1000, [this, client, limitSecs]() ON_LOOP {
                client->handshakeTimer = 0;
                if (client->ended || !client->handshaking) return;
                // A peer that connects and never completes the handshake holds no more than its socket.
                globalLogger->w(kTag, "clientThread %p: TLS handshake with %s not completed within %d s, break",
                                static_cast<void*>(client), client->peer.c_str(), limitSecs);
                client->netError.store(true);
                endConnection(client);
            });
        }
    } catch (const std::bad_alloc&) {
        SSL_free(client->tls);
        client->tls = nullptr;
    }
    if (client->tls == nullptr) {
        globalLogger->e(kTag, "clientThread %p: no TLS session for %s (%s), break", id, client->peer.c_str(),
                        takeTlsError("out of memory").c_str());
        client->netError.store(true);
        endConnection(client);
        return;
    }
    client->handshaking = true;
    client->handshakeWants = EPOLLIN;  // the client speaks first
}

void ConnectionLoops::continueHandshake(ClientDescriptor* client) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(client->tls);
    if (rc == 1) {
        client->handshaking = false;
        client->loop->cancelTimer(client->handshakeTimer);
        client->handshakeTimer = 0;
        globalLogger->d(kTag, "clientThread %p: %s with %s", static_cast<void*>(client), SSL_get_version(client->tls),
                        client->peer.c_str());
        // The client's first message may have come with its last handshake flight.
        readTls(slotOf(client), client);
        return;
    }
    const int error = SSL_get_error(client->tls, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        client->handshakeWants = error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
        updateInterest(client, false);
        return;
    }
    const unsigned long code = ERR_peek_error();
    // A peer that closes before or during the handshake (a port check, a client giving up)
    // is a closed connection like any other, not a TLS failure.
    if ((error == SSL_ERROR_SYSCALL && code == 0) || error == SSL_ERROR_ZERO_RETURN ||
        (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        SSL_set_quiet_shutdown(client->tls, 1);
        endUnreadable(client);
        return;
    }
    std::string reason = takeTlsError(error == SSL_ERROR_SYSCALL ? std::strerror(errno) : "failed");
    const long verified = SSL_get_verify_result(client->tls);
    if (verified != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
    failHandshake(client, reason);
}

void ConnectionLoops::failHandshake(ClientDescriptor* client, const std::string& reason) {
    // OpenSSL has sent its alert already; nothing more goes to this peer.
    SSL_set_quiet_shutdown(client->tls, 1);
    globalLogger->w(kTag, "clientThread %p: TLS handshake with %s failed: %s, break", static_cast<void*>(client),
                    client->peer.c_str(), reason.c_str());
    client->netError.store(true);
    endConnection(client);
}

ConnectionLoops::Slot& ConnectionLoops::slotOf(ClientDescriptor* client) { return *slots_[client->slot]; }

template <typename Work>
void ConnectionLoops::guarded(ClientDescriptor* client, Work&& work) ON_LOOP {
    try {
        work();
    } catch (const std::exception& failure) {
        failConnection(client, failure);
    }
}

void ConnectionLoops::failConnection(ClientDescriptor* client, const std::exception& failure) {
    if (client->ended) return;
    // No memory for a message or an audio event, no thread, no descriptor: this connection
    // ends, with its pipeline; the loop goes on serving the others.
    const bool memory = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr;
    globalLogger->e(kTag, "clientThread %p: %s, break", static_cast<void*>(client),
                    memory ? "out of memory" : failure.what());
    client->netError.store(true);
    try {
        endConnection(client);
    } catch (const std::exception&) {
        // Its teardown could not be handed on either; the pipeline is left to the services' shutdown.
    }
}

void ConnectionLoops::flushAtTurnEnd(ClientDescriptor* client) {
    guarded(client, [this, client]() ON_LOOP { flush(client); });
}

void ConnectionLoops::handleEvents(ClientDescriptor* client, uint32_t events) {
    if (client->ended) return;
    // Ending the connection may give back its last reference; it goes only after this turn.
    const HeldForTurn hold(client);
    guarded(client, [this, client, events]() ON_LOOP {
        if (events & kUrgentData) {
            // Urgent (out-of-band) data is no part of the protocol: the connection ends, as a
            // readiness wait's exceptional condition always ended it.
            globalLogger->e(kTag, "clientThread %p: socket exception, break", static_cast<void*>(client));
            client->netError.store(true);
            endConnection(client);
            return;
        }
        if (client->handshaking) return continueHandshake(client);
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (client->teardownRunning) {
                // Not reading while its pipeline is stopped; only a broken socket shows here.
                endUnreadable(client);
                return;
            }
            if (!client->inputPaused) {
                readFrom(slotOf(client), client);
            } else if (events & (EPOLLHUP | EPOLLERR)) {
                endUnreadable(client);  // broken while held back: what it sent cannot be read
                return;
            }
        }
        if (client->tls != nullptr && !client->ended && client->readWantsWrite && (events & EPOLLOUT))
            readTls(slotOf(client), client);
        const bool writable = (events & EPOLLOUT) || (client->writeWantsRead && (events & EPOLLIN));
        if (!client->ended && writable) flush(client);
    });
}

void ConnectionLoops::readFrom(Slot& slot, ClientDescriptor* client) {
    if (client->tls != nullptr) return readTls(slot, client);
    const ssize_t got = recv(client->socket, slot.readBlock.data(), slot.readBlock.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got == 0 && mayEndInput(client)) {
        endInput(client);
        return;
    }
    if (got <= 0) {
        endUnreadable(client);
        return;
    }
    process(client, slot.readBlock.data(), static_cast<size_t>(got));
}

void ConnectionLoops::readTls(Slot& slot, ClientDescriptor* client) {
    client->readWantsWrite = false;
    size_t taken = 0;
    while (!client->ended && !client->teardownRunning && !client->inputPaused && !client->netError.load()) {
        if (taken >= kReadChunk) {
            // The loop's other connections get their turn; what the session holds already
            // would not wake the loop again, so its reading is queued behind them.
            if (SSL_has_pending(client->tls)) {
                try {
                    auto hold = holdReference(client);
                    client->loop->post([this, hold]() ON_LOOP {
                        if (!hold->ended)
                            guarded(hold.get(), [this, &hold]() ON_LOOP { readTls(slotOf(hold.get()), hold.get()); });
                    });
                } catch (const std::bad_alloc&) {
                }
            }
            break;
        }
        ERR_clear_error();
        const int got = SSL_read(client->tls, slot.readBlock.data(), static_cast<int>(slot.readBlock.size()));
        if (got > 0) {
            taken += static_cast<size_t>(got);
            process(client, slot.readBlock.data(), static_cast<size_t>(got));
            continue;
        }
        const int error = SSL_get_error(client->tls, got);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_WANT_WRITE) {
            client->readWantsWrite = true;
            break;
        }
        // The peer's close_notify over TLS 1.3 closes only its sending side, as a TCP
        // half-close does: its last results still go out. TLS 1.2 has the receiver of a
        // close_notify answer with its own and close at once, discarding pending writes, so
        // a client of that version may read nothing more.
        if (error == SSL_ERROR_ZERO_RETURN && SSL_version(client->tls) >= TLS1_3_VERSION && mayEndInput(client)) {
            ERR_clear_error();
            endInput(client);
            return;
        }
        // The peer's close_notify, a bare close or a broken record: the connection is over.
        ERR_clear_error();
        SSL_set_quiet_shutdown(client->tls, 1);
        endUnreadable(client);
        return;
    }
    if (!client->ended) updateInterest(client, client->output.queuedBytes() > 0);
}

void ConnectionLoops::process(ClientDescriptor* client, const unsigned char* data, size_t count) {
    void* id = client;
    size_t offset = 0;
    while (offset < count && !client->teardownRunning && !client->inputPaused && !client->netError.load()) {
        const bool wasMidMessage = client->reader.midMessage();
        size_t consumed = 0;
        MessageAssembler::Result result;
        try {
            result = client->reader.feed(data + offset, count - offset, &consumed);
        } catch (const std::bad_alloc&) {
            globalLogger->e(kTag, "clientThread %p: no memory for a message, break", id);
            client->netError.store(true);
            endConnection(client);
            return;
        }
        if (!wasMidMessage && consumed > 0) client->messageStartMs = steadyMilliseconds();
        offset += consumed;
        if (result == MessageAssembler::Result::BadHeader) {
            endUnreadable(client);
            return;
        }
        if (result == MessageAssembler::Result::Complete) {
            MessageBuffer* message = client->reader.takeMessage();
            try {
                dispatchClientMessage(client, message);
            } catch (...) {
                releasePooledBuffer(message);
                throw;
            }
            releasePooledBuffer(message);
        }
    }
    if (client->netError.load()) {
        if (!client->ended) {
            globalLogger->e(kTag, "clientThread %p: existing netError, break", id);
            endConnection(client);
        }
        return;
    }
    // A destroy or a full pipeline paused the connection: what came after waits, in order.
    if (offset < count) {
        try {
            client->held.assign(data + offset, data + count);
        } catch (const std::bad_alloc&) {
            globalLogger->e(kTag, "clientThread %p: no memory for a message, break", id);
            client->netError.store(true);
            endConnection(client);
            return;
        }
    }
    updateInterest(client, client->output.queuedBytes() > 0);
}

void ConnectionLoops::updateInterest(ClientDescriptor* client, bool wantOutput) {
    if (client->ended) return;
    // A TLS session may need the other direction first: a read that must write (a key
    // update's answer), a write that must read. During the handshake only it decides.
    const bool in = !client->teardownRunning && !client->inputPaused && !client->inputEnded;
    const bool out = (wantOutput && !client->writeWantsRead) || client->readWantsWrite;
    const uint32_t wanted =
        kUrgentData |
        (client->handshaking ? client->handshakeWants : (in ? uint32_t{EPOLLIN} : 0u) | (out ? uint32_t{EPOLLOUT} : 0u));
    if (wanted == client->interest) return;
    if (client->loop->change(client->socket, wanted, client)) client->interest = wanted;
}

void ConnectionLoops::flush(ClientDescriptor* client) {
    if (client->ended) return;
    void* id = client;
    if (!client->netError.load()) {
        if (client->handshaking) return;  // what waits goes once the handshake is done
        const OutputQueue::Send result = client->tls != nullptr
                                             ? sendTls(client)
                                             : client->output.sendTo(client->socket, steadyMilliseconds(), kSendPerTurn);
        if (result != OutputQueue::Send::Failed) {
            noteOutputLevel(client);
            updateInterest(client, result == OutputQueue::Send::Pending);
            return;
        }
        if (client->inputEnded) {
            // Its end was a close, not a half-close: it takes no more results, which is no failure.
            client->sendFailed.store(true);
            globalLogger->d(kTag, "clientThread %p: the client has gone before its last results", id);
            endUnreadable(client);
            return;
        }
        if (!client->sendFailed.exchange(true)) globalLogger->e(kTag, "send failure");
        client->netError.store(true);
    }
    globalLogger->e(kTag, "clientThread %p: existing netError, break", id);
    endConnection(client);
}

OutputQueue::Send ConnectionLoops::sendTls(ClientDescriptor* client) {
    client->writeWantsRead = false;
    SSL* tls = client->tls;
    bool* wantsRead = &client->writeWantsRead;
    unsigned char* staging = slotOf(client).writeBlock.data();
    const auto write = [tls, wantsRead, staging](const iovec* pieces, int count) -> ssize_t {
        // One record at a time. A short front piece (the tail of a block) is joined with what
        // follows in the staging block, so a message's last bytes do not go in a record of
        // their own. A write to repeat is offered the same front bytes again, perhaps more of
        // them, perhaps from the staging block: as OpenSSL requires (with a moving buffer).
        const void* from = pieces[0].iov_base;
        size_t size = std::min(pieces[0].iov_len, kTlsRecordBytes);
        if (size < kTlsRecordBytes && count > 1) {
            size = 0;
            for (int i = 0; i < count && size < kTlsRecordBytes; ++i) {
                const size_t take = std::min(pieces[i].iov_len, kTlsRecordBytes - size);
                std::memcpy(staging + size, pieces[i].iov_base, take);
                size += take;
            }
            from = staging;
        }
        ERR_clear_error();
        const int wrote = SSL_write(tls, from, static_cast<int>(size));
        if (wrote > 0) return wrote;
        const int error = SSL_get_error(tls, wrote);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            *wantsRead = error == SSL_ERROR_WANT_READ;
            errno = EAGAIN;
            return -1;
        }
        ERR_clear_error();
        SSL_set_quiet_shutdown(tls, 1);
        errno = EPIPE;
        return -1;
    };
    return client->output.sendWith(write, steadyMilliseconds(), kSendPerTurn);
}

bool ConnectionLoops::mayEndInput(ClientDescriptor* client) {
    return !client->inputEnded && client->pipeline != nullptr && !client->netError.load() &&
           !client->reader.midMessage();
}

void ConnectionLoops::endInput(ClientDescriptor* client) {
    // A client that shuts down its sending side after its last audio still reads: the end
    // of its input is the end of its audio, and its last results are delivered before the
    // connection ends.
    globalLogger->d(kTag, "clientThread %p: the client has sent all it will send, finishing its pipeline",
                    static_cast<void*>(client));
    client->inputEnded = true;
    client->inputEndedMs = steadyMilliseconds();
    updateInterest(client, client->output.queuedBytes() > 0);
    client->pipeline->endAudio();
}

void ConnectionLoops::endWhenDelivered(ClientDescriptor* client, int64_t now) {
    const bool delivered = client->pipeline == nullptr || client->pipeline->audioDone();
    if (delivered && client->output.queuedBytes() == 0) {
        globalLogger->d(kTag, "clientThread %p: the last results are sent", static_cast<void*>(client));
        endUnreadable(client);
    } else if (now - client->inputEndedMs > int64_t{kLastResultsSecs} * 1000) {
        globalLogger->w(kTag, "clientThread %p: the last results did not come within %d s of the client's end, break",
                        static_cast<void*>(client), kLastResultsSecs);
        client->netError.store(true);
        endConnection(client);
    }
}

void ConnectionLoops::endUnreadable(ClientDescriptor* client) {
    globalLogger->d(kTag, "clientThread %p: readSocketMessage failed, break", static_cast<void*>(client));
    client->netError.store(true);
    endConnection(client);
}

void ConnectionLoops::endConnection(ClientDescriptor* client) {
    if (client->ended) return;
    client->ended = true;
    globalLogger->d(kTag, "clientThread ended for %p", static_cast<void*>(client));
    client->loop->forget(client->socket);
    client->loop->cancelTurnEnd(client);
    if (client->handshakeTimer != 0) {
        client->loop->cancelTimer(client->handshakeTimer);
        client->handshakeTimer = 0;
    }
    // A TLS client learns that the end is meant (close_notify), if its socket takes it now.
    if (client->tls != nullptr && !client->handshaking) {
        ERR_clear_error();
        SSL_shutdown(client->tls);
        ERR_clear_error();
    }
    shutdown(client->socket, SHUT_RDWR);
    // Closed for good: late consumer output and anything still held are dropped.
    client->netError.store(true);
    client->output.close();
    std::vector<unsigned char>().swap(client->held);
    closeTextEpisode(client);
    slotOf(client).connections.erase(client);
    endedTotal_.fetch_add(1);
    logSessionEnd(client);
    if (client->pipeline != nullptr) tearDownPipeline(client);
    metrics::registry().connectionsOpen.sub();
    countDown(live_);
    client->releaseReference();
}

void ConnectionLoops::logSessionEnd(ClientDescriptor* client) {
    // A session with a pipeline is worth a line at info level; a connection that made none
    // (a port probe, a client that failed at once) only at debug level.
    const bool hadPipeline = !client->pipelineShown.empty();
    if (!globalLogger->isLoggingLevel(hadPipeline ? ILogger::kInfo : ILogger::kDebug)) return;
    const ClientDescriptor::SessionFigures& figures = client->figures;
    constexpr auto relaxed = std::memory_order_relaxed;
    constexpr double kAudioBytesPerSecond = 16000.0;  // 16-bit mono PCM at 8000 Hz both ways
    char line[1024];
    std::snprintf(line, sizeof line,
                  "session %p ended: client %s, pipeline %s, %.1f s, audio in %.1f s, %llu finals, %llu captions, "
                  "audio out %.1f s, %llu errors",
                  static_cast<void*>(client), client->peer.empty() ? "?" : client->peer.c_str(),
                  hadPipeline ? client->pipelineShown.c_str() : "none",
                  static_cast<double>(steadyMilliseconds() - client->startMs) / 1000.0,
                  static_cast<double>(figures.audioInBytes.load(relaxed)) / kAudioBytesPerSecond,
                  static_cast<unsigned long long>(figures.finals.load(relaxed)),
                  static_cast<unsigned long long>(figures.captions.load(relaxed)),
                  static_cast<double>(figures.audioOutBytes.load(relaxed)) / kAudioBytesPerSecond,
                  static_cast<unsigned long long>(figures.errors.load(relaxed)));
    if (hadPipeline) {
        globalLogger->i(kTag, "%s", line);
    } else {
        globalLogger->d(kTag, "%s", line);
    }
}

void ConnectionLoops::tearDownPipeline(ClientDescriptor* client) {
    AwsServices::IPipeline* pipeline = client->pipeline;
    if (pipeline == nullptr) return;
    client->pipeline = nullptr;
    client->outputBusy = false;  // a next pipeline is told anew
    client->inputPaused = false;  // only this pipeline could have resumed it
    client->teardownRunning = true;
    updateInterest(client, false);
    teardowns_.fetch_add(1);
    auto task = [this, client, pipeline] {
        try {
            stopAndDestroyPipeline(pipeline);
        } catch (const std::exception& failure) {
            globalLogger->e(kTag, "clientThread %p: its pipeline's teardown failed (%s)", static_cast<void*>(client),
                            failure.what());
        }
        finishTeardown(client);
    };
    runOnTeardownThread(std::move(task));
}

void ConnectionLoops::runOnTeardownThread(std::function<void()> task) {
    bool posted = false;
    if (teardown_.threadCount() > 0) {
        try {
            posted = teardown_.post(task);
        } catch (const std::bad_alloc&) {
        }
    }
    // No teardown thread to take it: better a slow turn of this loop than a pipeline that is
    // never stopped or a create never answered.
    if (!posted) task();
}

void ConnectionLoops::resume(ClientDescriptor* client) {
    client->teardownRunning = false;
    takeUpReading(client);
}

void ConnectionLoops::takeUpReading(ClientDescriptor* client) {
    const auto reading = [client]() ON_LOOP { return !client->ended && !client->teardownRunning && !client->inputPaused; };
    if (!reading()) return;
    std::vector<unsigned char> held;
    held.swap(client->held);
    process(client, held.data(), held.size());
    // What the TLS session decrypted and kept would not wake the loop again. After the
    // client's close_notify nothing is left to read.
    if (client->tls != nullptr && !client->inputEnded && reading()) readTls(slotOf(client), client);
    if (reading()) updateInterest(client, client->output.queuedBytes() > 0);
}

void ConnectionLoops::pauseInput(ClientDescriptor* client) {
    if (client->ended || client->inputPaused) return;
    client->inputPaused = true;
    updateInterest(client, client->output.queuedBytes() > 0);
}

void ConnectionLoops::resumeInput(ClientDescriptor* client) {
    try {
        auto hold = holdReference(client);
        client->loop->post([this, hold]() ON_LOOP {
            if (!hold->inputPaused) return;
            hold->inputPaused = false;
            guarded(hold.get(), [this, &hold]() ON_LOOP { takeUpReading(hold.get()); });
        });
    } catch (const std::bad_alloc&) {
        // Not even a task to take reading up again: better read now than never.
        client->inputPaused = false;
        takeUpReading(client);
    }
}

void ConnectionLoops::runAside(ClientDescriptor* client, std::function<void()> work, std::function<void()> then) {
    client->teardownRunning = true;
    updateInterest(client, false);
    teardowns_.fetch_add(1);
    client->addReference();  // given back on the loop once then() has run
    auto back = [this, client, then = std::move(then)]() ON_LOOP {
        client->teardownRunning = false;
        guarded(client, [this, client, &then]() ON_LOOP {
            then();
            if (!client->teardownRunning) resume(client);
        });
        client->releaseReference();
        countDown(teardowns_);
    };
    auto task = [this, client, work = std::move(work), back = std::move(back)] {
        work();
        bool posted = false;
        try {
            posted = client->loop->post(back);
        } catch (const std::bad_alloc&) {
        }
        if (!posted) {
            client->releaseReference();
            countDown(teardowns_);
        }
    };
    runOnTeardownThread(std::move(task));
}

void ConnectionLoops::finishTeardown(ClientDescriptor* client) {
    // The pipeline's reference on the descriptor is given back on the loop, after the
    // connection has taken up its reading again.
    auto back = [this, client]() ON_LOOP {
        guarded(client, [this, client]() ON_LOOP { resume(client); });
        client->releaseReference();
        teardownsDone_.fetch_add(1);
        countDown(teardowns_);  // only now: shutdown waits for the reference to be given back
    };
    bool posted = false;
    try {
        posted = client->loop->post(back);
    } catch (const std::bad_alloc&) {
    }
    if (posted) return;
    client->releaseReference();
    teardownsDone_.fetch_add(1);
    countDown(teardowns_);
}

void ConnectionLoops::countDown(std::atomic<size_t>& counter) {
    if (counter.fetch_sub(1) != 1) return;
    { MutexLock lock(doneMutex_); }
    done_.notify_all();
}

size_t ConnectionLoops::outputHardBound(size_t sendQueueBytes) {
    // Polly speaks at most 3000 characters at once: a few minutes of 8 kHz audio, some 3-5 MB.
    constexpr size_t kLargestReplyBytes = 8u << 20;
    return 2 * sendQueueBytes + kLargestReplyBytes;
}

void ConnectionLoops::sendToClient(ClientDescriptor* client, const std::vector<OutputQueue::Part>& parts) {
    OutputQueue::Append result = OutputQueue::Append::Closed;
    try {
        result = client->output.append(parts, steadyMilliseconds());
    } catch (const std::bad_alloc&) {
        result = OutputQueue::Append::Full;
    }
    if (result == OutputQueue::Append::Closed) return;
    // Beyond the hard bound the client takes its output far more slowly than it is made
    // although its replies were held back: cut it off rather than hold its output without end.
    if (result == OutputQueue::Append::Full) return cutOff(client);
    noteOutputLevel(client);
    client->loop->atTurnEnd(client);
}

void ConnectionLoops::noteOutputLevel(ClientDescriptor* client) {
    if (client->pipeline == nullptr) return;
    const size_t queued = client->output.queuedBytes();
    const bool busy = client->outputBusy ? queued > settings_.sendQueueBytes / 2 : queued > settings_.sendQueueBytes;
    if (busy == client->outputBusy) return;
    client->outputBusy = busy;
    client->pipeline->setOutputBusy(busy);
}

void ConnectionLoops::cutOff(ClientDescriptor* client) {
    if (!client->sendFailed.exchange(true)) globalLogger->e(kTag, "send failure");
    client->netError.store(true);
    client->loop->atTurnEnd(client);
}

void ConnectionLoops::checkTimers(Slot& slot) {
    const int64_t now = steadyMilliseconds();
    const int64_t messageLimit = int64_t{settings_.messageTimeoutSecs} * 1000;
    const int64_t stallLimit = int64_t{settings_.sendStallSecs} * 1000;
    std::vector<ClientDescriptor*> late;
    std::vector<ClientDescriptor*> stalled;
    std::vector<ClientDescriptor*> finishing;
    for (ClientDescriptor* client : slot.connections) {
        if (client->inputEnded) {
            // Its time limit covers a client that does not read its last results either.
            finishing.push_back(client);
        } else if (client->reader.midMessage() && !client->teardownRunning && !client->inputPaused &&
                   now - client->messageStartMs > messageLimit) {
            late.push_back(client);
        } else if (client->output.stalled(now, stallLimit)) {
            stalled.push_back(client);
        }
    }
    for (ClientDescriptor* client : late) {
        globalLogger->e(kTag, "clientThread %p: message not completed within %d s, break", static_cast<void*>(client),
                        settings_.messageTimeoutSecs);
        client->netError.store(true);
        endConnection(client);
    }
    for (ClientDescriptor* client : finishing) {
        if (!client->ended) guarded(client, [this, client, now]() ON_LOOP { endWhenDelivered(client, now); });
    }
    for (ClientDescriptor* client : stalled) {
        if (!client->sendFailed.exchange(true)) globalLogger->e(kTag, "send failure");
        client->netError.store(true);
        flush(client);
    }
}

void ConnectionLoops::maybeTrimMemory() {
    // Once a burst of freeing has paused, give the allocator's free memory back to the
    // system: after a storm of connections closes, not on every message. The allocator's own
    // count of free bytes catches every kind of freeing (buffers, descriptors, pipelines,
    // log lines), also what is freed after a trim has already run.
    const size_t freeBytes = mallinfo2().fordblks;
    const size_t ended = endedTotal_.load() + teardownsDone_.load();
    const size_t moved = freeBytes > lastFreeBytes_ ? freeBytes - lastFreeBytes_ : lastFreeBytes_ - freeBytes;
    const bool settled = moved < kTrimSettledBytes && ended == lastEnded_ && teardowns_.load() == 0;
    lastFreeBytes_ = freeBytes;
    lastEnded_ = ended;
    // Growth is measured from the lowest point since the last trim: memory taken again
    // and freed again counts anew.
    trimFreeBytes_ = std::min(trimFreeBytes_, freeBytes);
    if (!settled) return;
    if (freeBytes - trimFreeBytes_ < kTrimFreedBytes && ended - trimEnded_ < kTrimEndings) return;
    trimFreeBytes_ = freeBytes;
    trimEnded_ = ended;
    // On a teardown thread: trimming a large heap takes a while, and a loop never waits.
    // The pool's idle buffers go first, so that their pages are among those handed back.
    if (teardown_.threadCount() > 0) teardown_.post([] {
        trimPooledBuffers(kIdleBuffersAfterStorm);
        releaseArenaTop();
        malloc_trim(0);
    });
    // The loops read and build the storm's messages, so their arenas hold what it left.
    for (auto& slot : slots_) slot->loop->post(releaseArenaTop);
}

bool ConnectionLoops::endConnections(int timeoutMs) {
    // Every pipeline is stopped at once now; more threads share the burst while the stops
    // wait for their services.
    teardown_.addThreads(kShutdownTeardownThreads);
    for (auto& slot : slots_) {
        Slot* raw = slot.get();
        raw->loop->post([this, raw]() ON_LOOP {
            // endConnection takes each out of the set; no copy of it, which could fail for memory.
            while (!raw->connections.empty()) {
                ClientDescriptor* client = *raw->connections.begin();
                guarded(client, [this, client]() ON_LOOP { endConnection(client); });
                raw->connections.erase(client);
            }
        });
    }
    UniqueMutexLock lock(doneMutex_);
    return done_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs),
                          [this] { return live_.load() == 0 && teardowns_.load() == 0; });
}

void ConnectionLoops::abandon() {
    for (auto& slot : slots_) slot->loop->stop();
    for (auto& slot : slots_) slot->connections.clear();
    const size_t dropped = teardown_.dropQueued();
    if (dropped > 0) globalLogger->e(kTag, "%zu pipelines left to the services' shutdown", dropped);
    teardown_.stop();
}

void ConnectionLoops::drain() {
    for (int round = 0; round < 2; ++round) {
        for (auto& slot : slots_) {
            auto ran = std::make_shared<std::promise<void>>();
            auto future = ran->get_future();
            if (slot->loop->post([ran] { ran->set_value(); })) future.wait();
        }
        teardown_.waitIdle(10000);
    }
}
