/*
 * Drives simulated clients against the daemon on loopback. The constructor spreads the streams
 * round-robin over workers with staggered connect times; start gives each worker an epoll set and
 * a timerfd and runs runWorker on a thread of its own; stop joins the threads and merges their
 * figures. Each worker connects its clients as their time comes and sends a create message. It
 * then sends a stamped 320-byte PCM frame every 20 ms from a min-heap of due times, and parses the
 * daemon's framed replies to count audio, captions and transcripts and to time the transcripts.
 * The workers read the atomics quit_, sending_ and epoch_, and count into streaming_.
 */
#include "load/LoadClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

#include "load/Servers.h"
#include "proxy/MessageFraming.h"

namespace load {

namespace {

// Frames go out every 20 ms per client, matching the 320 bytes of audio each carries.
constexpr uint64_t kFrameNs = 20'000'000;
constexpr size_t kFrameBytes = 320;  // 20 ms of 16-bit PCM at 8 kHz
// 100 ms: a frame sent later than this counts in lateSends, and a transcript delayed beyond it
// counts in downOver100ms.
constexpr uint64_t kLateNs = 100'000'000;
// Every header built here carries this index.
constexpr uint16_t kMaxIndex = 0;
// The daemon listens with a backlog of 5: when its listener falls behind, the kernel drops the
// last step of some handshakes and resets those connections later, before the daemon has
// sent anything on them. Such a client connects again (its frame numbers run on).
constexpr int kMaxAttempts = 5;
// An early-closed client waits 100 ms before connecting again.
constexpr uint64_t kRetryDelayNs = 100'000'000;

// A client's position in its worker's vector is its slot: epoll data, the schedule and retries all
// hold it, so the vector must not grow once the workers run.
struct Client {
    uint32_t id = 0;
    int fd = -1;
    enum class State { Waiting, Connecting, Streaming, Closed } state = State::Waiting;
    uint64_t connectAt = 0;
    uint64_t firstDue = 0;
    uint64_t nextDue = 0;  // the schedule entry that is current (older ones are dropped)
    uint32_t sequence = 0;
    bool wantWrite = false;
    std::string out;   // bytes the socket did not take yet
    std::string in;    // bytes of an incomplete message
    // Stamp of the previous timed transcript, used to spot results arriving out of order.
    uint64_t lastStamp = 0;
    int attempts = 0;
    uint64_t received = 0;  // bytes from the daemon on the current connection
    ClientFigures figures;
};

// Appends one framed header (opcode, index kMaxIndex, payload length) ahead of a payload the
// caller appends next.
void appendHeader(std::string& out, uint16_t opCode, size_t length) {
    unsigned char header[kMessageHeaderSize];
    buildMessageHeader(header, 0, opCode, kMaxIndex, static_cast<uint16_t>(length));
    out.append(reinterpret_cast<const char*>(header), sizeof header);
}

// The hex stamp after " #" near the end of a transcript's text, 0 when there is none.
uint64_t resultStamp(const char* text, size_t length) {
    // rfind takes the last " #", and parsing stops at the first non-hex or uppercase character.
    // Example: text ending "ok #1a2b\"" gives 1*4096 + 10*256 + 2*16 + 11 = 6699.
    const std::string_view json(text, length);
    const size_t at = json.rfind(" #");
    if (at == std::string_view::npos) return 0;
    uint64_t value = 0;
    for (size_t i = at + 2; i < json.size(); ++i) {
        const char c = json[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

}  // namespace

struct LoadClients::Worker {
    int epoll = -1;
    int timer = -1;
    std::vector<Client> clients;
    LoadFigures figures;
    int epoch = 0;
};

// Threads are clamped to between 1 and the number of streams. With 4 threads and 10 streams,
// worker 0 gets clients 0, 4 and 8. Each worker thus holds its clients in rising connectAt order,
// which runWorker's nextConnect walk relies on. The first connect is 10 ms after construction.
LoadClients::LoadClients(ClientOptions options) : options_(std::move(options)) {
    const int threads = std::max(1, std::min(options_.threads, options_.streams));
    const uint64_t begin = monotonicNs() + 10'000'000;
    for (int t = 0; t < threads; ++t) workers_.push_back(std::make_unique<Worker>());
    for (int i = 0; i < options_.streams; ++i) {
        Client c;
        c.id = static_cast<uint32_t>(i);
        c.connectAt = begin + static_cast<uint64_t>(i) * options_.rampGapNs;
        workers_[static_cast<size_t>(i % threads)]->clients.push_back(std::move(c));
    }
}

// Stops only if threads are running; the figures stop returns are discarded here.
LoadClients::~LoadClients() {
    if (!threads_.empty()) stop();
}

// The timer's epoll data is UINT64_MAX, which no client slot can equal, so runWorker tells timer
// wake-ups from socket events.
void LoadClients::start() {
    for (auto& w : workers_) {
        w->epoll = epoll_create1(EPOLL_CLOEXEC);
        w->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = UINT64_MAX;
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->timer, &e);
        threads_.emplace_back([this, worker = w.get()] { runWorker(*worker); });
    }
}

// Stale heap entries are not removed; they are skipped when popped because their due time no
// longer equals the client's nextDue.
void LoadClients::runWorker(Worker& w) {
    using Due = std::pair<uint64_t, size_t>;  // next frame time, client slot
    std::priority_queue<Due, std::vector<Due>, std::greater<>> schedule;
    size_t nextConnect = 0;
    std::vector<size_t> retries;  // clients waiting to connect again
    std::string frame;
    unsigned char pcm[kFrameBytes] = {};

    // EPOLLOUT is asked for only while a connect is pending or unsent bytes remain, so an idle
    // writable socket does not wake the loop.
    auto setInterest = [&](Client& c) {
        epoll_event e{};
        e.events = EPOLLIN | (c.wantWrite || c.state == Client::State::Connecting ? uint32_t{EPOLLOUT} : 0u);
        e.data.u64 = static_cast<uint64_t>(&c - w.clients.data());
        epoll_ctl(w.epoll, EPOLL_CTL_MOD, c.fd, &e);
    };
    // byDaemon adds to closedByDaemon only on the first move to Closed. A Closed client keeps its
    // slot but gets no more frames.
    auto closeClient = [&](Client& c, bool byDaemon) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        // Closed before the daemon sent it anything: the connection was most likely never
        // accepted (a full backlog drops the handshake's last step, the kernel resets later).
        const bool early = c.received == 0;
        // attempts is never reset, so a client gets at most four reconnects in its life. On the
        // fifth early close, attempts reaches 5 and the client stays Closed.
        if (early && ++c.attempts < kMaxAttempts && !quit_.load()) {
            ++w.figures.reconnects;
            c.state = Client::State::Waiting;
            c.in.clear();
            c.out.clear();
            c.wantWrite = false;
            c.connectAt = monotonicNs() + kRetryDelayNs;
            retries.push_back(static_cast<size_t>(&c - w.clients.data()));
            return;
        }
        if (byDaemon && c.state != Client::State::Closed) ++w.figures.closedByDaemon;
        c.state = Client::State::Closed;
    };
    // Sends until the kernel refuses (EAGAIN), dropping what was sent from out. Any other failure,
    // or a zero-byte send, closes the client. Interest is updated only when the pending state
    // flips, sparing an epoll_ctl per call.
    auto flush = [&](Client& c) {
        while (!c.out.empty()) {
            const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            closeClient(c, true);
            return;
        }
        const bool want = !c.out.empty();
        if (want != c.wantWrite) {
            c.wantWrite = want;
            setInterest(c);
        }
    };
    // Non-blocking connect: EINPROGRESS is the usual result, and the outcome arrives later as
    // EPOLLOUT, handled by connected. An immediate failure also passes through closeClient, which
    // schedules a retry while attempts remain.
    auto connectClient = [&](Client& c) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(options_.port);
        const int r = connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (r != 0 && errno != EINPROGRESS) {
            ++w.figures.connectFailures;
            closeClient(c, false);
            return;
        }
        c.state = Client::State::Connecting;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT;
        e.data.u64 = static_cast<uint64_t>(&c - w.clients.data());
        epoll_ctl(w.epoll, EPOLL_CTL_ADD, c.fd, &e);
    };
    // SO_ERROR yields the outcome of the pending connect. On success the create message is queued
    // before the first frame is scheduled, so the daemon always reads it first. sequence is kept
    // across reconnects.
    auto connected = [&](Client& c, size_t slot) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            ++w.figures.connectFailures;
            closeClient(c, false);
            return;
        }
        c.state = Client::State::Streaming;
        c.received = 0;
        appendHeader(c.out, OP_CREATE_PIPEPLINE, options_.createJson.size());
        c.out += options_.createJson;
        c.firstDue = monotonicNs() + options_.firstFrameDelayNs;
        c.nextDue = c.firstDue;
        schedule.push({c.firstDue, slot});
        setInterest(c);
        flush(c);
    };
    // The frame starts with the send time (8 bytes), the client id (4) and the sequence (4); the
    // rest stays zero. The payload is an empty text (one NUL) plus 320 bytes, 321 in all.
    auto sendFrame = [&](Client& c, uint64_t due, uint64_t now) {
        const uint64_t lag = now - due;
        w.figures.maxSendLagNs = std::max(w.figures.maxSendLagNs, lag);
        if (lag > kLateNs) ++w.figures.lateSends;
        const uint32_t sequence = c.sequence++;
        std::memcpy(pcm, &now, 8);
        std::memcpy(pcm + 8, &c.id, 4);
        std::memcpy(pcm + 12, &sequence, 4);
        // Bytes still unsent from earlier messages mean the socket is not keeping up.
        if (!c.out.empty()) ++w.figures.backloggedSends;
        appendHeader(c.out, OP_PUSH_PIPELINE_PCM, 1 + kFrameBytes);
        c.out += '\0';
        c.out.append(reinterpret_cast<const char*>(pcm), kFrameBytes);
        c.figures.lastSequence = sequence;
        ++w.figures.framesSent;
        if (sequence == 0) streaming_.fetch_add(1);  // a reconnect keeps counting on
        flush(c);
    };
    // The payload is text, NUL, then data. With length 100 and textLength 3, the data starts at
    // offset 4 and is 96 bytes long.
    auto handleMessage = [&](Client& c, const MessageHeader& h, const unsigned char* payload, uint64_t now) {
        size_t textLength = 0;
        if (!splitTextPrefixed(payload, h.length, &textLength)) return;
        const char* data = reinterpret_cast<const char*>(payload) + textLength + 1;
        const size_t count = h.length - textLength - 1;
        if (h.opCode == MSG_TYPE_AUDIO) {
            w.figures.audioBytes += count;
            return;
        }
        if (h.opCode != MSG_TYPE_JSON) return;
        const std::string_view json(data, count);
        // Any JSON message without the transcription subtype is counted as a caption.
        if (json.find("\"subtype\":\"transcription\"") == std::string_view::npos) {
            ++w.figures.captions;
            return;
        }
        ++c.figures.transcripts;
        ++w.figures.transcripts;
        const uint64_t stamp = resultStamp(data, count);
        if (stamp == 0) return;
        if (stamp <= c.lastStamp) ++w.figures.resultsOutOfOrder;
        c.lastStamp = stamp;
        // A stamp ahead of now gives a delay of 0; stored delays saturate at UINT32_MAX
        // nanoseconds.
        const uint64_t delay = now > stamp ? now - stamp : 0;
        if (delay > kLateNs) ++w.figures.downOver100ms;
        w.figures.downNs.push_back(static_cast<uint32_t>(std::min<uint64_t>(delay, UINT32_MAX)));
    };
    // Reads until a short read or EAGAIN, then parses every complete message in the buffer. The
    // consumed prefix is erased once at the end rather than per message.
    auto readClient = [&](Client& c) {
        char chunk[65536];
        const uint64_t now = monotonicNs();
        for (;;) {
            const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closeClient(c, true);
                return;
            }
            if (n < 0) break;
            c.in.append(chunk, static_cast<size_t>(n));
            c.received += static_cast<uint64_t>(n);
            if (static_cast<size_t>(n) < sizeof chunk) break;
        }
        size_t at = 0;
        while (c.in.size() - at >= kMessageHeaderSize) {
            unsigned char header[kMessageHeaderSize];
            // The header is parsed in a copy, so the raw bytes in c.in stay intact for a message
            // that is still incomplete.
            std::memcpy(header, c.in.data() + at, sizeof header);
            if (!parseMessageHeader(header, sizeof header)) {
                closeClient(c, true);
                return;
            }
            MessageHeader h;
            std::memcpy(&h, header, sizeof h);
            // An incomplete message stays buffered until more bytes arrive.
            if (c.in.size() - at < kMessageHeaderSize + h.length) break;
            handleMessage(c, h, reinterpret_cast<const unsigned char*>(c.in.data()) + at + kMessageHeaderSize, now);
            at += kMessageHeaderSize + h.length;
        }
        c.in.erase(0, at);
    };
    // The timer is absolute on CLOCK_MONOTONIC. A zero it_value would disarm a timerfd, hence the
    // floor of 1.
    auto armTimer = [&](uint64_t at) {
        itimerspec spec{};
        at = std::max<uint64_t>(at, 1);
        spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000ull);
        spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000ull);
        timerfd_settime(w.timer, TFD_TIMER_ABSTIME, &spec, nullptr);
    };

    epoll_event events[256];
    while (!quit_.load(std::memory_order_relaxed)) {
        // A new epoch clears only the latency and lag figures; counts such as framesSent and
        // transcripts keep running.
        if (const int e = epoch_.load(std::memory_order_relaxed); e != w.epoch) {
            w.epoch = e;
            w.figures.downNs.clear();
            w.figures.downOver100ms = w.figures.lateSends = w.figures.maxSendLagNs = w.figures.backloggedSends = 0;
        }
        uint64_t now = monotonicNs();
        // Walks clients in connectAt order and stops at the first one not yet due.
        while (nextConnect < w.clients.size() && w.clients[nextConnect].connectAt <= now)
            connectClient(w.clients[nextConnect++]);
        // Swap-remove: i is not advanced after a removal, so the entry moved into place is checked
        // next.
        for (size_t i = 0; i < retries.size();) {
            Client& c = w.clients[retries[i]];
            if (c.connectAt > now) {
                ++i;
                continue;
            }
            retries[i] = retries.back();
            retries.pop_back();
            connectClient(c);
        }
        const bool sending = sending_.load(std::memory_order_relaxed);
        // While sending is off, entries stay in the heap. Once it resumes, each overdue client
        // catches up in a burst: after a 100 ms pause, about five frames go out in a row, since
        // each new due time is still behind now.
        while (sending && !schedule.empty() && schedule.top().first <= now) {
            const auto [due, slot] = schedule.top();
            schedule.pop();
            Client& c = w.clients[slot];
            if (c.state != Client::State::Streaming || due != c.nextDue) continue;
            sendFrame(c, due, now);
            c.nextDue = due + kFrameNs;
            schedule.push({c.nextDue, slot});
            // now is refreshed after each send, so the next frame's lag includes the time spent on
            // this one.
            now = monotonicNs();
        }
        uint64_t wake = now + 50'000'000;  // also how soon quit is noticed
        if (sending && !schedule.empty()) wake = std::min(wake, schedule.top().first);
        if (nextConnect < w.clients.size()) wake = std::min(wake, w.clients[nextConnect].connectAt);
        for (size_t slot : retries) wake = std::min(wake, w.clients[slot].connectAt);
        armTimer(wake);
        // The 100 ms timeout is a backstop; the timer armed above normally wakes the loop sooner.
        const int n = epoll_wait(w.epoll, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            // Reading the expiration count clears the timer; otherwise level-triggered epoll would
            // keep reporting it.
            if (events[i].data.u64 == UINT64_MAX) {
                uint64_t expirations;
                [[maybe_unused]] ssize_t r = read(w.timer, &expirations, sizeof expirations);
                continue;
            }
            const size_t slot = static_cast<size_t>(events[i].data.u64);
            Client& c = w.clients[slot];
            // The client may have been closed by an earlier event in this same batch.
            if (c.fd < 0) continue;
            if (c.state == Client::State::Connecting && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                connected(c, slot);
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readClient(c);
            // readClient may have closed the socket, hence the fd check before flushing.
            if (c.fd >= 0 && (events[i].events & EPOLLOUT)) flush(c);
        }
    }
}

// Workers notice quit_ within one loop turn, bounded by the 50 ms wake and the 100 ms epoll
// timeout. The figures are then merged, and every socket, epoll set and timer is closed.
LoadFigures LoadClients::stop() {
    quit_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    LoadFigures all;
    // Client ids run from 0 to streams-1, so each client's figures land in a slot of their own.
    all.clients.resize(static_cast<size_t>(options_.streams));
    for (auto& w : workers_) {
        LoadFigures& f = w->figures;
        all.downNs.insert(all.downNs.end(), f.downNs.begin(), f.downNs.end());
        all.framesSent += f.framesSent;
        all.transcripts += f.transcripts;
        all.captions += f.captions;
        all.audioBytes += f.audioBytes;
        all.resultsOutOfOrder += f.resultsOutOfOrder;
        all.downOver100ms += f.downOver100ms;
        all.lateSends += f.lateSends;
        all.maxSendLagNs = std::max(all.maxSendLagNs, f.maxSendLagNs);
        all.backloggedSends += f.backloggedSends;
        all.connectFailures += f.connectFailures;
        all.closedByDaemon += f.closedByDaemon;
        all.reconnects += f.reconnects;
        for (auto& c : w->clients) {
            all.clients[c.id] = c.figures;
            if (c.fd >= 0) close(c.fd);
            c.fd = -1;
        }
        close(w->epoll);
        close(w->timer);
    }
    return all;
}

}  // namespace load
